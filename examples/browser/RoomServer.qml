// SPDX-License-Identifier: BSD-3-Clause
// The room: a topic that every newcomer is caught up on, a line that anyone
// says and everyone hears, and a function that tells how many lines were
// said. TCP clients and web pages (WebSocket) join on the same port; pages
// only from `origin`.
import QtQml 2.12
import Morvane 2.2

QtObject {
    id: root
    // The web server of the page, as the browser names it in its Origin.
    property string origin: "http://127.0.0.1:8000"
    property string listenAddress: "127.0.0.1"
    property int listenPort: 7755

    property QtObject room: QtObject {
        id: room
        property string topic: "Morvane in a browser"
        property int lines: 0
        // Sent to every client.
        signal said(var who, var text)
        // A peer's say(who, text): everyone hears said(who, text).
        function say(who, text) {
            lines += 1
            console.log("room: " + who + ": " + text)
            said(who, text)
        }
        // Called with a result: the number of lines said so far.
        function count() {
            return lines
        }
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        objects: [room]
        syncOnConnect: true
        webSockets: true
        allowedOrigins: [root.origin]
        onClientConnected: {
            const info = clientInfo(id)
            console.log("room: a client joined over " + (info.transport || "tcp")
                        + (info.origin ? " from " + info.origin : ""))
        }
        onErrorOccurred: console.log("room: " + message)
    }

    Component.onCompleted: {
        if (!service.listen(listenAddress, listenPort)) {
            console.log("room: cannot listen on " + listenAddress + " port " + listenPort)
            Qt.exit(1)
            return
        }
        console.log("room: listening on port " + service.port)
    }
}
