// SPDX-License-Identifier: BSD-3-Clause
// A chat room window: the server's lines in a ListView, kept up to date by a
// MorvaneListModel. It says "posts" lines as "who" once connected, and with
// "expect" above 0 it logs when its view holds that many lines and quits.
// client.qml, poster.qml and latecomer.qml set these.
import QtQuick 2.12
import QtQuick.Window 2.12
import Morvane 2.2

Window {
    id: window

    property string who: "guest"
    property int posts: 0
    property int expect: 0
    property bool done: false

    width: 360
    height: 480
    visible: true
    title: "Morvane chat: " + who

    property QtObject me: QtObject {
        // Reaches the server's function say(who, text).
        signal say(var who, var text)
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        objects: [window.me]
        reconnectDelay: 200
        onConnectedChanged: {
            console.log("client " + window.who + ": " + (connected ? "connected" : "connection lost"))
            if (!connected)
                return
            for (var i = 0; i < window.posts; ++i)
                window.me.say(window.who, "line " + i)
        }
    }

    ListView {
        id: view
        anchors.fill: parent
        model: MorvaneListModel {
            id: lines
            endpoint: service
            name: "chat"
        }
        delegate: Text {
            width: view.width
            height: 20
            text: who + ": " + model.text
        }
        onCountChanged: window.check()
    }

    function check() {
        if (done || window.expect <= 0 || view.count < window.expect || !lines.synced)
            return
        done = true
        view.positionViewAtEnd()
        var last = view.itemAtIndex(view.count - 1)
        console.log("client " + window.who + ": " + view.count + " lines, the last shown: "
                    + (last ? last.text : "(none)"))
        Qt.quit()
    }

    Component.onCompleted: service.connect(address, port)
}
