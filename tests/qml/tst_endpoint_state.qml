// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.1

// The endpoint's state as properties: true at every moment an application
// can look, including inside the 2.0 signals' handlers.
EndpointTestCase {
    name: "EndpointState"

    function test_newEndpoint() {
        var endpoint = createEndpoint()
        compare(endpoint.listening, false)
        compare(endpoint.port, 0)
        compare(endpoint.clientCount, 0)
        compare(endpoint.clients, [])
        compare(endpoint.connected, false)
        compare(endpoint.currentClient, 0)
        compare(endpoint.syncOnConnect, false)
        compare(endpoint.reconnectDelay, 0)
        compare(endpoint.connectTimeout, 30000)
        compare(endpoint.keepAlive, 0)
        compare(endpoint.sendBufferLimit, 64 * 1024 * 1024)
        compare(MorvaneEndpoint.ConnectionRefusedError, 0)
        compare(MorvaneEndpoint.SocketTimeoutError, 5)
    }

    function test_listenOnPortZeroTellsThePort() {
        var endpoint = createEndpoint()
        var listeningSpy = spyOn(endpoint, "listeningChanged")
        var portSpy = spyOn(endpoint, "portChanged")
        verify(endpoint.listen("127.0.0.1", 0))
        compare(endpoint.listening, true)
        verify(endpoint.port > 0 && endpoint.port < 65536)
        compare(listeningSpy.count, 1)
        compare(portSpy.count, 1)

        // The port is real: a 2.0 client reaches it.
        var client = createPeer()
        connectClient(client, endpoint, endpoint.port)

        endpoint.stopListening()
        compare(endpoint.listening, false)
        compare(endpoint.port, 0)
        compare(listeningSpy.count, 2)
        compare(portSpy.count, 2)
        // Still a server while a client is left.
        verify(endpoint.isServer())
        compare(endpoint.clientCount, 1)
    }

    function test_listenFailuresAreErrors_data() {
        return [
            { tag: "not an address", address: "no address", code: MorvaneEndpoint.HostNotFoundError },
            { tag: "port in use", address: "127.0.0.1", code: MorvaneEndpoint.AddressInUseError }
        ]
    }

    function test_listenFailuresAreErrors(data) {
        var holder = createEndpoint()
        var port = startEndpoint(holder)
        var endpoint = createEndpoint()
        var errors = spyOn(endpoint, "errorOccurred")
        verify(!endpoint.listen(data.address, port))
        compare(errors.count, 1)
        compare(errors.signalArguments[0][0], data.code)
        verify(errors.signalArguments[0][1].length > 0, "a message")
        compare(endpoint.listening, false)
    }

    function test_clientsAreTrueInsideTheHandlers() {
        var server = createEndpoint()
        startEndpoint(server)
        var seen = []
        server.clientConnected.connect(function (id) {
            seen.push({ event: "connected", count: server.clientCount, listed: server.clients.indexOf(id) >= 0 })
        })
        server.clientDisconnected.connect(function (id) {
            seen.push({ event: "disconnected", count: server.clientCount, listed: server.clients.indexOf(id) >= 0 })
        })
        var countSpy = spyOn(server, "clientCountChanged")
        var clientsSpy = spyOn(server, "clientsChanged")

        var first = createEndpoint()
        var second = createEndpoint()
        connectEndpoint(first, server)
        connectEndpoint(second, server)
        compare(server.clientCount, 2)
        compare(server.clients.length, 2)
        verify(server.clients[0] !== server.clients[1])
        compare(countSpy.count, 2)
        compare(clientsSpy.count, 2)

        server.disconnectClient(server.clients[0])
        compare(server.clientCount, 1)
        compare(seen, [
            { event: "connected", count: 1, listed: true },
            { event: "connected", count: 2, listed: true },
            { event: "disconnected", count: 1, listed: false }
        ])
        compare(countSpy.count, 3)
        compare(clientsSpy.count, 3)
    }

    function test_connectedFollowsTheConnection() {
        var server = createEndpoint()
        startEndpoint(server)
        var client = createEndpoint()
        var seen = []
        client.connectedToServer.connect(function () {
            seen.push("connectedToServer " + client.connected)
        })
        client.serverError.connect(function () {
            seen.push("serverError " + client.connected)
        })
        var changes = spyOn(client, "connectedChanged")

        client.connect("127.0.0.1", server.port)
        compare(client.connected, false, "not before it is established")
        verify(client.isClient())
        tryCompare(client, "connected", true, timeout)
        tryCompare(server, "clientCount", 1, timeout)

        // Lost: false already when QML hears of it.
        server.disconnectAll()
        tryCompare(client, "connected", false, timeout)
        compare(seen, ["connectedToServer true", "serverError false"])
        compare(changes.count, 2)
    }

    function test_connectedEndsWithDisconnectServerAndReplacement() {
        var server = createEndpoint()
        startEndpoint(server)
        var client = createEndpoint()
        connectEndpoint(client, server)

        // A second connect() replaces the connection: down at once.
        client.connect("127.0.0.1", server.port)
        compare(client.connected, false)
        tryCompare(client, "connected", true, timeout)

        client.disconnectServer()
        compare(client.connected, false)
    }

    function test_refusedConnectionIsAnError() {
        var client = createEndpoint()
        var errors = spyOn(client, "errorOccurred")
        var serverErrors = spyOn(client, "serverError")
        client.connect("127.0.0.1", testHost.freePort())
        errors.wait(timeout)
        compare(errors.signalArguments[0][0], MorvaneEndpoint.ConnectionRefusedError)
        verify(errors.signalArguments[0][1].length > 0)
        // The 2.0 signal still comes, with the same code.
        compare(serverErrors.count, 1)
        compare(serverErrors.signalArguments[0][0], MorvaneEndpoint.ConnectionRefusedError)
        verify(!client.isClient())
        compare(client.connected, false)
    }

    function test_connectTimeout() {
        var port = testHost.stalledPort()
        verify(port > 0, "a port where connecting hangs")
        var client = createEndpoint({ connectTimeout: 100 })
        var errors = spyOn(client, "errorOccurred")
        var serverErrors = spyOn(client, "serverError")
        client.connect("127.0.0.1", port)
        errors.wait(timeout)
        testHost.closeStalled()
        compare(errors.signalArguments[0][0], MorvaneEndpoint.SocketTimeoutError)
        compare(serverErrors.count, 1)
        compare(serverErrors.signalArguments[0][0], MorvaneEndpoint.SocketTimeoutError)
        verify(!client.isClient())
    }

    function test_settingsRefuseNegativeValues_data() {
        return [
            { tag: "reconnectDelay", property: "reconnectDelay", value: -1, kept: 0 },
            { tag: "connectTimeout", property: "connectTimeout", value: -5, kept: 30000 },
            { tag: "keepAlive", property: "keepAlive", value: -10, kept: 0 },
            { tag: "sendBufferLimit", property: "sendBufferLimit", value: 0, kept: 64 * 1024 * 1024 }
        ]
    }

    function test_settingsRefuseNegativeValues(data) {
        var endpoint = createEndpoint()
        ignoreWarning(new RegExp("^MorvaneEndpoint::" + data.property + ": refusing"))
        endpoint[data.property] = data.value
        compare(endpoint[data.property], data.kept)
    }

    function test_invalidDataIsAnError() {
        var server = createEndpoint()
        startEndpoint(server)
        var errors = spyOn(server, "errorOccurred")
        var raw = createRawPeer()
        raw.connectTo(server.port)
        tryCompare(server, "clientCount", 1, timeout)
        ignoreWarning("MorvanePlugin: Invalid data received; disconnecting")
        raw.sendBytes("0100000000")
        tryCompare(server, "clientCount", 0, timeout)
        compare(errors.count, 1)
        compare(errors.signalArguments[0][0], MorvaneEndpoint.UnknownSocketError)
        verify(/sent invalid data/.test(errors.signalArguments[0][1]), errors.signalArguments[0][1])
    }

    function test_messageTooLargeToSendIsAnError() {
        var server = createEndpoint()
        startEndpoint(server)
        var client = createEndpoint()
        connectEndpoint(client, server)
        var errors = spyOn(server, "errorOccurred")
        ignoreWarning('MorvanePlugin::call: message too large to send: "huge"')
        // 9 Mi characters travel as 18 MiB of UTF-16.
        server.sendTo(server.clients[0], "huge", "x".repeat(9 * 1024 * 1024))
        errors.wait(timeout)
        compare(errors.signalArguments[0][0], MorvaneEndpoint.DatagramTooLargeError)
        // Nobody is dropped for it.
        verify(client.connected)
        compare(server.clientCount, 1)
    }
}
