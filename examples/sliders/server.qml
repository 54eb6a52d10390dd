// SPDX-License-Identifier: BSD-3-Clause
// The server window of the slider pair. Its level is the shared one: a
// change here, or a setLevel() from a client, changes the property, and the
// element sends the property's new value to every client.
//
// Run: morvane-qml-host --port 0 server.qml   (prints the port it took)
import QtQml 2.12
import Morvane 2.0

SliderWindow {
    id: window

    property int clientCount: 0

    title: "Morvane sliders: server"
    x: 80
    y: 120
    level: shared.level
    status: "listening on port " + listeningPort + ", " + clientCount + " client(s)"
    onUserMoved: shared.level = value

    property int listeningPort: 0

    // A Control's own properties (such as Slider.value) belong to its C++
    // class and are not bound by autoConnect; this object's members are.
    property QtObject shared: QtObject {
        // Sent to the clients on every change. A client that receives it
        // sends nothing back, and a value equal to the current one does not
        // count as a change, so the level settles.
        property real level: 50

        // The current level for a client that has just connected.
        signal snapshot(var value)

        // Called by a client's signal setLevel(value).
        function setLevel(value) {
            level = value
        }
    }

    property MorvaneQmlPlugin service: MorvaneQmlPlugin {
        onClientConnected: {
            window.clientCount += 1
            console.log("server: client connected, id " + id)
            window.shared.snapshot(window.shared.level)
        }
        onClientDisconnected: {
            window.clientCount -= 1
            console.log("server: client disconnected, id " + id)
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
        listeningPort = listenOnPort()
        if (listeningPort === 0) {
            console.log("server: cannot listen on " + address + (port !== 0 ? " port " + port : ""))
            Qt.exit(1)
            return
        }
        // After listen(), so that the level's changes are sent.
        service.autoConnect(shared)
        console.log("server: listening on port " + listeningPort)
    }
}
