import QtQuick
import QtQuick.Layouts
import Velmora.Ui

// One participant: avatar, name and address, link badge with round-trip
// time and traffic (or the relay note), and at the right end either the
// copy and delete buttons or the inline delete confirmation.
Rectangle {
    id: row
    property peerItem peer
    property bool confirming: false

    signal copy_address(string address)
    signal ask_remove(string key)
    signal cancel_remove()
    signal confirm_remove(string key)

    // Link kinds compare as numbers with a small tolerance.
    readonly property int link_scheme: Math.abs(peer.link_kind - 1) < 0.000001 ? 1
                                     : Math.abs(peer.link_kind - 2) < 0.000001 ? 2 : 0
    // Paddings 14 + 10, three gaps of 14, avatar 40, name column 150 and
    // status column 200, then the group that is shown.
    readonly property real minimum_width: 456 + (action_group.active ? action_group.implicitWidth : 0)
                                              + (confirm_group.active ? confirm_group.implicitWidth : 0)

    implicitWidth: minimum_width
    implicitHeight: 68
    height: 68
    radius: 10
    border.width: 1
    border.color: "#E6E9F0"
    color: hover_area.containsMouse ? "#F7F9FD" : "#FFFFFF"

    MouseArea {
        id: hover_area
        objectName: "row_hover_area"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
    }

    RowLayout {
        id: row_layout
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 10
        spacing: 14

        Rectangle {
            id: avatar_circle
            objectName: "avatar_circle"
            Layout.preferredWidth: 40
            Layout.minimumWidth: 40
            Layout.maximumWidth: 40
            Layout.preferredHeight: 40
            Layout.maximumHeight: 40
            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
            radius: 20
            color: row.link_scheme === 1 ? "#DFE9FF" : row.link_scheme === 2 ? "#FFF1D6" : "#ECEEF3"

            Text {
                id: avatar_letter
                objectName: "avatar_letter"
                x: (40 - width) / 2
                y: (40 - height) / 2
                text: row.peer.avatar
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                font.pixelSize: 17
                font.weight: 700
                color: row.link_scheme === 1 ? "#2F6BFF" : row.link_scheme === 2 ? "#B26A00" : "#7B8294"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        Item {
            id: name_column
            objectName: "name_column"
            readonly property real content_width: Math.max(150, address_line.width)
            Layout.minimumWidth: 150
            Layout.preferredWidth: content_width
            Layout.maximumWidth: content_width
            Layout.fillHeight: true

            Column {
                width: parent.width
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                Text {
                    id: name_text
                    objectName: "name_text"
                    width: parent.width
                    text: row.peer.name
                    textFormat: Text.PlainText
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.weight: 600
                    color: "#1F2533"
                    elide: Text.ElideRight
                    wrapMode: Text.NoWrap
                    maximumLineCount: 1
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                Item {
                    id: address_line
                    objectName: "address_line"
                    width: address_text.implicitWidth
                    height: 20

                    Text {
                        id: address_text
                        objectName: "address_text"
                        x: 0
                        y: (20 - height) / 2
                        text: row.peer.address
                        textFormat: Text.PlainText
                        font.family: Theme.monoFamily
                        font.pixelSize: 14
                        color: address_area.containsMouse ? "#2F6BFF" : "#6B7385"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    MouseArea {
                        id: address_area
                        objectName: "address_area"
                        x: 0
                        y: 0
                        width: address_text.implicitWidth
                        height: 20
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: row.copy_address(row.peer.address)
                    }
                }
            }
        }

        Item {
            id: status_column
            objectName: "status_column"
            Layout.preferredWidth: 200
            Layout.minimumWidth: 200
            Layout.maximumWidth: 200
            Layout.fillHeight: true

            Column {
                width: 200
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4

                Item {
                    id: badge_line
                    width: 200
                    height: Math.max(link_badge.height, rtt_text.implicitHeight)

                    StatusBadge {
                        id: link_badge
                        objectName: "link_badge"
                        x: 0
                        y: 0
                        text: row.peer.link_text
                        kind: row.link_scheme
                    }

                    Text {
                        id: rtt_text
                        objectName: "rtt_text"
                        x: link_badge.width + 8
                        y: (badge_line.height - height) / 2
                        text: row.peer.rtt_text
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        color: "#6B7385"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }

                Text {
                    id: lower_line
                    objectName: "lower_line"
                    width: 200
                    text: row.peer.relay_note !== "" ? row.peer.relay_note : row.peer.traffic_text
                    textFormat: Text.PlainText
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                    color: row.peer.relay_note !== "" ? "#B26A00" : "#6B7385"
                    wrapMode: Text.NoWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Loader {
            id: action_group
            objectName: "action_group"
            active: !row.confirming
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: implicitWidth
            sourceComponent: Item {
                implicitWidth: actions.implicitWidth
                implicitHeight: 68

                Row {
                    id: actions
                    anchors.right: parent.right
                    height: 68
                    spacing: 4

                    ActionButton {
                        objectName: "row_copy_button"
                        y: 19
                        text: "Копировать IP"
                        onClicked: row.copy_address(row.peer.address)
                    }
                    ActionButton {
                        objectName: "row_delete_button"
                        y: 19
                        text: "Удалить"
                        text_color: "#6B7385"
                        tint: "#14D23C3C"
                        onClicked: row.ask_remove(row.peer.key)
                    }
                }
            }
        }

        Loader {
            id: confirm_group
            objectName: "confirm_group"
            active: row.confirming
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: implicitWidth
            sourceComponent: Item {
                implicitWidth: confirmation.implicitWidth
                implicitHeight: 68

                Row {
                    id: confirmation
                    anchors.right: parent.right
                    height: 68
                    spacing: 4

                    Text {
                        objectName: "confirm_question"
                        height: 68
                        text: "Удалить участника?"
                        textFormat: Text.PlainText
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        color: "#D23C3C"
                        verticalAlignment: Text.AlignVCenter
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    ActionButton {
                        objectName: "row_confirm_button"
                        y: 19
                        text: "Да, удалить"
                        text_color: "#D23C3C"
                        tint: "#14D23C3C"
                        onClicked: row.confirm_remove(row.peer.key)
                    }
                    ActionButton {
                        objectName: "row_cancel_button"
                        y: 19
                        text: "Отмена"
                        text_color: "#6B7385"
                        onClicked: row.cancel_remove()
                    }
                }
            }
        }
    }
}
