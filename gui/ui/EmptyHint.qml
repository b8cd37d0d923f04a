import QtQuick

// What the participants card shows while there are no participants.
Item {
    implicitHeight: hint_text.implicitHeight
    implicitWidth: hint_text.implicitWidth

    Text {
        id: hint_text
        objectName: "empty_hint_text"
        x: Math.round((parent.width - width) / 2)
        y: Math.round((parent.height - height) / 2)
        text: "Пока никого.\nНажмите «Подключить устройство» и наведите камеру телефона на QR —\nили отправьте ссылку-приглашение на другой компьютер и вставьте её там в поле ниже."
        textFormat: Text.PlainText
        font.family: Theme.fontFamily
        font.pixelSize: 14
        color: "#6B7385"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignTop
        wrapMode: Text.NoWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
