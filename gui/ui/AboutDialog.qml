import QtQuick

Item {
    signal close_requested()
}
