// SPDX-License-Identifier: BSD-3-Clause
// The client window of the slider pair. Moving its slider asks the server to
// set the shared level; the server's level comes back as a property update
// and is shown here.
//
// Run: morvane-qml-host --port N client.qml
import QtQml 2.12
import Morvane 2.0

SliderWindow {
    id: window

    property bool connected: false

    title: "Morvane sliders: client"
    x: 500
    y: 120
    level: shared.level
    status: connected ? "connected to " + address + " port " + port : "not connected"
    onUserMoved: shared.setLevel(value)

    property QtObject shared: QtObject {
        // Set by the server's property updates. A client does not send its
        // own property changes, so setting it sends nothing back.
        property real level: 50

        // Reaches the function setLevel(value) on the server.
        signal setLevel(var value)

        // Called by the server's signal snapshot(value).
        function snapshot(value) {
            level = value
        }
    }

    property MorvaneQmlPlugin service: MorvaneQmlPlugin {
        onConnectedToServer: {
            window.connected = true
            console.log("client: connected to server")
        }
        onDisconnectedFromServer: {
            window.connected = false
            console.log("client: disconnected from server")
        }
        onServerError: {
            window.connected = false
            console.log("client: connection failed or lost, socket error " + arguments[0])
        }
    }

    Component.onCompleted: {
        service.autoConnect(shared)
        service.connect(address, port)
    }
}
