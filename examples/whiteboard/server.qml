// SPDX-License-Identifier: BSD-3-Clause
// The whiteboard's server: it holds the board and applies every stroke that a
// client draws. A client that connects, for the first time or again, gets the
// board as it is before anything else (syncOnConnect).
//
// Run: morvane-qml-host --headless --port 0 server.qml   (0: the system picks a port)
import QtQml 2.12
import Morvane 2.1

QtObject {
    property QtObject board: QtObject {
        id: board
        property string colour: "white"
        property int strokes: 0
        // Called by a client's signal draw(colour).
        function draw(newColour) {
            colour = newColour
            strokes += 1
        }
        onStrokesChanged: console.log("server: board " + colour + "/" + strokes)
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        objects: [board]
        syncOnConnect: true
        onClientCountChanged: console.log("server: " + clientCount + " client(s)")
        onErrorOccurred: console.log("server: " + message)
    }

    Component.onCompleted: {
        if (!service.listen(address, port)) {
            console.log("server: cannot listen on " + address + " port " + port)
            Qt.exit(1)
            return
        }
        console.log("server: listening on port " + service.port)
    }
}
