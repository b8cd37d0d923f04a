import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Universal

// A pill with a coloured dot and a short word, coloured by `kind`:
// 1 green, 2 amber, 3 red, anything else grey. The holder may cap its width
// with `maximum_width`: a longer text then ends in an ellipsis and shows
// whole in a tooltip.
Rectangle {
    id: badge
    property string text: ""
    property int kind: 0
    property real maximum_width: Number.POSITIVE_INFINITY

    // Kinds compare as numbers with a small tolerance.
    readonly property int scheme: Math.abs(kind - 1) < 0.000001 ? 1
                                : Math.abs(kind - 2) < 0.000001 ? 2
                                : Math.abs(kind - 3) < 0.000001 ? 3 : 0

    color: scheme === 1 ? "#E3F6EA" : scheme === 2 ? "#FFF1D6" : scheme === 3 ? "#FDE4E4" : "#ECEEF3"
    readonly property color foreground: scheme === 1 ? "#12A150" : scheme === 2 ? "#B26A00"
                                      : scheme === 3 ? "#D23C3C" : "#7B8294"
    radius: 12
    implicitHeight: 24
    implicitWidth: label.width + 26
    width: implicitWidth
    height: 24
    Layout.minimumWidth: implicitWidth
    Layout.maximumWidth: implicitWidth
    Layout.minimumHeight: 24
    Layout.maximumHeight: 24
    Layout.alignment: Qt.AlignLeft | Qt.AlignTop

    Rectangle {
        objectName: "badge_dot"
        x: 9
        y: 8
        width: 8
        height: 8
        radius: 4
        color: badge.foreground
    }

    Text {
        id: label
        objectName: "badge_label"
        x: 21
        y: (24 - height) / 2
        width: Math.min(implicitWidth, Math.max(0, badge.maximum_width - 26))
        elide: Text.ElideRight
        text: badge.text
        textFormat: Text.PlainText
        font.family: Theme.fontFamily
        font.pixelSize: 12
        font.weight: 600
        color: badge.foreground
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: badge.text
    }

    HoverHandler {
        id: hover
    }
    ToolTip.visible: hover.hovered && label.truncated
    ToolTip.text: badge.text
    ToolTip.delay: 500
}
