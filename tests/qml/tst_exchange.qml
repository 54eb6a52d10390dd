// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12

// Signals, functions and properties of application objects carried between a
// server element and its clients, each side binding one QtObject.
ServiceTestCase {
    id: exchange
    name: "Exchange"

    Component {
        id: serverApiComponent
        QtObject {
            id: serverApi
            property int level: 0
            signal notice(var number, var text, var list, var map)
            function report(number, text, list, map) {
                exchange.record(serverApi, "report", [number, text, list, map])
            }
        }
    }

    Component {
        id: clientApiComponent
        QtObject {
            id: clientApi
            property int level: 0
            signal report(var number, var text, var list, var map)
            function notice(number, text, list, map) {
                exchange.record(clientApi, "notice", [number, text, list, map])
            }
        }
    }

    // The server listens before it binds, so that its property changes are
    // forwarded.
    function startBoundServer() {
        var server = createPeer()
        var port = startServer(server)
        var api = createTemporaryObject(serverApiComponent, exchange)
        verify(server.autoConnect(api))
        return { element: server, api: api, port: port }
    }

    function connectBoundClient(server) {
        var client = createPeer()
        var api = createTemporaryObject(clientApiComponent, exchange)
        verify(client.autoConnect(api))
        connectClient(client, server.element, server.port)
        return { element: client, api: api }
    }

    function test_signalReachesFunction_data() {
        var list = [1, "two", [3.5, true]]
        var map = { name: "gauge", limits: [0, 100], nested: { on: false } }
        return [
            { tag: "client to server", fromServer: false, args: [42, "grüße", list, map] },
            { tag: "server to client", fromServer: true, args: [42, "grüße", list, map] },
            { tag: "empty map last", fromServer: false, args: [0, "", [], {}] },
            { tag: "empty list last", fromServer: true, args: [0, "", {}, []] }
        ]
    }

    function test_signalReachesFunction(data) {
        var server = startBoundServer()
        var client = connectBoundClient(server)
        var a = data.args
        var receiver = data.fromServer ? client.api : server.api
        var name = data.fromServer ? "notice" : "report"

        if (data.fromServer)
            server.api.notice(a[0], a[1], a[2], a[3])
        else
            client.api.report(a[0], a[1], a[2], a[3])

        waitForCalls(receiver, name, 1)
        compare(callsOf(receiver, name)[0].args, a)
    }

    function test_propertyKeptInStep() {
        var server = startBoundServer()
        // Only an element in the server role forwards the changes of the
        // properties it binds, so the client listens as well before binding.
        var client = createPeer()
        startServer(client)
        var clientApi = createTemporaryObject(clientApiComponent, exchange)
        verify(client.autoConnect(clientApi))
        connectClient(client, server.element, server.port)
        var serverChanges = spyOn(server.api, "levelChanged")
        var clientChanges = spyOn(clientApi, "levelChanged")

        server.api.level = 5
        tryCompare(clientApi, "level", 5, timeout)

        clientApi.level = 9
        tryCompare(server.api, "level", 9, timeout)

        // Each side re-sends a value set from the network; the echo finds the
        // value unchanged and ends there. The server's echo is the last thing
        // on the way; a marker behind it in each direction shows that it
        // started nothing more.
        flush(server.element, client)
        flush(client, server.element)
        compare(server.api.level, 9)
        compare(clientApi.level, 9)
        compare(serverChanges.count, 2)
        compare(clientChanges.count, 2)
    }

    function test_severalClients() {
        var server = startBoundServer()
        var clients = [connectBoundClient(server), connectBoundClient(server), connectBoundClient(server)]
        var ids = server.element.clientIds
        compare(ids.length, 3)
        verify(ids[0] !== ids[1] && ids[1] !== ids[2] && ids[0] !== ids[2], "distinct ids")

        var i
        server.api.notice(1, "all", [1], { n: 1 })
        for (i = 0; i < clients.length; ++i)
            waitForCalls(clients[i].api, "notice", 1)

        // Clients were connected one after another, so the ids came in order.
        var dropped = spyOn(server.element, "clientDisconnected")
        ignoreWarning("MvQtAbstractConnectionManager::disconnect: client ID not in use")
        server.element.disconnectClient(ids[1])
        compare(dropped.count, 1)
        compare(dropped.signalArguments[0][0], ids[1])
        compare(server.element.clientIds, [ids[0], ids[2]])
        tryCompare(clients[1].element, "serverConnected", false, timeout)
        tryVerify(function () {
            return !clients[1].element.isClient()
        }, timeout)

        server.api.notice(2, "remaining", [1], { n: 1 })
        waitForCalls(clients[0].api, "notice", 2)
        waitForCalls(clients[2].api, "notice", 2)
        compare(callsOf(clients[1].api, "notice").length, 1)

        clients[2].api.report(3, "still here", [1], { n: 1 })
        waitForCalls(server.api, "report", 1)
        compare(dropped.count, 1)
    }

    Component {
        id: loaderComponent
        Loader {
            sourceComponent: Peer {}
        }
    }

    function test_peerGoingAway_data() {
        return [
            { tag: "destroy()", byLoader: false },
            { tag: "Loader unloads", byLoader: true }
        ]
    }

    function test_peerGoingAway(data) {
        var server = startBoundServer()
        var loader = createTemporaryObject(loaderComponent, exchange)
        var leaving = data.byLoader ? loader.item : createPeer()
        verify(leaving !== null)
        connectClient(leaving, server.element, server.port)
        var leavingId = server.element.clientIds[0]
        var staying = connectBoundClient(server)
        var dropped = spyOn(server.element, "clientDisconnected")

        if (data.byLoader)
            loader.active = false
        else
            destroyPeer(leaving)

        dropped.wait(timeout)
        compare(dropped.signalArguments[0][0], leavingId)
        compare(server.element.clientCount, 1)

        server.api.notice(7, "after", [1], { n: 1 })
        waitForCalls(staying.api, "notice", 1)
        staying.api.report(8, "back", [1], { n: 1 })
        waitForCalls(server.api, "report", 1)
        compare(dropped.count, 1)
    }

    function test_boundObjectGoingAway() {
        var server = startBoundServer()
        var client = connectBoundClient(server)
        var serverSpare = createTemporaryObject(serverApiComponent, exchange)
        var clientSpare = createTemporaryObject(clientApiComponent, exchange)
        verify(server.element.autoConnect(serverSpare))
        verify(client.element.autoConnect(clientSpare))

        destroyNow(server.api)
        destroyNow(client.api)
        clientSpare.report(1, "to the server", [1], { n: 1 })
        serverSpare.notice(2, "to the client", [1], { n: 1 })
        waitForCalls(serverSpare, "report", 1)
        waitForCalls(clientSpare, "notice", 1)
    }
}
