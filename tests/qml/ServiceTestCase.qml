// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12

// Makes the service elements of each test and, after it, closes every client
// end and checks that nothing is left over: each server has seen all of its
// clients go, and no element is still in the client role. Bound functions
// report their calls through record().
TestCase {
    id: testCase

    readonly property int timeout: 3000
    property var peers: []
    // Every call that reached a bound function, in arrival order. Kept here,
    // not on the bound objects, where it would be bound as a property too.
    property var calls: []

    Component {
        id: peerComponent
        Peer {}
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    Component {
        id: markerSenderComponent
        QtObject {
            signal marker(var serial)
        }
    }

    Component {
        id: markerReceiverComponent
        QtObject {
            id: markerReceiver
            function marker(serial) {
                testCase.record(markerReceiver, "marker", [serial])
            }
        }
    }

    property int markerSerial: 0

    function record(receiver, name, args) {
        calls = calls.concat([{ receiver: receiver, name: name, args: args }])
    }

    function callsOf(receiver, name) {
        return calls.filter(function (call) {
            return call.receiver === receiver && call.name === name
        })
    }

    function waitForCalls(receiver, name, count) {
        tryVerify(function () {
            return callsOf(receiver, name).length >= count
        }, timeout, name + " reached " + count + " time(s)")
        compare(callsOf(receiver, name).length, count, name + " calls")
    }

    function spyOn(target, signalName) {
        return createTemporaryObject(spyComponent, testCase, { target: target, signalName: signalName })
    }

    function createPeer() {
        var peer = peerComponent.createObject(testCase)
        verify(peer !== null, "element created")
        peers = peers.concat([peer])
        return peer
    }

    // For a test that destroys an element itself: cleanup must not touch it.
    function destroyPeer(peer) {
        peers = peers.filter(function (known) {
            return known !== peer
        })
        peer.destroy()
    }

    // destroy() only schedules the deletion; the event loop carries it out.
    function destroyNow(object) {
        object.destroy()
        tryVerify(function () {
            return object.objectName === undefined
        }, timeout, "deleted")
    }

    // Sends a marker from one element to the other and waits until it has
    // been dispatched. One connection keeps its order, so by then `to` has
    // dispatched all that `from` sent it before: what has not happened yet
    // will not happen because of it.
    function flush(from, to) {
        var sender = createTemporaryObject(markerSenderComponent, testCase)
        var receiver = createTemporaryObject(markerReceiverComponent, testCase)
        verify(from.autoConnect(sender), "marker sender bound")
        verify(to.autoConnect(receiver), "marker receiver bound")
        var serial = ++markerSerial
        sender.marker(serial)
        tryVerify(function () {
            return callsOf(receiver, "marker").some(function (call) {
                return call.args[0] === serial
            })
        }, timeout, "marker " + serial + " arrived")
    }

    function startServer(peer) {
        var port = peer.listenOnFreePort()
        verify(port > 0, "listening on a free loopback port")
        return port
    }

    // Connects and waits until the server has counted the new client.
    function connectClient(client, server, port) {
        var before = server.clientCount
        client.connect("127.0.0.1", port)
        tryCompare(client, "serverConnected", true, timeout)
        tryCompare(server, "clientCount", before + 1, timeout)
    }

    function init() {
        peers = []
        calls = []
    }

    function cleanup() {
        testHost.stopRecording() // in case a test failed while recording
        var i
        for (i = 0; i < peers.length; ++i) {
            if (peers[i].isClient())
                peers[i].disconnectServer()
        }
        for (i = 0; i < peers.length; ++i) {
            tryCompare(peers[i], "clientCount", 0, timeout)
            verify(!peers[i].isClient(), "no server connection left")
        }
        for (i = 0; i < peers.length; ++i)
            peers[i].destroy()
        peers = []
    }
}
