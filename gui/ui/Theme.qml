pragma Singleton
import QtQuick

// The window's palette and fonts, shared by every component.
QtObject {
    readonly property color background: "#F3F5FA"
    readonly property color card: "#FFFFFF"
    readonly property color textPrimary: "#1F2533"
    readonly property color textSecondary: "#6B7385"
    readonly property color accent: "#2F6BFF"
    readonly property color amber: "#B26A00"
    readonly property color red: "#D23C3C"
    readonly property color cardShadow: "#141F2533"
    readonly property string fontFamily: "Segoe UI"
    readonly property string monoFamily: "Consolas"
    readonly property int fontSize: 14
    // Room on either side of a standard push button's text.
    readonly property int buttonPadding: 16
}
