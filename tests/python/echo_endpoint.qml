// SPDX-License-Identifier: BSD-3-Clause
// An endpoint that greets, sends keep-alives every 20 ms and answers
// echo(...) with echoed(...), the same values sent back, and prints
// "echo: listening on port N" once it listens.
//
// Run: morvane-qml-host --headless --port N echo_endpoint.qml   (N = 0: a free port)
import QtQml 2.12
import Morvane 2.2

QtObject {
    property QtObject api: QtObject {
        signal echoed(var a, var b, var c, var d, var e, var f, var g, var h)

        function echo(a, b, c, d, e, f, g, h) {
            echoed(a, b, c, d, e, f, g, h)
        }
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        keepAlive: 20
        onClientConnected: console.log("echo: client connected")
    }

    // listen() answers only yes or no, so port 0 means: try ports from a random start.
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
            console.log("echo: cannot listen")
            Qt.exit(1)
            return
        }
        service.autoConnect(api)
        console.log("echo: listening on port " + chosen)
    }
}
