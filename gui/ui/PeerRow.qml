import QtQuick

Item {
    property peerItem peer
    property bool confirming: false
}
