import QtQuick
import QtQuick.Layouts

// A light-weight button: a label over a plate that shows while the pointer
// is over it. The width follows the label; `implicitHeight` is the button's
// height (30 unless the holder sets another).
Rectangle {
    id: button
    property string text: ""
    property color text_color: "#2F6BFF"
    property bool filled: false
    property color tint: "#182F6BFF"
    signal clicked()

    implicitHeight: 30
    implicitWidth: label.implicitWidth + 24
    width: implicitWidth
    height: implicitHeight
    Layout.minimumWidth: implicitWidth
    Layout.maximumWidth: implicitWidth
    Layout.minimumHeight: implicitHeight
    Layout.maximumHeight: implicitHeight
    Layout.alignment: Qt.AlignLeft | Qt.AlignTop
    radius: 8

    // Pressed: the tint with its HSV value divided by 1.2.
    readonly property color pressedTint: Qt.hsva(tint.hsvHue, tint.hsvSaturation, tint.hsvValue / 1.2, tint.a)
    color: area.pressed ? pressedTint
         : area.containsMouse ? tint
         : filled ? "#26FFFFFF" : "#00000000"

    Text {
        id: label
        objectName: "action_label"
        anchors.centerIn: parent
        text: button.text
        textFormat: Text.PlainText
        font.family: Theme.fontFamily
        font.pixelSize: 13
        font.weight: 600
        color: button.text_color
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: button.text
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
