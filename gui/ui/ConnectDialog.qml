import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Universal
import Velmora.Ui

// The connect-device dialog: a dimmed backdrop over the whole window and a
// card with the invite's QR code, its link, three instructions and three
// buttons. A click on the backdrop closes it; the card swallows clicks.
Rectangle {
    id: backdrop
    objectName: "connect_backdrop"
    property var invite_qr
    property string invite_link: ""
    signal close_requested()
    signal new_link_requested()
    signal copy_link_requested()

    color: "#60000000"

    MouseArea {
        objectName: "connect_backdrop_area"
        anchors.fill: parent
        // Takes the hover as well, so nothing beneath reacts to the pointer.
        hoverEnabled: true
        onClicked: backdrop.close_requested()
    }

    Rectangle {
        id: connect_card
        objectName: "connect_card"
        width: 560
        height: 470
        x: (backdrop.width - 560) / 2
        y: (backdrop.height - 470) / 2
        radius: 16
        color: "#FFFFFF"

        // Takes every press on the card, so it never reaches the backdrop.
        MouseArea {
            objectName: "connect_card_area"
            anchors.fill: parent
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 20
            spacing: 10

            Text {
                id: connect_title
                objectName: "connect_title"
                Layout.preferredWidth: 520
                text: "Подключить устройство"
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.weight: 700
                color: "#1F2533"
                wrapMode: Text.NoWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            RowLayout {
                id: qr_row
                Layout.fillWidth: true
                Layout.fillHeight: false
                spacing: 16

                Rectangle {
                    id: qr_tile
                    objectName: "qr_tile"
                    color: "#FFFFFF"
                    Layout.preferredWidth: 240
                    Layout.minimumWidth: 240
                    Layout.maximumWidth: 240
                    Layout.preferredHeight: 240
                    Layout.minimumHeight: 240
                    Layout.maximumHeight: 240
                    Layout.alignment: Qt.AlignLeft | Qt.AlignTop

                    PixelImage {
                        id: qr_image
                        objectName: "qr_image"
                        x: 0
                        y: 0
                        width: 240
                        height: 240
                        image: backdrop.invite_qr
                        Accessible.role: Accessible.Graphic
                    }
                }

                ColumnLayout {
                    id: instructions_column
                    objectName: "instructions_column"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    spacing: 8

                    Text {
                        objectName: "instruction_phone"
                        Layout.fillWidth: true
                        text: "Телефон: откройте обычную камеру и наведите на QR — откроется Velmora Сеть и подключится сама."
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        color: "#1F2533"
                        wrapMode: Text.WordWrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        objectName: "instruction_link"
                        Layout.fillWidth: true
                        text: "Другой компьютер или телефон без камеры: отправьте ссылку (мессенджер, почта) и откройте её там — на компьютере вставьте в поле «Добавить участника»."
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        color: "#1F2533"
                        wrapMode: Text.WordWrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        objectName: "instruction_warning"
                        Layout.fillWidth: true
                        text: "Ссылка действует 10 минут и только один раз. Отправляйте её только тому устройству, которое подключаете."
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        color: "#B26A00"
                        wrapMode: Text.WordWrap
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Item {
                        Layout.fillHeight: true
                    }
                }
            }

            Text {
                id: invite_link_line
                objectName: "invite_link_line"
                Layout.fillWidth: true
                Layout.preferredWidth: 520
                text: backdrop.invite_link
                textFormat: Text.PlainText
                font.family: Theme.monoFamily
                font.pixelSize: 11
                color: "#6B7385"
                wrapMode: Text.WrapAnywhere
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Item {
                objectName: "connect_spacer"
                Layout.fillHeight: true
            }

            RowLayout {
                id: connect_buttons_row
                objectName: "connect_buttons_row"
                Layout.fillWidth: true
                Layout.fillHeight: false
                spacing: 8

                // End alignment: the buttons are packed against the right edge.
                Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }

                ActionButton {
                    id: new_link_button
                    objectName: "new_link_button"
                    text: "Новая ссылка"
                    text_color: "#6B7385"
                    onClicked: backdrop.new_link_requested()
                }
                ActionButton {
                    id: copy_link_button
                    objectName: "copy_link_button"
                    text: "Копировать ссылку"
                    onClicked: backdrop.copy_link_requested()
                }
                Button {
                    id: done_button
                    objectName: "done_button"
                    horizontalPadding: Theme.buttonPadding
                    text: "Готово"
                    Layout.fillHeight: true
                    onClicked: backdrop.close_requested()
                    Accessible.name: text
                    Accessible.onPressAction: if (enabled) clicked()
                }
            }
        }
    }
}
