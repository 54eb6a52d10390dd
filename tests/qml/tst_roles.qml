// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12

// The two roles as an application sees them: listening, connecting, and how
// each way of ending a connection shows on both sides.
ServiceTestCase {
    name: "Roles"

    function test_newElementIsInNeitherRole() {
        var peer = createPeer()
        verify(!peer.isServer())
        verify(!peer.isClient())
    }

    function test_listen() {
        var server = createPeer()
        startServer(server)
        verify(server.isServer())
        verify(!server.isClient())
        compare(server.clientCount, 0)
    }

    function test_listenOnTextThatIsNoAddress_data() {
        return [
            { tag: "words", address: "not an address" },
            { tag: "octet out of range", address: "127.0.0.256" }
        ]
    }

    function test_listenOnTextThatIsNoAddress(data) {
        var peer = createPeer()
        var port = testHost.freePort()
        testHost.startRecording()
        var listening = peer.listen(data.address, port)
        compare(testHost.stopRecording(), [], "nothing logged")
        verify(!listening)
        verify(!peer.isServer())
    }

    function test_clientConnects() {
        var server = createPeer()
        var client = createPeer()
        var port = startServer(server)
        var accepted = spyOn(server, "clientConnected")
        var connected = spyOn(client, "connectedToServer")

        client.connect("127.0.0.1", port)
        // The client role begins with the attempt, not with its success.
        verify(client.isClient())
        connected.wait(timeout)
        accepted.wait(timeout)
        compare(connected.count, 1)
        compare(accepted.count, 1)
        verify(accepted.signalArguments[0][0] > 0, "client id")
        verify(!client.isServer())
        verify(server.isServer())
        verify(!server.isClient())
    }

    function test_connectWhereNothingListens() {
        var client = createPeer()
        var failed = spyOn(client, "serverError")
        var lost = spyOn(client, "disconnectedFromServer")

        client.connect("127.0.0.1", testHost.freePort())
        verify(client.isClient())
        failed.wait(timeout)
        compare(failed.signalArguments[0][0], 0, "QAbstractSocket.ConnectionRefusedError")
        verify(!client.isClient())
        compare(lost.count, 0)

        ignoreWarning("MorvanePlugin::disconnectServer: not connected to a server")
        client.disconnectServer()
    }

    function test_disconnectServerIsSilentOnTheClient() {
        var server = createPeer()
        var client = createPeer()
        var port = startServer(server)
        var accepted = spyOn(server, "clientConnected")
        connectClient(client, server, port)
        var clientSignals = [spyOn(client, "connectedToServer"), spyOn(client, "disconnectedFromServer"),
                             spyOn(client, "serverError"), spyOn(client, "clientConnected"),
                             spyOn(client, "clientDisconnected")]
        var dropped = spyOn(server, "clientDisconnected")

        client.disconnectServer()
        verify(!client.isClient())
        dropped.wait(timeout)
        compare(dropped.signalArguments[0][0], accepted.signalArguments[0][0], "the id it was accepted with")
        for (var i = 0; i < clientSignals.length; ++i)
            compare(clientSignals[i].count, 0, clientSignals[i].signalName)
    }

    function test_disconnectAll() {
        var server = createPeer()
        var first = createPeer()
        var second = createPeer()
        var upstream = createPeer()
        var port = startServer(server)
        var upstreamPort = startServer(upstream)
        connectClient(first, server, port)
        connectClient(second, server, port)
        // The server is itself the client of another.
        connectClient(server, upstream, upstreamPort)
        var serverLost = spyOn(server, "disconnectedFromServer")

        // Each dropped socket reports its own end once more, after the drop.
        ignoreWarning("MvQtAbstractConnectionManager::disconnect: client ID not in use")
        ignoreWarning("MvQtAbstractConnectionManager::disconnect: client ID not in use")
        server.disconnectAll()
        compare(server.clientCount, 0, "clients dropped before the call returns")
        verify(!server.isClient())
        tryCompare(first, "serverConnected", false, timeout)
        tryCompare(second, "serverConnected", false, timeout)
        tryCompare(upstream, "clientCount", 0, timeout)
        compare(serverLost.count, 0)

        // Still listening.
        verify(server.isServer())
        var third = createPeer()
        connectClient(third, server, port)
    }

    function test_disconnectAllInNeitherRoleIsSilent() {
        var peer = createPeer()
        testHost.startRecording()
        peer.disconnectAll()
        compare(testHost.stopRecording(), [], "nothing logged")
    }

    function test_stopListeningKeepsClients() {
        var server = createPeer()
        var client = createPeer()
        var port = startServer(server)
        connectClient(client, server, port)
        var dropped = spyOn(server, "clientDisconnected")

        server.stopListening()
        verify(server.isServer(), "a server while a client remains")

        // New attempts are refused; the client already there stays.
        var latecomer = createPeer()
        var refused = spyOn(latecomer, "serverError")
        latecomer.connect("127.0.0.1", port)
        refused.wait(timeout)
        compare(dropped.count, 0)
        verify(client.serverConnected)
        verify(client.isClient())

        client.disconnectServer()
        dropped.wait(timeout)
        verify(!server.isServer(), "the server role ends with the last client")
    }

    function test_serverGoingAway() {
        var server = createPeer()
        var client = createPeer()
        var port = startServer(server)
        connectClient(client, server, port)

        destroyPeer(server)
        // Whether the loss comes as an error or as a disconnection, it ends
        // the client role.
        tryCompare(client, "serverConnected", false, timeout)
        tryVerify(function () {
            return !client.isClient()
        }, timeout, "out of the client role")
    }
}
