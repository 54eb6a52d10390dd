// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.1

// Binding on an endpoint: the objects property, order-free forwarding and the
// warnings where the 2.0 element stays silent.
EndpointTestCase {
    id: bindingCase
    name: "EndpointBinding"

    Component {
        id: serverWithObjects
        MorvaneEndpoint {
            objects: [api]
            property Item api: Item {
                id: api
                property int level: 0
                function ping(value) {
                    bindingCase.record(api, "ping", [value])
                }
                Item {
                    id: child
                    function childPing(value) {
                        bindingCase.record(child, "childPing", [value])
                    }
                }
            }
        }
    }

    Component {
        id: pingerComponent
        QtObject {
            signal ping(var value)
            signal childPing(var value)
            signal level(var value)
            signal ghost(var value)
        }
    }

    Component {
        id: levelComponent
        QtObject {
            property int level: 0
        }
    }

    Component {
        id: pingedComponent
        QtObject {
            id: pinged
            function ping(value) {
                bindingCase.record(pinged, "ping", [value])
            }
        }
    }

    function createPinger(client) {
        var pinger = createTemporaryObject(pingerComponent, bindingCase)
        verify(client.autoConnect(pinger))
        return pinger
    }

    function test_objectsBindsTheObjectNotItsChildren() {
        var server = serverWithObjects.createObject(bindingCase)
        peers = peers.concat([server])
        startEndpoint(server)
        var client = createEndpoint()
        connectEndpoint(client, server)
        var pinger = createPinger(client)

        ignoreWarning(/^MorvaneEndpoint: nothing is bound to the message name "childPing"/)
        pinger.childPing(1)
        pinger.ping(2)
        waitForCalls(server.api, "ping", 1)
        compare(calls.length, 1, "the child was not reached")
    }

    function test_bindingBeforeListenForwardsChanges() {
        var server = createEndpoint()
        var source = createTemporaryObject(levelComponent, bindingCase)
        var mirror = createTemporaryObject(levelComponent, bindingCase)
        verify(server.autoConnect(source))
        startEndpoint(server)
        var client = createEndpoint()
        verify(client.autoConnect(mirror))
        connectEndpoint(client, server)

        source.level = 5
        tryCompare(mirror, "level", 5, timeout)
    }

    function test_bindingTwiceWarnsAndBindsOnce() {
        var server = createEndpoint()
        startEndpoint(server)
        var target = createTemporaryObject(pingedComponent, bindingCase)
        verify(server.autoConnect(target))
        ignoreWarning(/^MorvaneEndpoint::autoConnect: .* is already bound; it is not bound again$/)
        verify(!server.autoConnect(target))

        var client = createEndpoint()
        connectEndpoint(client, server)
        createPinger(client).ping(1)
        flush(client, server)
        compare(callsOf(target, "ping").length, 1)
    }

    function test_listEntryWithoutChildrenWarns() {
        var server = createEndpoint()
        var lonely = createTemporaryObject(pingedComponent, bindingCase)
        var next = createTemporaryObject(pingedComponent, bindingCase)
        ignoreWarning(/^MorvaneEndpoint::autoConnect: list entry 0 .* has no children: it is bound, and binding stops there; 1 later entries are not bound/)
        verify(!server.autoConnect([lonely, next]))
    }

    function test_unboundNameIsReportedOnce() {
        var server = createEndpoint()
        startEndpoint(server)
        var client = createEndpoint()
        connectEndpoint(client, server)
        var pinger = createPinger(client)

        testHost.startRecording()
        pinger.ghost(1)
        pinger.ghost(2)
        flush(client, server)
        var lines = testHost.stopRecording().filter(function (line) {
            return line.indexOf("nothing is bound") >= 0
        })
        compare(lines, ["MorvaneEndpoint: nothing is bound to the message name \"ghost\" (reported once per name)"])
    }

    // A name that was bound and is no longer is reported when it next comes.
    function test_nameUnboundLaterIsReported() {
        var server = createEndpoint()
        startEndpoint(server)
        var pinged = createTemporaryObject(pingedComponent, bindingCase)
        verify(server.autoConnect(pinged))
        var client = createEndpoint()
        connectEndpoint(client, server)
        var pinger = createPinger(client)
        pinger.ping(1)
        waitForCalls(pinged, "ping", 1)

        destroyNow(pinged)
        testHost.startRecording()
        pinger.ping(2)
        flush(client, server)
        var lines = testHost.stopRecording().filter(function (line) {
            return line.indexOf("nothing is bound") >= 0
        })
        compare(lines, ["MorvaneEndpoint: nothing is bound to the message name \"ping\" (reported once per name)"])
    }

    function test_refusedValueWarns() {
        var server = createEndpoint()
        startEndpoint(server)
        var target = createTemporaryObject(levelComponent, bindingCase)
        verify(server.autoConnect(target))
        var client = createEndpoint()
        connectEndpoint(client, server)
        var pinger = createPinger(client)
        // Receives the value that the server sends back.
        var mirror = createTemporaryObject(levelComponent, bindingCase)
        verify(client.autoConnect(mirror))

        ignoreWarning(/^MorvaneEndpoint: property "level" of .* refused a value of type QString$/)
        pinger.level("not a number")
        pinger.level(7)
        tryCompare(target, "level", 7, timeout)
        tryCompare(mirror, "level", 7, timeout)
    }

    function test_objectsSkipsNull() {
        ignoreWarning("MorvaneEndpoint::objects: skipping a null entry")
        var endpoint = createEndpoint()
        endpoint.objects = [null]
    }
}
