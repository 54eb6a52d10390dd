// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import MorvaneTestSupport 1.0

// The naming rules of automatic binding as seen from QML: what is sent, what
// is received, and which objects of a tree are bound.
ServiceTestCase {
    id: rules
    name: "AutoConnect"

    Component {
        id: senderComponent
        QtObject {
            signal valueChanged(var value)
            signal valuechanged(var value)
            signal changedValue(var value)
            signal done(var value)
        }
    }

    Component {
        id: receiverComponent
        QtObject {
            id: receiver
            function valueChanged(value) {
                rules.record(receiver, "valueChanged", [value])
            }
            function valuechanged(value) {
                rules.record(receiver, "valuechanged", [value])
            }
            function changedValue(value) {
                rules.record(receiver, "changedValue", [value])
            }
            function done(value) {
                rules.record(receiver, "done", [value])
            }
        }
    }

    Component {
        id: positionSourceComponent
        QtObject {
            property var position: 0
        }
    }

    Component {
        id: dialComponent
        Dial {}
    }

    Component {
        id: pingerComponent
        QtObject {
            signal ping(var value)
        }
    }

    Component {
        id: pingedComponent
        QtObject {
            id: pinged
            function ping(value) {
                rules.record(pinged, "ping", [value])
            }
        }
    }

    Component {
        id: treeComponent
        Item {
            id: root
            function ping(value) {
                rules.record(root, "ping", [value])
            }
            Item {
                id: child
                function ping(value) {
                    rules.record(child, "ping", [value])
                }
                Item {
                    id: grandchild
                    function ping(value) {
                        rules.record(grandchild, "ping", [value])
                    }
                }
            }
        }
    }

    // A server and a connected client; the server listens before anything is
    // bound.
    function startPair() {
        var server = createPeer()
        var client = createPeer()
        var port = startServer(server)
        connectClient(client, server, port)
        return { server: server, client: client }
    }

    // A client object whose ping() reaches the server's bound objects.
    function createPinger(pair) {
        var pinger = createTemporaryObject(pingerComponent, rules)
        verify(pair.client.autoConnect(pinger))
        return pinger
    }

    function test_signalsEndingInChangedAreNotSent() {
        var pair = startPair()
        var source = createTemporaryObject(senderComponent, rules)
        var target = createTemporaryObject(receiverComponent, rules)
        verify(pair.client.autoConnect(source))
        verify(pair.server.autoConnect(target))

        source.valueChanged(1)
        source.valuechanged(2)
        source.changedValue(3)
        source.done(4)
        // One stream: once the last has arrived, everything sent before has.
        waitForCalls(target, "done", 1)
        compare(calls.map(function (call) {
            return call.name
        }), ["valuechanged", "changedValue", "done"])
    }

    function test_propertyWithoutNotifyReceivesValues() {
        var pair = startPair()
        var source = createTemporaryObject(positionSourceComponent, rules)
        var dial = createTemporaryObject(dialComponent, rules)
        verify(pair.server.autoConnect(source))
        verify(pair.client.autoConnect(dial))

        source.position = 5
        tryVerify(function () {
            return dial.position === 5
        }, timeout, "position set on the dial")
    }

    function test_listStopsAtObjectWithoutChildren() {
        var pair = startPair()
        var pinger = createPinger(pair)
        var lonely = createTemporaryObject(pingedComponent, rules)
        var next = createTemporaryObject(pingedComponent, rules)

        verify(!pair.server.autoConnect([lonely, next]))
        pinger.ping(1)
        // The object without children is bound all the same; the walk stops
        // there, so the next one in the list is not.
        waitForCalls(lonely, "ping", 1)
        compare(callsOf(next, "ping").length, 0)
    }

    function test_emptyList() {
        var peer = createPeer()
        verify(peer.autoConnect([]))
    }

    function test_listBindsDescendants() {
        var pair = startPair()
        var pinger = createPinger(pair)
        var tree = createTemporaryObject(treeComponent, rules)
        var child = tree.children[0]
        var grandchild = child.children[0]

        verify(pair.server.autoConnect([tree]))
        pinger.ping(1)
        waitForCalls(grandchild, "ping", 1)
        compare(callsOf(tree, "ping").length, 1)
        compare(callsOf(child, "ping").length, 1)
    }

    function test_null() {
        var peer = createPeer()
        ignoreWarning("MorvanePlugin::autoConnect: cannot bind a null object")
        verify(!peer.autoConnect(null))
    }
}
