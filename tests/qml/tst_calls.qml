// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.2
import MorvaneTestSupport 1.0

// Calls with results between endpoints, and every way a call is rejected,
// against real sockets.
EndpointTestCase {
    id: callsCase
    name: "Calls"

    property var settleHeld: null

    Component {
        id: callingEndpointComponent
        MorvaneEndpoint {}
    }

    Component {
        id: calculatorComponent
        QtObject {
            id: calculator
            property var endpoint: null
            function add(a, b) {
                return a + b
            }
            function join(a, b) {
                return a.concat(b)
            }
            function nothing() {
            }
            function fails(text) {
                throw new Error(text)
            }
            function failsPlainly() {
                throw "plain"
            }
            function caller() {
                return endpoint.currentClient
            }
            function doubledLater(x) {
                return Promise.resolve(x * 2)
            }
            function refusedLater() {
                return Promise.reject(new Error("later no"))
            }
            function never() {
                return new Promise(function () {})
            }
            // Kept on the test case: a property here would be bound and sent.
            function held() {
                return new Promise(function (resolve) {
                    callsCase.settleHeld = resolve
                })
            }
            function object() {
                return calculator
            }
            function huge() {
                var list = []
                for (var i = 0; i <= 100000; ++i)
                    list.push(i)
                return list
            }
        }
    }

    Component {
        id: echoComponent
        QtObject {
            id: echo
            property string tag
            function which() {
                callsCase.record(echo, "which", [])
                return tag
            }
        }
    }

    // A 2.2 endpoint; cleanup() checks and destroys it.
    function createCaller(properties) {
        var endpoint = callingEndpointComponent.createObject(callsCase, properties || {})
        verify(endpoint !== null, "endpoint created")
        peers = peers.concat([endpoint])
        return endpoint
    }

    // A server with a calculator bound, and a client connected to it.
    function createPair(serverProperties, clientProperties) {
        var server = createCaller(serverProperties)
        startEndpoint(server)
        var calculator = createTemporaryObject(calculatorComponent, callsCase, { endpoint: server })
        verify(server.autoConnect(calculator))
        var client = createCaller(clientProperties)
        connectEndpoint(client, server)
        return { server: server, client: client, calculator: calculator }
    }

    // What a promise settled with: { done, ok, value, error }.
    function watch(promise) {
        var outcome = { done: false }
        promise.then(function (value) {
            outcome.done = true
            outcome.ok = true
            outcome.value = value
        }, function (error) {
            outcome.done = true
            outcome.ok = false
            outcome.error = error
        })
        return outcome
    }

    function settled(outcome, within) {
        tryVerify(function () {
            return outcome.done
        }, within || timeout, "the call settled")
        return outcome
    }

    function fulfilled(promise) {
        var outcome = settled(watch(promise))
        verify(outcome.ok, outcome.ok ? "" : "rejected: " + outcome.error.code + " " + outcome.error.message)
        return outcome.value
    }

    function rejected(promise, within) {
        var outcome = settled(watch(promise), within)
        verify(!outcome.ok, "rejected")
        verify(outcome.error instanceof Error, "an Error")
        return outcome.error
    }

    function test_results_data() {
        return [
            { tag: "a sum", name: "add", args: [2, 3], result: 5 },
            { tag: "strings", name: "add", args: ["a", "b"], result: "ab" },
            { tag: "no result", name: "nothing", args: [], result: undefined },
            { tag: "a fulfilled promise", name: "doubledLater", args: [21], result: 42 },
        ]
    }

    function test_results(data) {
        var pair = createPair()
        var args = [data.name].concat(data.args)
        compare(fulfilled(pair.client.callServer.apply(pair.client, args)), data.result)
    }

    function test_objectsAndListsComeBack() {
        var pair = createPair()
        compare(fulfilled(pair.client.callServer("join", [1], [2, "x"])), [1, 2, "x"])
        compare(fulfilled(pair.client.callServer("add", "n", { a: 1 }.a)), "n1")
    }

    function test_serverCallsOneClient() {
        var pair = createPair()
        var calculator = createTemporaryObject(calculatorComponent, callsCase, { endpoint: pair.client })
        verify(pair.client.autoConnect(calculator))
        compare(fulfilled(pair.server.callTo(pair.server.clients[0], "add", 40, 2)), 42)
    }

    // The function runs with currentClient naming the caller.
    function test_currentClientIsTheCaller() {
        var pair = createPair()
        var other = createCaller()
        connectEndpoint(other, pair.server)
        var first = fulfilled(pair.client.callServer("caller"))
        var second = fulfilled(other.callServer("caller"))
        verify(first !== second, "two callers, two ids")
        compare(pair.server.clients.indexOf(first) >= 0 && pair.server.clients.indexOf(second) >= 0, true)
    }

    // Several functions bound under one name all run, in binding order; the
    // last one's return value is the result, as with a Qt signal that has one.
    function test_severalBoundFunctions() {
        var pair = createPair()
        var first = createTemporaryObject(echoComponent, callsCase, { tag: "first" })
        var second = createTemporaryObject(echoComponent, callsCase, { tag: "second" })
        verify(pair.server.autoConnect(first))
        verify(pair.server.autoConnect(second))
        compare(fulfilled(pair.client.callServer("which")), "second")
        compare(callsOf(first, "which").length, 1)
        compare(callsOf(second, "which").length, 1)
    }

    function test_rejectedByTheCallee_data() {
        return [
            { tag: "nothing bound", name: "missing", code: "unbound", message: "nothing callable is bound to \"missing\"" },
            { tag: "a property name", name: "endpoint", code: "unbound", message: "nothing callable is bound to \"endpoint\"" },
            { tag: "an Error thrown", name: "fails", args: ["broken"], code: "thrown", message: "broken" },
            { tag: "a plain value thrown", name: "failsPlainly", code: "thrown", message: "plain" },
            { tag: "a rejected promise", name: "refusedLater", code: "thrown", message: "later no" },
        ]
    }

    function test_rejectedByTheCallee(data) {
        var pair = createPair()
        testHost.startRecording()
        var error = rejected(pair.client.callServer.apply(pair.client, [data.name].concat(data.args || [])))
        compare(error.code, data.code)
        compare(error.message, data.message)
        // Protocol frames are not messages that nothing is bound to.
        compare(testHost.stopRecordingWarnings(), [])
        compare(fulfilled(pair.client.callServer("add", 1, 1)), 2, "the connection goes on")
    }

    function test_allowedNamesApplyToCalls() {
        var pair = createPair({ allowedNames: ["add"] })
        compare(fulfilled(pair.client.callServer("add", 1, 2)), 3)
        ignoreWarning("MorvaneEndpoint: dropping a message named \"caller\" which allowedNames does not list (reported once per name)")
        var error = rejected(pair.client.callServer("caller"))
        compare(error.code, "refused")
    }

    // A result that the caller would refuse is never sent: the caller would
    // drop the connection for it.
    function test_unsendableResult_data() {
        return [
            { tag: "an object", name: "object", warnings: [] },
            { tag: "over the value limit", name: "huge", warnings: [/frame holds more than 100000 values/] },
        ]
    }

    function test_unsendableResult(data) {
        var pair = createPair()
        for (var i = 0; i < data.warnings.length; ++i)
            ignoreWarning(data.warnings[i])
        ignoreWarning(new RegExp("MorvaneEndpoint: the result of \"" + data.name + "\" cannot be sent"))
        var error = rejected(pair.client.callServer(data.name))
        compare(error.code, "unsendable")
        verify(pair.client.connected)
        compare(pair.server.clientCount, 1)
        compare(fulfilled(pair.client.callServer("add", 2, 2)), 4)
    }

    // The greeting of a 2.2 endpoint that speaks calls, and an ordinary
    // message "abc" with the int 1, as a 2.0 or 2.1 element's first frame.
    readonly property string helloFrame: "31000000000000064068656c6c6f020000000200000000010000000800000000010000000a00630061006c006c0073000000010001"
    readonly property string messageFrame: "110000000000000361626301000000020000000001"

    function countOf(list, item) {
        return list.filter(function (known) {
            return known === item
        }).length
    }

    // A raw server that greets as an endpoint, and a client connected to it.
    function createRawCallee(clientProperties) {
        var raw = createRawPeer()
        var port = raw.listen()
        verify(port > 0)
        var client = createCaller(clientProperties)
        client.connect("127.0.0.1", port)
        tryCompare(client, "connected", true, timeout)
        tryVerify(function () {
            return raw.allNames.indexOf("@hello") >= 0
        }, timeout, "the client greeted first")
        compare(raw.allNames[0], "@hello")
        raw.sendBytes(helloFrame)
        return { raw: raw, client: client }
    }

    // On the timeout the callee is told to cancel, and the call is rejected.
    function test_timeoutCancels() {
        var pair = createRawCallee({ callTimeout: 200 })
        var outcome = watch(pair.client.callServer("slow", 1))
        tryVerify(function () {
            return pair.raw.allNames.indexOf("@call:slow") >= 0
        }, timeout, "the call went out")
        settled(outcome)
        verify(!outcome.ok)
        compare(outcome.error.code, "timeout")
        tryVerify(function () {
            return pair.raw.allNames.indexOf("@cancel") >= 0
        }, timeout, "cancel sent")
        compare(pair.raw.allNames.slice(-2), ["@call:slow", "@cancel"])
    }

    // A 2.2 callee that got the cancel of a call whose promise settles later
    // answers nothing more; the caller goes on.
    function test_timeoutWithAnEndpointCallee() {
        var pair = createPair({}, { callTimeout: 100 })
        var error = rejected(pair.client.callServer("never"))
        compare(error.code, "timeout")
        compare(error.message, "\"never\" did not answer within 100 ms")
        compare(fulfilled(pair.client.callServer("add", 1, 2)), 3)
    }

    // Each call keeps the timeout it was made with: a shorter one made later
    // ends first.
    function test_timeoutsOfTheirOwn() {
        var pair = createPair({}, { callTimeout: 400 })
        var longer = watch(pair.client.callServer("never"))
        pair.client.callTimeout = 100
        var shorter = settled(watch(pair.client.callServer("never")))
        compare(shorter.error.code, "timeout")
        verify(!longer.done, "the longer one waits on")
        settled(longer)
        compare(longer.error.message, "\"never\" did not answer within 400 ms")
    }

    // Lost at once, and not sent again over the next connection.
    function test_connectionLost() {
        var pair = createRawCallee({ reconnectDelay: 50 })
        var outcome = watch(pair.client.callServer("slow"))
        tryVerify(function () {
            return pair.raw.allNames.indexOf("@call:slow") >= 0
        }, timeout, "the call went out")
        pair.raw.abort()
        settled(outcome, 1000)
        verify(!outcome.ok)
        compare(outcome.error.code, "disconnected")

        tryCompare(pair.raw, "connections", 2, timeout)
        tryCompare(pair.client, "connected", true, timeout)
        tryVerify(function () {
            return countOf(pair.raw.allNames, "@hello") === 2
        }, timeout, "greeted again")
        pair.raw.sendBytes(helloFrame)
        pair.client.callServer("probe")
        tryVerify(function () {
            return pair.raw.allNames.indexOf("@call:probe") >= 0
        }, timeout, "a new call went out")
        compare(countOf(pair.raw.allNames, "@call:slow"), 1, "never resent")
    }

    // The caller goes away with calls under way: each promise still settles.
    function test_callerDestroyed() {
        var pair = createPair()
        var waiting = watch(pair.client.callServer("never"))
        var sent = fulfilled(pair.client.callServer("add", 1, 1))
        compare(sent, 2, "the first call went out before the second came back")
        destroyPeer(pair.client)
        settled(waiting)
        verify(!waiting.ok)
        compare(waiting.error.code, "disconnected")
        compare(waiting.error.message, "the endpoint was destroyed before \"never\" answered")
    }

    // A peer whose first frame is an ordinary message is a 2.0 or 2.1
    // element: a call is rejected as soon as that frame has come.
    function test_peerOfAnEarlierVersion() {
        var raw = createRawPeer()
        var port = raw.listen()
        var client = createCaller()
        client.connect("127.0.0.1", port)
        tryCompare(client, "connected", true, timeout)
        var outcome = watch(client.callServer("add", 1, 2))
        raw.sendBytes(messageFrame)
        ignoreWarning("MorvaneEndpoint: nothing is bound to the message name \"abc\" (reported once per name)")
        settled(outcome, 1000)
        verify(!outcome.ok)
        compare(outcome.error.code, "unsupported")
        verify(raw.allNames.indexOf("@call:add") < 0, "the peer never saw the call")
    }

    // A 2.0 element, in either role, greets no one and warns of nothing; a
    // call to it is rejected within the greeting time, long before the call
    // timeout.
    function test_elementOfMorvane20_data() {
        return [{ tag: "as server", elementServes: true }, { tag: "as client", elementServes: false }]
    }

    function test_elementOfMorvane20(data) {
        testHost.startRecording()
        var element = createPeer()
        var endpoint = createCaller()
        var promise
        if (data.elementServes) {
            var port = startServer(element)
            endpoint.connect("127.0.0.1", port)
            tryCompare(endpoint, "connected", true, timeout)
            tryCompare(element, "clientCount", 1, timeout)
            promise = endpoint.callServer("add", 1, 2)
        } else {
            startEndpoint(endpoint)
            element.connect("127.0.0.1", endpoint.port)
            tryCompare(element, "serverConnected", true, timeout)
            tryCompare(endpoint, "clientCount", 1, timeout)
            promise = endpoint.callTo(endpoint.clients[0], "add", 1, 2)
        }
        // Twice the greeting time of 2 s.
        var error = rejected(promise, 4000)
        compare(error.code, "unsupported")
        // Still connected, and messages get through both ways.
        flush(element, endpoint)
        flush(endpoint, element)
        compare(testHost.stopRecordingWarnings(), [])
    }

    // A cancelled call whose promise settles later is not answered.
    function test_cancelledCallIsNotAnswered() {
        var server = createCaller()
        startEndpoint(server)
        var calculator = createTemporaryObject(calculatorComponent, callsCase, { endpoint: server })
        verify(server.autoConnect(calculator))
        var raw = createRawPeer()
        raw.connectTo(server.port)
        tryCompare(server, "clientCount", 1, timeout)
        // add(1, 1) as call n, and its reply.
        var add = function (n) {
            return "29000000000000094063616c6c3a616464030000000200000000" + ("0" + n).slice(-2) +
                "000000020000000001000000020000000001"
        }
        var reply = function (n) {
            return "1d00000000000006407265706c79020000000200000000" + ("0" + n).slice(-2) + "000000020000000002"
        }
        var replies = function () {
            return raw.frames.filter(function (frame) {
                return frame.indexOf("1d00000000000006407265706c79") === 0
            })
        }
        settleHeld = null
        raw.sendBytes(helloFrame)
        raw.sendBytes("180000000000000a4063616c6c3a68656c6401000000020000000001") // @call:held [1]
        tryVerify(function () {
            return settleHeld !== null
        }, timeout, "held() runs")
        raw.sendBytes("15000000000000074063616e63656c01000000020000000001") // @cancel [1]
        // Once call 2 is answered, the cancel has been read.
        raw.sendBytes(add(2))
        tryVerify(function () {
            return replies().length === 1
        }, timeout, "call 2 answered")
        settleHeld(7)
        // Any answer to the cancelled call would come before these.
        raw.sendBytes(add(3))
        raw.sendBytes(add(4))
        tryVerify(function () {
            return replies().indexOf(reply(4)) >= 0
        }, timeout, "call 4 answered")
        compare(replies(), [reply(2), reply(3), reply(4)])
        raw.abort()
    }

    function test_tooManyInFlight() {
        var pair = createPair()
        var outcomes = []
        // One more than the 256 that may be under way on one connection.
        for (var i = 0; i < 257; ++i)
            outcomes.push(watch(pair.client.callServer("never")))
        var last = settled(outcomes[outcomes.length - 1], 1000)
        verify(!last.ok)
        compare(last.error.code, "busy")
        verify(!outcomes[0].done, "the others wait")
    }

    function test_notConnected() {
        var endpoint = createCaller()
        compare(rejected(endpoint.callServer("add", 1, 2)).code, "disconnected")
        compare(rejected(endpoint.callTo(12345, "add")).code, "disconnected")
        compare(rejected(endpoint.callTo("x", "add")).code, "invalid")
    }
}
