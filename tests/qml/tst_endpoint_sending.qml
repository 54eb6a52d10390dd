// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.1

// What a sender holds back because every receiver would refuse it: the
// message is not sent, the sender says why once, and nobody is dropped.
EndpointTestCase {
    id: sendingCase
    name: "EndpointSending"

    Component {
        id: roomComponent
        QtObject {
            property var received: []
            function history(value) {
                received = received.concat(["history"])
            }
            function after() {
                received = received.concat(["after"])
            }
        }
    }

    Component {
        id: boardComponent
        QtObject {
            property string colour: "white"
            property QtObject shown: null
            property int counter: 0
        }
    }

    Component {
        id: thingComponent
        QtObject {}
    }

    Component {
        id: announcerComponent
        QtObject {
            signal history(var value)
            signal after()
        }
    }

    function chat(count) {
        var lines = []
        for (var i = 0; i < count; ++i)
            lines.push({ who: "u" + i, text: "line " + i })
        return lines
    }

    function strings(count) {
        var lines = []
        for (var i = 0; i < count; ++i)
            lines.push("l" + i)
        return lines
    }

    function linesWith(lines, text) {
        return lines.filter(function (line) {
            return line.indexOf(text) >= 0
        })
    }

    // At the receivers' limits exactly the message goes; one past them it
    // stays home. A QObject reference goes out as a type id without a value,
    // which no reader takes.
    function test_refusedAtTheSender_data() {
        return [
            { tag: "750 chat lines, 1500 map entries", value: chat(750), sent: true },
            { tag: "751 chat lines", value: chat(751), reason: "it holds more than 1500 map entries, the most a receiver takes" },
            { tag: "99,999 strings", value: strings(99999), sent: true },
            { tag: "100,001 strings", value: strings(100001), reason: "it holds more than 100000 values, the most a receiver takes" },
            { tag: "a QtObject", thing: true, reason: "it holds a value of type QObject*, which cannot be sent" },
            { tag: "a QtObject in a list", thing: true, inList: true, reason: "it holds a value of type QObject*, which cannot be sent" },
        ]
    }

    function test_refusedAtTheSender(data) {
        var server = createEndpoint()
        startEndpoint(server)
        var announcer = createTemporaryObject(announcerComponent, sendingCase)
        verify(server.autoConnect(announcer))
        var client = createEndpoint({ reconnectDelay: 20 })
        var room = createTemporaryObject(roomComponent, sendingCase)
        verify(client.autoConnect(room))
        connectEndpoint(client, server)
        var errors = spyOn(server, "errorOccurred")
        var clientErrors = spyOn(client, "errorOccurred")
        var value = data.value
        if (data.thing) {
            var thing = createTemporaryObject(thingComponent, sendingCase)
            value = data.inList ? [1, thing] : thing
        }

        testHost.startRecording()
        announcer.history(value)
        announcer.after()
        tryCompare(room, "received", data.sent ? ["history", "after"] : ["after"], timeout)
        var lines = testHost.stopRecording()
        if (data.sent) {
            compare(errors.count, 0)
        } else {
            compare(linesWith(lines, "MorvanePlugin::call").length, 1, "one warning")
            compare(linesWith(lines, 'MorvanePlugin::call: not sending "history": ' + data.reason).length, 1)
            tryCompare(errors, "count", 1, timeout)
            compare(errors.signalArguments[0][0], MorvaneEndpoint.OperationError)
            compare(errors.signalArguments[0][1], '"history" was not sent: ' + data.reason)
        }
        // Nobody was dropped, so nobody comes back.
        compare(clientErrors.count, 0)
        compare(server.clientCount, 1)
        verify(client.connected)
    }

    // Catch-up skips a property no receiver would take and sends the rest;
    // the client stays.
    function test_catchUpSkipsWhatWouldBeRefused() {
        var server = createEndpoint({ syncOnConnect: true })
        startEndpoint(server)
        var board = createTemporaryObject(boardComponent, sendingCase, { colour: "blue", counter: 7 })
        verify(server.autoConnect(board))
        var client = createEndpoint({ reconnectDelay: 20 })
        var mirror = createTemporaryObject(boardComponent, sendingCase)
        verify(client.autoConnect(mirror))
        var clientErrors = spyOn(client, "errorOccurred")
        ignoreWarning('MorvanePlugin::call: not sending "shown": it holds a value of type QObject*, which cannot be sent')
        connectEndpoint(client, server)
        tryCompare(mirror, "counter", 7, timeout)
        compare(mirror.colour, "blue")
        wait(100)
        compare(clientErrors.count, 0)
        verify(client.connected)
    }

    // A server that drops its client at once (here: invalid data first of
    // all) is a failure to connect: the waits go on doubling instead of
    // starting afresh after each short-lived connection.
    function test_connectionDroppedAtOnceBacksOff() {
        var broken = createRawPeer()
        var port = broken.listen()
        broken.sendOnAccept("05000000ffffffff01")
        var client = createEndpoint({ reconnectDelay: 40 })
        testHost.startRecording()
        client.connect("127.0.0.1", port)
        // 40, 80, 160, 320, 640 ms: five attempts after the first in 1.24 s
        // (jitter aside); starting afresh each time would make thirty.
        wait(1300)
        var lines = testHost.stopRecording()
        client.disconnectServer()
        verify(broken.connections >= 3, "it does try again: " + broken.connections)
        verify(broken.connections <= 7, "backing off: " + broken.connections + " connections")
        compare(linesWith(lines, "MorvaneEndpoint: no connection to").length, 1, "one outage")
    }
}
