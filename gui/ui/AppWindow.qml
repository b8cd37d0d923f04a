import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Universal
import Velmora.Ui

// The main window: a header card with this computer's address and key, the
// participants card, the add-participant card and a bottom row with the
// status line and the service, update and about buttons.
ApplicationWindow {
    id: win
    objectName: "app_window"
    title: "Velmora Сеть"
    width: 900
    height: 680
    minimumWidth: 780
    minimumHeight: 560
    color: Theme.background
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSize
    // The standard controls in the style of the platform the product is
    // made for, with the product's accent.
    Universal.theme: Universal.Light
    Universal.accent: Theme.accent

    // Written by the application.
    property string status_text: ""
    property string status_badge_text: "Подключаюсь к службе…"
    property int status_kind: 0
    property string relay_text: ""
    property string my_address: "…"
    property string my_key: ""
    property string version_text: ""
    property string update_button_text: "Проверить обновления"
    property bool update_available: false
    property string service_button_text: "Перезапустить службу"
    property bool service_installed: true
    property PeerModel peers: null
    property bool busy: false
    property bool connect_dialog_open: false
    property string invite_link: ""
    property var invite_qr
    property string peer_input_text: ""
    property string peer_name_text: ""

    // The markup's own state.
    property bool about_open: false
    property string confirm_key: ""
    readonly property real content_width: width - 40
    readonly property int peer_count: peers ? peers.count : 0

    signal add_participant(string text, string name)
    signal copy_text(string text)
    signal new_invite()
    signal paste()
    signal remove_participant(string key)
    signal restart_service()
    signal check_update()

    function set_peer_input_text(text) {
        peer_input_text = text
        key_field.forceActiveFocus()
    }

    function request_add() {
        add_participant(peer_input_text, peer_name_text)
    }

    // The participant list: every participant has a live row, 68 high and
    // 8 apart, in a scroll view that scrolls once the rows need more room.
    Component {
        id: peer_list_component

        ScrollView {
            id: peer_scroll
            objectName: "peer_scroll"
            clip: true
            // The content is the column of rows: its implicit size is the
            // widest row minimum and the rows' total height.
            ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            ScrollBar.horizontal.policy: contentWidth > availableWidth ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

            Item {
                id: rows_column
                objectName: "rows_column"
                readonly property int count: rows.count
                // The widest minimum of the rows; the rows never get less.
                property real widest_minimum: 0
                function update_widest_minimum() {
                    let widest = 0
                    for (let i = 0; i < rows.count; ++i) {
                        const r = rows.itemAt(i)
                        if (r) widest = Math.max(widest, r.minimum_width)
                    }
                    widest_minimum = widest
                }
                implicitWidth: widest_minimum
                implicitHeight: count > 0 ? count * 68 + (count - 1) * 8 : 0
                width: Math.max(peer_scroll.availableWidth, widest_minimum)
                height: implicitHeight

                Repeater {
                    id: rows
                    objectName: "peer_rows"
                    model: win.peers
                    onItemAdded: rows_column.update_widest_minimum()
                    onItemRemoved: rows_column.update_widest_minimum()

                    delegate: PeerRow {
                        required peer
                        required property int index
                        x: 0
                        y: index * 76
                        width: rows_column.width
                        onMinimum_widthChanged: rows_column.update_widest_minimum()
                        confirming: win.confirm_key === peer.key
                        onCopy_address: (address) => win.copy_text(address)
                        onAsk_remove: (key) => { win.confirm_key = key }
                        onCancel_remove: win.confirm_key = ""
                        onConfirm_remove: (key) => {
                            win.confirm_key = ""
                            win.remove_participant(key)
                        }
                    }
                }
            }
        }
    }

    ColumnLayout {
        id: content_column
        objectName: "content_column"
        anchors.fill: parent
        anchors.margins: 20
        spacing: 14

        CardPainter {
            id: header_card
            objectName: "header_card"
            Layout.fillWidth: true
            Layout.minimumHeight: 148
            Layout.preferredHeight: 148
            Layout.maximumHeight: 148
            color: "#2457F5"
            gradientEnd: "#5B3DF0"
            gradientAngle: 120
            radius: 16
            shadowColor: "#402457F5"
            shadowOffsetY: 4
            shadowBlur: 14

            ColumnLayout {
                id: header_column
                x: 20
                y: 16
                width: win.content_width - 40
                height: header_card.height - 36
                spacing: 4

                RowLayout {
                    id: header_row
                    objectName: "header_row"
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    spacing: 8

                    Rectangle {
                        id: logo_box
                        objectName: "logo_box"
                        color: "#FFFFFF"
                        radius: 7
                        Layout.preferredWidth: 24
                        Layout.minimumWidth: 24
                        Layout.maximumWidth: 24
                        Layout.preferredHeight: 24
                        Layout.minimumHeight: 24
                        Layout.maximumHeight: 24
                        Layout.alignment: Qt.AlignLeft | Qt.AlignTop

                        Image {
                            id: logo_image
                            objectName: "logo_image"
                            x: 2
                            y: 2
                            width: 20
                            height: 20
                            source: "logo.png"
                            smooth: true
                            mipmap: true
                            Accessible.role: Accessible.Graphic
                        }
                    }

                    Text {
                        id: header_line
                        objectName: "header_line"
                        text: (win.version_text === "" ? "Velmora Сеть" : "Velmora Сеть " + win.version_text)
                              + " · этот компьютер"
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        color: "#C0FFFFFF"
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }

                    StatusBadge {
                        id: status_badge
                        objectName: "status_badge"
                        text: win.status_badge_text
                        kind: win.status_kind
                        // What the row leaves beside the logo and the header
                        // line: a long error text is cut there, not past the card.
                        maximum_width: header_column.width - logo_box.Layout.preferredWidth
                                       - header_line.implicitWidth - 3 * header_row.spacing
                    }
                }

                RowLayout {
                    id: address_row
                    objectName: "address_row"
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    spacing: 14

                    Text {
                        id: address_text
                        objectName: "address_text"
                        text: win.my_address
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 38
                        font.weight: 700
                        color: "#FFFFFF"
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    ActionButton {
                        id: copy_ip_button
                        objectName: "copy_ip_button"
                        text: "Копировать IP"
                        text_color: "#FFFFFF"
                        filled: true
                        tint: "#40FFFFFF"
                        Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
                        onClicked: win.copy_text(win.my_address)
                    }

                    // Start alignment: the cells keep their widths, the rest stays free.
                    Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }
                }

                RowLayout {
                    id: key_row
                    objectName: "key_row"
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    spacing: 8

                    Text {
                        id: key_text
                        objectName: "key_text"
                        text: "Ключ: " + win.my_key
                        textFormat: Text.PlainText
                        font.family: Theme.monoFamily
                        font.pixelSize: 12
                        color: "#A8FFFFFF"
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        wrapMode: Text.NoWrap
                        maximumLineCount: 1
                        Layout.fillHeight: true
                        Layout.preferredWidth: Math.min(implicitWidth, 560)
                        Layout.maximumWidth: 560
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    ActionButton {
                        id: copy_key_button
                        objectName: "copy_key_button"
                        text: "Копировать ключ"
                        text_color: "#FFFFFF"
                        filled: false
                        tint: "#30FFFFFF"
                        implicitHeight: 26
                        onClicked: win.copy_text(win.my_key)
                    }

                    Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }
                }

                // The rows keep their natural heights; what the card has
                // left stays below them.
                Item { Layout.fillHeight: true; Layout.preferredHeight: 0 }
            }
        }

        CardPainter {
            id: peers_card
            objectName: "peers_card"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Padding, the header row, the spacing and the hint's or the list's own minimum.
            Layout.minimumHeight: 32 + peers_header.implicitHeight + 10
                                  + (win.peer_count > 0 ? 50 : empty_hint.Layout.minimumHeight)
            color: "#FFFFFF"
            radius: 16
            shadowColor: Theme.cardShadow
            shadowBlur: 10

            ColumnLayout {
                id: peers_column
                anchors.fill: parent
                anchors.margins: 16
                spacing: 10

                RowLayout {
                    id: peers_header
                    objectName: "peers_header"
                    Layout.fillWidth: true
                    Layout.fillHeight: false
                    spacing: 0

                    Text {
                        id: peers_title
                        objectName: "peers_title"
                        text: "Участники сети"
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 17
                        font.weight: 700
                        color: Theme.textPrimary
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }

                    Text {
                        id: relay_line
                        objectName: "relay_line"
                        text: win.relay_text
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        color: Theme.textSecondary
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                Loader {
                    id: empty_hint
                    objectName: "empty_hint"
                    active: win.peer_count === 0
                    visible: active
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: item ? item.implicitHeight : 0
                    sourceComponent: EmptyHint {}
                }

                Loader {
                    id: peer_list
                    objectName: "peer_list"
                    active: win.peer_count > 0
                    visible: active
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: 50
                    Layout.preferredHeight: 0
                    Layout.minimumWidth: 50
                    sourceComponent: peer_list_component
                }
            }
        }

        CardPainter {
            id: add_card
            objectName: "add_card"
            Layout.fillWidth: true
            Layout.fillHeight: false
            implicitHeight: add_column.implicitHeight + 32
            Layout.minimumHeight: implicitHeight
            Layout.maximumHeight: implicitHeight
            color: "#FFFFFF"
            radius: 16
            shadowColor: Theme.cardShadow
            shadowBlur: 10

            ColumnLayout {
                id: add_column
                anchors.fill: parent
                anchors.margins: 16
                spacing: 8

                RowLayout {
                    id: add_header
                    objectName: "add_header"
                    Layout.fillWidth: true
                    spacing: 10

                    Text {
                        id: add_title
                        objectName: "add_title"
                        text: "Добавить участника"
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.weight: 700
                        color: Theme.textPrimary
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillHeight: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }

                    Button {
                        id: connect_button
                        objectName: "connect_button"
                        horizontalPadding: Theme.buttonPadding
                        // White text on the accent body.
                        Universal.foreground: "#FFFFFF"
                        text: "Подключить устройство (QR)"
                        highlighted: true
                        Layout.fillHeight: true
                        Layout.alignment: Qt.AlignTop
                        onClicked: win.new_invite()
                        Accessible.name: text
                        Accessible.onPressAction: if (enabled) clicked()
                    }
                }

                RowLayout {
                    id: input_row
                    objectName: "input_row"
                    Layout.fillWidth: true
                    spacing: 10

                    // The free width of the row is shared 3 : 1 between the key
                    // and the name field; the name field keeps at least 170.
                    readonly property real free_width: width - paste_button.width - add_button.implicitWidth - 3 * spacing
                    readonly property real name_width: Math.round(Math.max(170, free_width / 4))

                    Item {
                        id: key_area
                        objectName: "key_area"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        Layout.fillHeight: true
                        implicitHeight: key_field.implicitHeight

                        TextField {
                            id: key_field
                            objectName: "key_field"
                            width: key_area.width
                            height: Math.max(key_area.height, implicitHeight)
                            text: win.peer_input_text
                            onTextChanged: win.peer_input_text = text
                            placeholderText: win.busy ? "Подключаюсь по приглашению…"
                                                      : "Ключ другого устройства или ссылка-приглашение"
                            onAccepted: win.request_add()
                            Accessible.role: Accessible.EditableText
                            Accessible.editable: true
                            Accessible.description: placeholderText

                            // Sees every key press before the field does: Ctrl with
                            // the letter that V gives on a Russian layout pastes.
                            Keys.priority: Keys.BeforeItem
                            Keys.onPressed: (event) => {
                                if ((event.modifiers & Qt.ControlModifier)
                                        && (event.text === "м" || event.text === "М")) {
                                    event.accepted = true
                                    win.paste()
                                    return
                                }
                                event.accepted = false
                            }
                        }
                    }

                    ActionButton {
                        id: paste_button
                        objectName: "paste_button"
                        text: "Вставить"
                        text_color: "#2F6BFF"
                        onClicked: win.paste()
                    }

                    TextField {
                        id: name_field
                        objectName: "name_field"
                        Layout.preferredWidth: input_row.name_width
                        Layout.minimumWidth: input_row.name_width
                        Layout.maximumWidth: input_row.name_width
                        Layout.fillHeight: true
                        text: win.peer_name_text
                        onTextChanged: win.peer_name_text = text
                        placeholderText: "Имя, например «Склад»"
                        onAccepted: win.request_add()
                        Accessible.role: Accessible.EditableText
                        Accessible.editable: true
                        Accessible.description: placeholderText
                    }

                    Button {
                        id: add_button
                        objectName: "add_button"
                        horizontalPadding: Theme.buttonPadding
                        text: win.busy ? "Подключаюсь…" : "Добавить"
                        enabled: !win.busy
                        Layout.fillHeight: true
                        onClicked: win.request_add()
                        Accessible.name: text
                        Accessible.onPressAction: if (enabled) clicked()
                    }
                }
            }
        }

        RowLayout {
            id: bottom_row
            objectName: "bottom_row"
            Layout.fillWidth: true
            Layout.fillHeight: false
            spacing: 10

            Text {
                id: message_line
                objectName: "message_line"
                text: win.status_text
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                font.pixelSize: 13
                color: Theme.textPrimary
                // A key or an invite link is one long word: it breaks where
                // the line ends instead of running under the buttons.
                wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                verticalAlignment: Text.AlignVCenter
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 0
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            ActionButton {
                id: update_button
                objectName: "update_button"
                text: win.update_button_text
                text_color: win.update_available ? "#2F6BFF" : "#6B7385"
                onClicked: win.check_update()
            }

            ActionButton {
                id: about_button
                objectName: "about_button"
                text: "О программе"
                text_color: "#6B7385"
                onClicked: win.about_open = true
            }

            Button {
                id: service_button
                objectName: "service_button"
                horizontalPadding: Theme.buttonPadding
                text: win.service_button_text
                enabled: win.service_installed
                Layout.fillHeight: true
                onClicked: win.restart_service()
                Accessible.name: text
                Accessible.onPressAction: if (enabled) clicked()
            }
        }
    }

    Loader {
        id: connect_dialog
        objectName: "connect_dialog"
        anchors.fill: parent
        active: win.connect_dialog_open
        z: 10
        sourceComponent: ConnectDialog {
            invite_qr: win.invite_qr
            invite_link: win.invite_link
            onClose_requested: win.connect_dialog_open = false
            onNew_link_requested: win.new_invite()
            onCopy_link_requested: win.copy_text(win.invite_link)
        }
    }

    Loader {
        id: about_dialog
        objectName: "about_dialog"
        anchors.fill: parent
        active: win.about_open
        z: 11
        sourceComponent: AboutDialog {
            onClose_requested: win.about_open = false
        }
    }
}
