// SPDX-License-Identifier: BSD-3-Clause
// The client half of the headless pair. It connects, says hello, and checks
// at the end of its run that it was welcomed and saw the counter move.
// Exit code 0 when all of that happened, 1 otherwise.
//
// Run: morvane-qml-host --headless --port N --duration 4000 client.qml
import QtQml 2.12
import Morvane 2.0

QtObject {
    id: root

    property bool connected: false
    property bool welcomed: false
    property int counterUpdates: 0
    readonly property int expectedCounterUpdates: 3

    property QtObject api: QtObject {
        // Set by the server's messages; a client does not send its own
        // property changes, so this does not echo.
        property int counter: 0
        onCounterChanged: {
            root.counterUpdates += 1
            console.log("client: received counter = " + counter)
        }

        // Reaches the function hello(who, number) on the server.
        signal hello(var who, var number)

        // Called by the server's signal welcome(text, clients).
        function welcome(text, clients) {
            console.log("client: received welcome(" + text + ", " + clients + ")")
            root.welcomed = true
        }
    }

    property MorvaneQmlPlugin service: MorvaneQmlPlugin {
        onConnectedToServer: {
            root.connected = true
            console.log("client: connected to server")
            console.log("client: sending hello(client, 42)")
            root.api.hello("client", 42)
        }
        onDisconnectedFromServer: console.log("client: disconnected from server")
        // The parameter has no name; it is the QAbstractSocket::SocketError value.
        onServerError: console.log("client: connection failed or lost, socket error " + arguments[0])
    }

    function finish() {
        var missing = []
        if (!connected)
            missing.push("connection")
        if (!welcomed)
            missing.push("welcome")
        if (counterUpdates < expectedCounterUpdates)
            missing.push("counter updates (" + counterUpdates + " of " + expectedCounterUpdates + ")")
        if (service.isClient()) {
            console.log("client: disconnecting")
            service.disconnectServer()
        }
        if (missing.length === 0) {
            console.log("client: all expected messages received")
            Qt.exit(0)
        } else {
            console.log("client: missing: " + missing.join(", "))
            Qt.exit(1)
        }
    }

    Component.onCompleted: {
        host.timeUp.connect(finish)
        service.autoConnect(api)
        console.log("client: connecting to " + address + " port " + port)
        service.connect(address, port)
    }
}
