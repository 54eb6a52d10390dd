// SPDX-License-Identifier: BSD-3-Clause
// A QML client of the room over TCP: it says hello and prints what it
// hears; it ends (exit code 0) once it has heard a web page in the room.
//
// Run: morvane-qml-host --headless --port 7755 --duration 20000 client.qml
import QtQml 2.12
import Morvane 2.2

QtObject {
    property QtObject listener: QtObject {
        id: listener
        property string topic
        property int lines
        onTopicChanged: console.log("client: the topic is " + topic)
        // Reaches the room's say(who, text).
        signal say(var who, var text)
        function said(who, text) {
            console.log("client: heard " + who + ": " + text)
            if (who === "browser")
                Qt.exit(0)
        }
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        objects: [listener]
        onConnectedChanged: {
            if (connected)
                listener.say("qml", "hello from QML")
        }
        onErrorOccurred: console.log("client: " + message)
    }

    property Connections timer: Connections {
        target: host
        function onTimeUp() {
            console.log("client: no page was heard")
            Qt.exit(1)
        }
    }

    Component.onCompleted: service.connect(address, port)
}
