// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.1

// Catch-up of a new client, answers to one client and the sender's id while
// its message is dispatched.
EndpointTestCase {
    id: messagesCase
    name: "EndpointMessages"

    Component {
        id: boardComponent
        QtObject {
            property string colour: "white"
            property int counter: 0
            signal greet(var text)
        }
    }

    Component {
        id: mirrorComponent
        QtObject {
            id: mirror
            property string colour: ""
            property int counter: -1
            signal hello(var who)
            signal bye()
            function welcome(text) {
                messagesCase.record(mirror, "welcome", [text])
            }
            function note(value) {
                messagesCase.record(mirror, "note", [value])
            }
        }
    }

    // A server whose hello() answers the sender only, and whose bye() drops it.
    Component {
        id: answeringComponent
        QtObject {
            id: answering
            property var endpoint: null
            property var seen: []
            function hello(who) {
                endpoint.sendTo(endpoint.currentClient, "welcome", "hello " + who)
            }
            function bye() {
                var before = endpoint.currentClient
                endpoint.disconnectClient(endpoint.currentClient)
                seen = [before, endpoint.currentClient]
            }
        }
    }

    function createServerWithBoard(sync) {
        var server = createEndpoint({ syncOnConnect: sync })
        startEndpoint(server)
        var board = createTemporaryObject(boardComponent, messagesCase)
        verify(server.autoConnect(board))
        return { server: server, board: board }
    }

    function test_lateClientCatchesUp() {
        var pair = createServerWithBoard(true)
        pair.board.colour = "blue"
        pair.board.counter = 5

        // A 2.0 client applies the state like any other message.
        var late = createPeer()
        var mirror = createTemporaryObject(mirrorComponent, messagesCase)
        verify(late.autoConnect(mirror))
        late.connect("127.0.0.1", pair.server.port)
        tryCompare(mirror, "colour", "blue", timeout)
        tryCompare(mirror, "counter", 5, timeout)
    }

    function test_stateComesBeforeAnyOtherFrame_data() {
        return [
            { tag: "syncOnConnect", sync: true, names: ["@hello", "colour", "counter", "greet"] },
            { tag: "without", sync: false, names: ["@hello", "greet"] }
        ]
    }

    function test_stateComesBeforeAnyOtherFrame(data) {
        var pair = createServerWithBoard(data.sync)
        // The first thing the application itself sends to the new client.
        pair.server.clientConnected.connect(function () {
            pair.board.greet("welcome")
        })
        var raw = createRawPeer()
        raw.connectTo(pair.server.port)
        tryCompare(raw, "names", data.names, timeout)
        raw.abort()
    }

    function test_sendToAnswersOnlyTheSender() {
        var server = createEndpoint()
        startEndpoint(server)
        var answering = createTemporaryObject(answeringComponent, messagesCase, { endpoint: server })
        verify(server.autoConnect(answering))
        var asking = createEndpoint()
        var other = createEndpoint()
        var askingMirror = createTemporaryObject(mirrorComponent, messagesCase)
        var otherMirror = createTemporaryObject(mirrorComponent, messagesCase)
        verify(asking.autoConnect(askingMirror))
        verify(other.autoConnect(otherMirror))
        connectEndpoint(asking, server)
        connectEndpoint(other, server)

        askingMirror.hello("me")
        waitForCalls(askingMirror, "welcome", 1)
        compare(callsOf(askingMirror, "welcome")[0].args, ["hello me"])
        flush(server, other)
        compare(callsOf(otherMirror, "welcome").length, 0)
        compare(server.currentClient, 0, "0 outside a dispatch")
    }

    function test_sendToAListOfIds() {
        var server = createEndpoint()
        startEndpoint(server)
        var mirrors = []
        for (var i = 0; i < 3; ++i) {
            var client = createEndpoint()
            var mirror = createTemporaryObject(mirrorComponent, messagesCase)
            verify(client.autoConnect(mirror))
            connectEndpoint(client, server)
            mirrors.push(mirror)
        }
        var ids = server.clients
        server.sendTo([ids[0], ids[2]], "note", 42)
        server.sendTo(ids[1], "note", 7)
        waitForCalls(mirrors[0], "note", 1)
        waitForCalls(mirrors[1], "note", 1)
        waitForCalls(mirrors[2], "note", 1)
        var notes = [mirrors[0], mirrors[1], mirrors[2]].map(function (mirror) {
            return callsOf(mirror, "note")[0].args[0]
        })
        compare(notes.sort(), [42, 42, 7].sort())
    }

    function test_sendToFailures() {
        var server = createEndpoint()
        ignoreWarning("MorvaneEndpoint::sendTo: not operating as a server")
        server.sendTo(1, "note")
        startEndpoint(server)
        ignoreWarning("MorvanePlugin::call: client ID not connected")
        server.sendTo(12345, "note")
        ignoreWarning(/^MorvaneEndpoint::sendTo: not a client id:/)
        server.sendTo("nobody", "note")
    }

    function test_currentClientTurnsZeroWhenTheSenderIsDropped() {
        var server = createEndpoint()
        startEndpoint(server)
        var answering = createTemporaryObject(answeringComponent, messagesCase, { endpoint: server })
        verify(server.autoConnect(answering))
        var client = createEndpoint()
        var mirror = createTemporaryObject(mirrorComponent, messagesCase)
        verify(client.autoConnect(mirror))
        connectEndpoint(client, server)
        var id = server.clients[0]
        var changes = spyOn(server, "currentClientChanged")

        mirror.bye()
        tryCompare(server, "clientCount", 0, timeout)
        compare(answering.seen, [id, 0])
        compare(server.currentClient, 0)
        compare(changes.count, 2)
    }

    function test_handlerDestroysTheEndpoint() {
        var server = createEndpoint()
        startEndpoint(server)
        var client = createEndpoint()
        var mirror = createTemporaryObject(mirrorComponent, messagesCase)
        verify(client.autoConnect(mirror))
        connectEndpoint(client, server)
        server.currentClientChanged.connect(function () {
            if (server.currentClient !== 0)
                destroyPeer(server)
        })
        ignoreWarning(/^MorvaneEndpoint: nothing is bound to the message name "hello"/)
        mirror.hello("anyone")
        tryCompare(client, "connected", false, timeout)
    }
}
