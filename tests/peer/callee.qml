// SPDX-License-Identifier: BSD-3-Clause
// A server endpoint of Morvane 2.2 whose functions answer calls: add(a, b),
// later(x) (a promise of x), fails(text) (throws text), askBack(name, x)
// (what the caller's own function name answers for x), and which prints
// "callee: listening on port N" once it listens.
//
// Run: morvane-qml-host --headless --port N callee.qml   (N = 0: a free port)
import QtQml 2.12
import Morvane 2.2

QtObject {
    id: root

    property QtObject api: QtObject {
        function add(a, b) {
            return a + b
        }
        function later(x) {
            return Promise.resolve(x)
        }
        function fails(text) {
            throw new Error(text)
        }
        function askBack(name, x) {
            return root.service.callTo(root.service.currentClient, name, x)
        }
    }

    property MorvaneEndpoint service: MorvaneEndpoint {}

    Component.onCompleted: {
        if (!service.listen(address, port)) {
            console.log("callee: cannot listen")
            Qt.exit(1)
            return
        }
        service.autoConnect(api)
        console.log("callee: listening on port " + service.port)
    }
}
