// SPDX-License-Identifier: BSD-3-Clause
// The server half of the headless pair. It listens, greets each client that
// says hello, and keeps a counter in step on every client.
//
// Run: morvane-qml-host --headless --port 0 --duration 20000 server.qml
// (--port 0 tries free ports; the one taken is printed.)
import QtQml 2.12
import Morvane 2.0

QtObject {
    id: root

    property int clientCount: 0

    // The members that travel: autoConnect binds what this object declares,
    // each under its own name.
    property QtObject api: QtObject {
        // Only the server changes it, so nothing bounces back: the clients
        // receive it and do not send it on.
        property int counter: 0

        // Reaches the function welcome(text, clients) on the clients.
        signal welcome(var text, var clients)

        // Called by the client's signal hello(who, number).
        function hello(who, number) {
            console.log("server: received hello(" + who + ", " + number + ")")
            var text = "hello " + who
            console.log("server: sending welcome(" + text + ", " + root.clientCount + ")")
            welcome(text, root.clientCount)
        }
    }

    property MorvaneQmlPlugin service: MorvaneQmlPlugin {
        onClientConnected: {
            root.clientCount += 1
            console.log("server: client connected, id " + id)
        }
        onClientDisconnected: {
            root.clientCount -= 1
            console.log("server: client disconnected, id " + id)
        }
    }

    property Timer ticker: Timer {
        interval: 500
        repeat: true
        running: root.clientCount > 0
        onTriggered: {
            root.api.counter += 1
            console.log("server: sending counter = " + root.api.counter)
        }
    }

    // listen() answers only yes or no, so port 0 means: try ports from a
    // random start in a range below the usual ephemeral ports.
    function listenOnPort() {
        if (port !== 0)
            return service.listen(address, port) ? port : 0
        var first = 20000 + Math.floor(Math.random() * 10000)
        for (var attempt = 0; attempt < 50; ++attempt) {
            if (service.listen(address, first + attempt))
                return first + attempt
        }
        return 0
    }

    Component.onCompleted: {
        var chosen = listenOnPort()
        if (chosen === 0) {
            console.log("server: cannot listen on " + address + (port !== 0 ? " port " + port : ""))
            Qt.exit(1)
            return
        }
        // After listen(): autoConnect wires property changes for sending only
        // when the element is a server at that moment.
        service.autoConnect(api)
        console.log("server: listening on port " + chosen)
    }
}
