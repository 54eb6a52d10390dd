// SPDX-License-Identifier: BSD-3-Clause
// A server that takes what its clients send and answers nothing.
import QtQml 2.12
import Morvane 2.0

QtObject {
    property QtObject api: QtObject {
        function fill(value) {}
    }

    property MorvaneQmlPlugin service: MorvaneQmlPlugin {}

    Component.onCompleted: {
        if (!service.listen(address, port)) {
            console.log("sink: cannot listen on port " + port)
            Qt.exit(1)
            return
        }
        service.autoConnect(api)
        console.log("sink: listening")
    }
}
