// SPDX-License-Identifier: BSD-3-Clause
import QtQml 2.12
import Morvane 2.0

// A service element that keeps what QML can learn about it from its signals:
// the ids of its clients and whether its server connection is up.
MorvaneQmlPlugin {
    property var clientIds: []
    readonly property int clientCount: clientIds.length
    property bool serverConnected: false

    onClientConnected: clientIds = clientIds.concat([id])
    onClientDisconnected: {
        var gone = id
        clientIds = clientIds.filter(function (known) {
            return known !== gone
        })
    }
    onConnectedToServer: serverConnected = true
    onDisconnectedFromServer: serverConnected = false
    onServerError: serverConnected = false

    // Listens on a free loopback port and returns it; 0 when that fails.
    function listenOnFreePort() {
        var port = testHost.freePort()
        return port > 0 && listen("127.0.0.1", port) ? port : 0
    }
}
