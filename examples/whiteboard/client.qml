// SPDX-License-Identifier: BSD-3-Clause
// A whiteboard client that only watches: it may join late or lose the server,
// and shows the server's board within one round trip of (re)connecting.
//
// Run: morvane-qml-host --headless --port N client.qml
import QtQml 2.12
import Morvane 2.1

QtObject {
    property QtObject board: QtObject {
        id: board
        property string colour: ""
        property int strokes: -1
        onStrokesChanged: console.log("client: board " + colour + "/" + strokes)
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        objects: [board]
        reconnectDelay: 200
        onConnectedChanged: console.log("client: " + (connected ? "connected" : "connection lost"))
    }

    Component.onCompleted: service.connect(address, port)
}
