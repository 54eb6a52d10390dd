// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.2

// Morvane 2.2 on the endpoint: read-only state, who a peer is, and the
// warnings that say what happened.
EndpointTestCase {
    id: peersCase
    name: "EndpointPeers"

    Component {
        id: boardComponent
        QtObject {
            property string colour: "white"
            property var calls: []
            function ring(who) {
                calls = calls.concat([who])
            }
        }
    }

    Component {
        id: setterComponent
        QtObject {
            signal colour(var value)
            signal ring(var who)
        }
    }

    function linesWith(lines, text) {
        return lines.filter(function (line) {
            return line.indexOf(text) >= 0
        })
    }

    function created(qml) {
        try {
            var object = Qt.createQmlObject(qml, peersCase)
            object.destroy()
            return true
        } catch (error) {
            return false
        }
    }

    // A 2.1 document sees the endpoint as it always did; 2.2 adds revision 2.
    function test_newMembersOnlyUnder22_data() {
        var members = [
            { member: "readOnly", body: "readOnly: true" },
            { member: "serverInfo", body: "onServerInfoChanged: {}" },
            { member: "readOnlyChanged", body: "onReadOnlyChanged: {}" },
            { member: "clientInfo", body: "readonly property bool sees: typeof clientInfo === 'function'", probe: true },
        ]
        var rows = []
        for (var i = 0; i < members.length; ++i) {
            rows.push({ tag: members[i].member + " under 2.1", version: "2.1", body: members[i].body,
                        probe: !!members[i].probe, seen: false })
            rows.push({ tag: members[i].member + " under 2.2", version: "2.2", body: members[i].body,
                        probe: !!members[i].probe, seen: true })
        }
        return rows
    }

    function test_newMembersOnlyUnder22(data) {
        var qml = "import Morvane " + data.version + "\nMorvaneEndpoint { " + data.body + " }"
        if (!data.probe) {
            compare(created(qml), data.seen)
            return
        }
        // A method is no declaration: the document asks for it.
        var endpoint = Qt.createQmlObject(qml, peersCase)
        compare(endpoint.sees, data.seen)
        endpoint.destroy()
    }

    // Peers call its functions and hear its changes, but never set its
    // properties; each refused name is told once.
    function test_readOnlyRefusesPropertySets() {
        var server = createEndpoint22({ readOnly: true })
        startEndpoint(server)
        var board = createTemporaryObject(boardComponent, peersCase)
        verify(server.autoConnect(board))
        var client = createEndpoint22()
        var setter = createTemporaryObject(setterComponent, peersCase)
        var mirror = createTemporaryObject(boardComponent, peersCase)
        verify(client.autoConnect(setter))
        connectEndpoint(client, server)

        testHost.startRecording()
        setter.colour("red")
        setter.colour("green")
        setter.ring("alice")
        tryCompare(board, "calls", ["alice"], timeout)
        var lines = testHost.stopRecording()
        compare(board.colour, "white")
        compare(linesWith(lines, 'MorvaneEndpoint: a peer tried to set the property "colour" of a read-only endpoint; it keeps its value (reported once per name)').length, 1)

        // Changes still go out to the clients.
        verify(client.autoConnect(mirror))
        board.colour = "blue"
        tryCompare(mirror, "colour", "blue", timeout)
        verify(client.connected)
    }

    function test_clientAndServerInfo() {
        var server = createEndpoint22()
        startEndpoint(server)
        var client = createEndpoint22()
        compare(client.serverInfo, {})
        var infoChanges = spyOn(client, "serverInfoChanged")
        var before = new Date()
        connectEndpoint(client, server)
        verify(infoChanges.count >= 1)

        var serverInfo = client.serverInfo
        compare(serverInfo.address, "127.0.0.1")
        compare(serverInfo.port, server.port)
        compare(serverInfo.secure, false)
        compare(serverInfo.subject, "")
        compare(serverInfo.fingerprint, "")
        verify(serverInfo.connectedAt >= new Date(before.getTime() - 1000) && serverInfo.connectedAt <= new Date())

        var info = server.clientInfo(server.clients[0])
        compare(info.address, "127.0.0.1")
        verify(info.port > 0 && info.port !== server.port)
        compare(info.secure, false)
        verify(info.connectedAt >= new Date(before.getTime() - 1000))

        ignoreWarning("MorvaneEndpoint::clientInfo: no client has the id 12345")
        compare(server.clientInfo(12345), {})
        client.disconnectServer()
        tryCompare(client, "serverInfo", {}, timeout)
    }

    // Under mutual TLS the server knows the client by its certificate, and
    // the client the server by its.
    function test_infoUnderMutualTlsNamesTheCertificate() {
        compare(tls.error, "", "openssl made the certificates")
        var server = createEndpoint22({
            secure: true, certificate: tls.pem("server"), privateKey: tls.key("server"),
            caCertificates: [tls.pem("ca")], requireClientCertificate: true
        })
        startEndpoint(server)
        var client = createEndpoint22({
            secure: true, certificate: tls.pem("client"), privateKey: tls.key("client"),
            caCertificates: [tls.pem("ca")]
        })
        connectEndpoint(client, server)
        var info = server.clientInfo(server.clients[0])
        compare(info.secure, true)
        compare(info.subject, "CN=morvane-client")
        compare(info.fingerprint, tls.fingerprint("client"))
        compare(client.serverInfo.secure, true)
        compare(client.serverInfo.fingerprint, tls.fingerprint("server"))
        client.disconnectServer()
    }

    // Settings that only TLS reads, without secure: the traffic would go
    // in clear text, which is said at listen() and connect().
    function test_tlsSettingsWithoutSecureWarn() {
        var endpoint = createEndpoint22({ certificate: tls.pem("server"), privateKey: tls.key("server") })
        ignoreWarning("MorvaneEndpoint::listen: certificate, privateKey are set, but secure is false: the connection is not encrypted")
        startEndpoint(endpoint)
        var client = createEndpoint22({ caCertificates: [tls.pem("ca")] })
        ignoreWarning("MorvaneEndpoint::connect: caCertificates is set, but secure is false: the connection is not encrypted")
        connectEndpoint(client, endpoint)
        client.disconnectServer()
    }

    // A drop is one warning: the dropped socket's own report of its end
    // does not come back as a second disconnection.
    function test_dropIsToldOnce() {
        var server = createEndpoint22()
        startEndpoint(server)
        var raw = createRawPeer()
        raw.connectTo(server.port)
        tryCompare(server, "clientCount", 1, timeout)
        testHost.startRecording()
        raw.sendBytes("05000000ffffffff01")
        tryCompare(server, "clientCount", 0, timeout)
        tryCompare(raw, "connected", false, timeout)
        wait(50)
        var lines = testHost.stopRecording()
        compare(linesWith(lines, "Invalid data received").length, 1)
        compare(linesWith(lines, "not in use"), [])
    }
}
