import QtQuick

Item {
    property var invite_qr
    property string invite_link: ""
    signal close_requested()
    signal new_link_requested()
    signal copy_link_requested()
}
