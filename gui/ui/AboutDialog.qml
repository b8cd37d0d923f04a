import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Universal
import Velmora.Ui

// The about dialog: a dimmed backdrop and a card with the product name, a
// short description, a note about the toolkit and a close button.
Rectangle {
    id: backdrop
    objectName: "about_backdrop"
    signal close_requested()

    color: "#60000000"

    MouseArea {
        objectName: "about_backdrop_area"
        anchors.fill: parent
        // Takes the hover as well, so nothing beneath reacts to the pointer.
        hoverEnabled: true
        onClicked: backdrop.close_requested()
    }

    Rectangle {
        id: about_card
        objectName: "about_card"
        width: 420
        height: 330
        x: (backdrop.width - 420) / 2
        y: (backdrop.height - 330) / 2
        radius: 16
        color: "#FFFFFF"

        // Takes every press on the card, so it never reaches the backdrop.
        MouseArea {
            objectName: "about_card_area"
            anchors.fill: parent
        }

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 20
            spacing: 10

            Text {
                id: about_title
                objectName: "about_title"
                Layout.fillWidth: true
                text: "Velmora Сеть"
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.weight: 700
                color: "#1F2533"
                wrapMode: Text.NoWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Text {
                id: about_description
                objectName: "about_description"
                Layout.fillWidth: true
                text: "Компьютеры видят друг друга как в одной сети по адресам 100.x.x.x. Связь напрямую, а если не пробиться — через сервер Velmora."
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                font.pixelSize: 14
                color: "#6B7385"
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // The toolkit has no about badge of its own: a small block that
            // names it takes that place.
            Rectangle {
                id: toolkit_badge
                objectName: "toolkit_badge"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: toolkit_text.implicitHeight + 16
                radius: 8
                color: "#F3F5FA"

                Text {
                    id: toolkit_text
                    objectName: "toolkit_text"
                    anchors.centerIn: parent
                    text: "Интерфейс: Qt Quick"
                    textFormat: Text.PlainText
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    color: "#6B7385"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: false
                spacing: 0

                Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }

                Button {
                    id: about_close_button
                    objectName: "about_close_button"
                    horizontalPadding: Theme.buttonPadding
                    text: "Закрыть"
                    Layout.fillHeight: true
                    onClicked: backdrop.close_requested()
                    Accessible.name: text
                    Accessible.onPressAction: if (enabled) clicked()
                }
            }
        }
    }
}
