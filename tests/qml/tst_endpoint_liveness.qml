// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.1

// Reconnection, keep-alives and the send limit, with short intervals set here.
EndpointTestCase {
    id: livenessCase
    name: "EndpointLiveness"

    Component {
        id: boardComponent
        QtObject {
            property string colour: "white"
        }
    }

    Component {
        id: bigSenderComponent
        QtObject {
            signal big(var text)
        }
    }

    function linesWith(lines, text) {
        return lines.filter(function (line) {
            return line.indexOf(text) >= 0
        })
    }

    function test_clientReconnectsAfterTheServerRestarts() {
        var first = createEndpoint()
        var port = startEndpoint(first)
        var client = createEndpoint({ reconnectDelay: 20 })
        var mirror = createTemporaryObject(boardComponent, livenessCase)
        verify(client.autoConnect(mirror))
        connectEndpoint(client, first)
        var errors = spyOn(client, "errorOccurred")

        testHost.startRecording()
        destroyPeer(first)
        tryCompare(client, "connected", false, timeout)
        // Refused a few times while nothing listens.
        tryVerify(function () {
            return errors.count >= 3
        }, timeout, "attempts while the server is down")

        var second = createEndpoint({ syncOnConnect: true })
        verify(second.listen("127.0.0.1", port), "the same port again")
        var board = createTemporaryObject(boardComponent, livenessCase, { colour: "blue" })
        verify(second.autoConnect(board))
        tryCompare(client, "connected", true, 5000)
        tryCompare(mirror, "colour", "blue", timeout)
        var lines = testHost.stopRecording()
        compare(linesWith(lines, "MorvaneEndpoint: no connection to").length, 1, "one warning per outage")
        compare(errors.signalArguments[0][0], MorvaneEndpoint.RemoteHostClosedError)
        compare(errors.signalArguments[1][0], MorvaneEndpoint.ConnectionRefusedError)
    }

    function test_disconnectServerStopsReconnecting() {
        var client = createEndpoint({ reconnectDelay: 20 })
        var errors = spyOn(client, "errorOccurred")
        ignoreWarning(/^MorvaneEndpoint: no connection to "?127\.0\.0\.1/)
        client.connect("127.0.0.1", testHost.freePort())
        tryVerify(function () {
            return errors.count >= 2
        }, timeout, "a second attempt")
        // Stops the attempts, silently: there was something to stop.
        testHost.startRecording()
        client.disconnectServer()
        compare(testHost.stopRecording(), [])
        // Now nothing is left to stop.
        ignoreWarning("MorvanePlugin::disconnectServer: not connected to a server")
        client.disconnectServer()
    }

    function test_idleServerSendsKeepAlives() {
        var server = createEndpoint({ keepAlive: 50 })
        startEndpoint(server)
        var raw = createRawPeer()
        raw.connectTo(server.port)
        tryVerify(function () {
            return raw.emptyFrames >= 3
        }, timeout, "empty frames while idle")
        compare(raw.names, [])
        raw.abort()
    }

    function test_silentPeerIsDroppedOnlyAfterSendingKeepAlives() {
        var server = createEndpoint({ keepAlive: 50 })
        startEndpoint(server)
        var quiet = createRawPeer()
        var lapsed = createRawPeer()
        quiet.connectTo(server.port)
        tryCompare(server, "clientCount", 1, timeout)
        lapsed.connectTo(server.port)
        tryCompare(server, "clientCount", 2, timeout)
        var errors = spyOn(server, "errorOccurred")

        ignoreWarning(/^MorvaneEndpoint: client \d+ at 127\.0\.0\.1:\d+ dropped: silent for \d+ ms after sending keep-alives$/)
        lapsed.sendEmptyFrame()
        tryCompare(lapsed, "connected", false, timeout)
        compare(errors.count, 1)
        compare(errors.signalArguments[0][0], MorvaneEndpoint.SocketTimeoutError)
        // The peer that never sent a keep-alive is kept, however long it is
        // silent: more than three intervals have passed once it has seen
        // four keep-alives after the drop.
        var seen = quiet.emptyFrames
        tryVerify(function () {
            return quiet.emptyFrames >= seen + 4
        }, timeout, "four more intervals")
        verify(quiet.connected)
        compare(server.clientCount, 1)
        quiet.abort()
    }

    function test_endpointsKeepEachOtherAlive() {
        var server = createEndpoint({ keepAlive: 50 })
        startEndpoint(server)
        var client = createEndpoint({ keepAlive: 50 })
        connectEndpoint(client, server)
        var watcher = createRawPeer()
        watcher.connectTo(server.port)
        // Twelve intervals: four times the silence that drops a peer.
        tryVerify(function () {
            return watcher.emptyFrames >= 12
        }, timeout, "twelve intervals")
        verify(client.connected)
        compare(server.clientCount, 2)
        watcher.abort()
    }

    function test_clientDropsASilentServer() {
        var raw = createRawPeer()
        var port = raw.listen()
        verify(port > 0)
        var client = createEndpoint({ keepAlive: 50 })
        var errors = spyOn(client, "errorOccurred")
        var serverErrors = spyOn(client, "serverError")
        client.connect("127.0.0.1", port)
        tryCompare(client, "connected", true, timeout)
        ignoreWarning(/^MorvaneEndpoint: server at 127\.0\.0\.1:\d+ dropped: silent for \d+ ms after sending keep-alives$/)
        raw.sendEmptyFrame()
        tryCompare(client, "connected", false, timeout)
        compare(errors.signalArguments[0][0], MorvaneEndpoint.SocketTimeoutError)
        compare(serverErrors.signalArguments[0][0], MorvaneEndpoint.SocketTimeoutError)
        verify(!client.isClient())
    }

    function test_sendBufferLimit() {
        var server = createEndpoint({ sendBufferLimit: 1000 })
        compare(server.sendBufferLimit, 1000)
        startEndpoint(server)
        var raw = createRawPeer()
        raw.connectTo(server.port)
        tryCompare(server, "clientCount", 1, timeout)
        var errors = spyOn(server, "errorOccurred")
        ignoreWarning(/^MorvanePlugin: client \d+ at 127\.0\.0\.1:\d+ dropped: \d+ bytes would wait to be sent, over the limit of 1000 bytes$/)
        server.sendTo(server.clients[0], "big", new Array(5001).join("x"))
        tryCompare(server, "clientCount", 0, timeout)
        compare(errors.count, 1)
        compare(errors.signalArguments[0][0], MorvaneEndpoint.SocketResourceError)
    }

    function test_sendBufferLimitInTheClientRole() {
        var server = createEndpoint()
        startEndpoint(server)
        var client = createEndpoint({ sendBufferLimit: 1000 })
        var sender = createTemporaryObject(bigSenderComponent, livenessCase)
        verify(client.autoConnect(sender))
        connectEndpoint(client, server)
        var errors = spyOn(client, "errorOccurred")
        var lost = spyOn(client, "connectedChanged")

        ignoreWarning(/^MorvanePlugin: server at 127\.0\.0\.1:\d+ dropped: \d+ bytes would wait to be sent, over the limit of 1000 bytes$/)
        sender.big(new Array(5001).join("x"))
        tryCompare(client, "connected", false, timeout)
        tryCompare(server, "clientCount", 0, timeout)
        // One report of the one drop.
        compare(errors.count, 1)
        compare(errors.signalArguments[0][0], MorvaneEndpoint.SocketResourceError)
        compare(lost.count, 1)
        verify(!client.isClient())
    }

    // A peer that greeted with an interval is held to it from the first
    // moment: frozen right after its greeting, before any keep-alive, it is
    // dropped after about three intervals, in either role.
    function test_greetedPeerFrozenBeforeItsFirstKeepAliveIsDropped() {
        var server = createEndpoint({ keepAlive: 40 })
        startEndpoint(server)
        var frozenClient = createRawPeer()
        frozenClient.connectTo(server.port)
        tryCompare(server, "clientCount", 1, timeout)
        var serverErrors = spyOn(server, "errorOccurred")
        ignoreWarning(/^MorvaneEndpoint: client \d+ at 127\.0\.0\.1:\d+ dropped: silent for \d+ ms, though it said it sends keep-alives every 40 ms$/)
        frozenClient.greet(40)
        tryCompare(server, "clientCount", 0, timeout)
        compare(serverErrors.count, 1)
        compare(serverErrors.signalArguments[0][0], MorvaneEndpoint.SocketTimeoutError)
        frozenClient.abort()

        var frozenServer = createRawPeer()
        var port = frozenServer.listen()
        frozenServer.sendOnAccept(frozenServer.greetingHex(40))
        var client = createEndpoint({ keepAlive: 40 })
        var clientErrors = spyOn(client, "errorOccurred")
        ignoreWarning(/^MorvaneEndpoint: server at 127\.0\.0\.1:\d+ dropped: silent for \d+ ms, though it said it sends keep-alives every 40 ms$/)
        client.connect("127.0.0.1", port)
        tryCompare(client, "connected", true, timeout)
        tryCompare(client, "connected", false, timeout)
        compare(clientErrors.count, 1)
        compare(clientErrors.signalArguments[0][0], MorvaneEndpoint.SocketTimeoutError)
        // Both sides greet first of all, with their own interval.
        compare(frozenServer.protocolNames, ["@hello"])
        compare(frozenServer.greeting, { calls: true, keepAlive: 40 })
    }

    // The server froze: keep-alives drop it, and the reconnection lands in
    // its listen queue, where the kernel accepts and nobody ever writes. What
    // the server said before holds for the same address, so the new
    // connection is dropped as well instead of reading as connected.
    function test_reconnectionIntoAFrozenServersQueueIsDropped() {
        var frozen = createRawPeer()
        var port = frozen.listen()
        frozen.sendOnAccept(frozen.greetingHex(40))
        var client = createEndpoint({ keepAlive: 40, reconnectDelay: 20 })
        var errors = spyOn(client, "errorOccurred")
        ignoreWarning(/^MorvaneEndpoint: server at 127\.0\.0\.1:\d+ dropped: silent for \d+ ms, though it said it sends keep-alives every 40 ms$/)
        ignoreWarning(/^MorvaneEndpoint: no connection to "?127\.0\.0\.1/)
        client.connect("127.0.0.1", port)
        tryCompare(client, "connected", true, timeout)
        frozen.stopAccepting()
        tryCompare(errors, "count", 1, timeout)

        ignoreWarning(/^MorvaneEndpoint: server at 127\.0\.0\.1:\d+ dropped: silent for \d+ ms, though it said it sends keep-alives every 40 ms$/)
        tryCompare(errors, "count", 2, timeout)
        compare(errors.signalArguments[1][0], MorvaneEndpoint.SocketTimeoutError)
        compare(frozen.connections, 1, "the second connection was never accepted")
        client.disconnectServer()
    }

    // A 2.0 peer neither greets nor sends keep-alives: it is never dropped
    // for silence, however long that lasts, in either role.
    function test_silent20PeerIsKept_data() {
        return [{ tag: "2.0 client" }, { tag: "2.0 server" }]
    }

    function test_silent20PeerIsKept(data) {
        var old = createPeer()
        var endpoint = createEndpoint({ keepAlive: 30 })
        var errors = spyOn(endpoint, "errorOccurred")
        if (data.tag === "2.0 client") {
            startEndpoint(endpoint)
            connectClient(old, endpoint, endpoint.port)
        } else {
            var port = startServer(old)
            endpoint.connect("127.0.0.1", port)
            tryCompare(endpoint, "connected", true, timeout)
            tryCompare(old, "clientCount", 1, timeout)
        }
        wait(10 * 30)
        compare(errors.count, 0)
        if (data.tag === "2.0 client") {
            compare(endpoint.clientCount, 1)
            verify(old.serverConnected)
        } else {
            verify(endpoint.connected)
            compare(old.clientCount, 1)
            endpoint.disconnectServer()
        }
    }
}
