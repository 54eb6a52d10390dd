// SPDX-License-Identifier: BSD-3-Clause
// The server application of the scale-out example: an ordinary document whose
// endpoint is reached through NATS. It changes a watched property `rate`
// times a second; the relays carry each change to every client.
//
// Run: morvane-qml-host --headless --address nats://127.0.0.1:4222 [--set rate=N] server.qml
import QtQml 2.15
import Morvane 2.2

QtObject {
    id: root

    readonly property int changesPerSecond: typeof rate !== "undefined" ? parseInt(rate) : 100
    property int mostClients: 0

    property QtObject state: QtObject {
        id: state
        // Constant: a client that holds it has had its catch-up.
        property string title: "scale-out"
        property int tick: 0
        function hello(text) { console.log("server: client " + service.currentClient + " says " + text) }
    }

    property Timer ticker: Timer {
        interval: Math.max(1, Math.round(1000 / root.changesPerSecond))
        repeat: true
        running: service.listening
        onTriggered: state.tick++
    }

    property Timer report: Timer {
        interval: 1000
        repeat: true
        running: true
        onTriggered: {
            root.mostClients = Math.max(root.mostClients, service.clientCount);
            console.log("server: clients " + service.clientCount + " (at most " + root.mostClients + ") tick "
                        + state.tick);
        }
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        broker: address
        objects: [state]
        onListeningChanged: console.log("server: " + (listening ? "serving through " + broker : "not serving"))
        onErrorOccurred: console.log("server: error " + message)
    }
}
