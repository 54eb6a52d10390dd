// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.2
import MorvaneTestSupport 1.0

// A chat room as a QML application builds one: the server shares a ListModel,
// each client shows a MorvaneListModel in a ListView and posts through a call.
EndpointTestCase {
    id: modelsCase
    name: "Models"
    width: 400
    height: 400

    Component {
        id: roomComponent
        QtObject {
            property var endpoint: null
            property ListModel lines: ListModel {}
            function post(who, text) {
                lines.append({ who: who, text: text })
                return lines.count
            }
        }
    }

    Component {
        id: replicaComponent
        MorvaneListModel {}
    }

    Component {
        id: viewComponent
        ListView {
            width: 400
            height: 200
            delegate: Text {
                height: 20
                text: who + ": " + model.text
            }
        }
    }

    function createRoom() {
        var server = createEndpoint22()
        startEndpoint(server)
        var room = createTemporaryObject(roomComponent, modelsCase, { endpoint: server })
        verify(server.autoConnect(room))
        verify(server.shareModel("chat", room.lines))
        return { server: server, room: room }
    }

    function createMember(server) {
        var client = createEndpoint22()
        var replica = createTemporaryObject(replicaComponent, modelsCase, { endpoint: client, name: "chat" })
        var view = createTemporaryObject(viewComponent, modelsCase, { model: replica })
        connectEndpoint(client, server)
        tryCompare(replica, "synced", true, timeout)
        return { client: client, replica: replica, view: view }
    }

    // The model's roles come with its first line: shared while empty, the
    // replica learns them from the reset that the first append becomes.
    function test_chatRoom() {
        var setup = createRoom()
        var alice = createMember(setup.server)
        compare(alice.replica.count, 0)

        var posted = false
        alice.client.callServer("post", "alice", "hello").then(function (count) {
            posted = count === 1
        })
        tryVerify(function () {
            return posted
        }, timeout, "the server took the line")
        tryCompare(alice.view, "count", 1, timeout)
        var roles = []
        for (var r = 0; r < alice.replica.roles.length; ++r)
            roles.push(alice.replica.roles[r])
        compare(roles.sort(), ["text", "who"])
        tryVerify(function () {
            return alice.view.itemAtIndex(0) !== null
        })
        compare(alice.view.itemAtIndex(0).text, "alice: hello")

        for (var i = 0; i < 1999; ++i)
            setup.room.lines.append({ who: "bob", text: "line " + i })
        tryCompare(alice.view, "count", 2000, timeout)

        var late = createMember(setup.server)
        compare(late.view.count, 2000)
        compare(late.replica.get(1999).text, "line 1998")
        late.view.positionViewAtEnd()
        tryVerify(function () {
            return late.view.itemAtIndex(1999) !== null
        })
        compare(late.view.itemAtIndex(1999).text, "bob: line 1998")

        setup.room.lines.setProperty(0, "text", "edited")
        setup.room.lines.move(0, 5, 1)
        setup.room.lines.remove(1, 2)
        tryCompare(alice.replica, "count", 1998, timeout)
        for (var member of [alice, late]) {
            tryVerify(function () {
                return member.replica.get(3).text === "edited"
            }, timeout, "the edited line moved")
            compare(member.replica.get(0).text, "line 0")
            compare(member.replica.get(1).text, "line 3")
        }
    }
}
