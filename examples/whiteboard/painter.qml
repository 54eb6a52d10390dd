// SPDX-License-Identifier: BSD-3-Clause
// A whiteboard client that draws: red, green and blue when it first connects,
// yellow each time it has reconnected. It shows the board as the server has it.
//
// Run: morvane-qml-host --headless --port N painter.qml
import QtQml 2.12
import Morvane 2.1

QtObject {
    id: root
    property int connections: 0

    property QtObject board: QtObject {
        id: board
        property string colour: ""
        property int strokes: 0
        // Reaches the server's function draw(colour).
        signal draw(var colour)
        onStrokesChanged: console.log("painter: board " + colour + "/" + strokes)
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        objects: [board]
        reconnectDelay: 200
        onConnectedChanged: {
            if (!connected)
                return
            root.connections += 1
            console.log("painter: connected (" + root.connections + ")")
            var colours = root.connections === 1 ? ["red", "green", "blue"] : ["yellow"]
            colours.forEach(function (colour) {
                board.draw(colour)
            })
        }
        onErrorOccurred: console.log("painter: " + message)
    }

    Component.onCompleted: service.connect(address, port)
}
