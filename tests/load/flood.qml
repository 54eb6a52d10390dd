// SPDX-License-Identifier: BSD-3-Clause
// A server that sends 1,000 frames of about 244 bytes to every client on
// every turn of the event loop, for as long as a client is connected.
import QtQml 2.12
import Morvane 2.0

QtObject {
    id: root

    property int clientCount: 0
    property int sent: 0
    readonly property string padding: new Array(201).join("p")

    property QtObject api: QtObject {
        signal tick(var n, var padding)
    }

    property MorvaneQmlPlugin service: MorvaneQmlPlugin {
        onClientConnected: root.clientCount += 1
        onClientDisconnected: root.clientCount -= 1
    }

    property Timer pump: Timer {
        interval: 1 // a Timer of interval 0 never fires
        repeat: true
        running: root.clientCount > 0
        onTriggered: {
            for (var i = 0; i < 1000; ++i)
                root.api.tick(root.sent++, root.padding)
        }
    }

    Component.onCompleted: {
        if (!service.listen(address, port)) {
            console.log("flood: cannot listen on port " + port)
            Qt.exit(1)
            return
        }
        service.autoConnect(api)
        console.log("flood: listening")
    }
}
