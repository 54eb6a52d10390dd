// SPDX-License-Identifier: BSD-3-Clause
// The chat room's server: it holds the lines and shares them as a list model.
// Every client's say(who, text) appends one; each client shows the lines in a
// ListView of its own, also a client that joins after thousands of lines.
//
// Run: morvane-qml-host --headless --port 0 server.qml   (0: the system picks a port)
import QtQml 2.12
import QtQml.Models 2.12
import Morvane 2.2

QtObject {
    property ListModel lines: ListModel {}

    property QtObject room: QtObject {
        // Called by a client's signal say(who, text).
        function say(who, text) {
            lines.append({ who: who, text: text })
            if (lines.count % 500 === 0)
                console.log("server: " + lines.count + " lines")
        }
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        objects: [room]
        onClientCountChanged: console.log("server: " + clientCount + " client(s)")
        onErrorOccurred: console.log("server: " + message)
    }

    Component.onCompleted: {
        service.shareModel("chat", lines)
        if (!service.listen(address, port)) {
            console.log("server: cannot listen on " + address + " port " + port)
            Qt.exit(1)
            return
        }
        console.log("server: listening on port " + service.port)
    }
}
