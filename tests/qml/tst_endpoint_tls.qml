// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.1
import MorvaneTestSupport 1.0

// Both roles over TLS with the certificates that the test host made for the
// run (tls.pem(name), tls.key(name)), what a peer without the right
// certificate gets, the names a peer may send, and what objects exposes.
EndpointTestCase {
    id: tlsCase
    name: "EndpointTls"

    readonly property string handshakeWarning: "MvQtSslConnectionManager: TLS handshake with peer at 127.0.0.1:"

    Component {
        id: boardComponent
        QtObject {
            id: board
            property string colour: "white"
            property int counter: 0
            signal note(var value)
            function hello(who) {
                tlsCase.record(board, "hello", [who])
            }
        }
    }

    Component {
        id: senderComponent
        QtObject {
            id: sender
            property string colour: ""
            signal hello(var who)
            signal counter(var value)
            function note(value) {
                tlsCase.record(sender, "note", [value])
            }
        }
    }

    // One API object whose children a peer must not reach.
    Component {
        id: exposedComponent
        Item {
            property alias endpoint: endpoint
            property alias api: api
            property alias loader: loader
            property alias timer: timer
            Item {
                id: api
                property int counter: 0
                Loader {
                    id: loader
                }
                Timer {
                    id: timer
                    interval: 60000
                    running: true
                }
            }
            MorvaneEndpoint {
                id: endpoint
                objects: [api]
            }
        }
    }

    Component {
        id: probeComponent
        QtObject {
            signal source(var url)
            signal active(var on)
            signal running(var on)
            signal interval(var ms)
            signal stop()
            signal counter(var value)
        }
    }

    function initTestCase() {
        compare(tls.error, "", "openssl made the certificates")
    }

    function linesWith(lines, text) {
        return lines.filter(function (line) {
            return line.indexOf(text) >= 0
        })
    }

    function secureServer(properties) {
        var settings = { secure: true, certificate: tls.pem("server"), privateKey: tls.key("server") }
        for (var key in properties)
            settings[key] = properties[key]
        var server = createEndpoint(settings)
        startEndpoint(server)
        return server
    }

    function secureClient(properties) {
        var settings = { secure: true, caCertificates: [tls.pem("ca")] }
        for (var key in properties)
            settings[key] = properties[key]
        return createEndpoint(settings)
    }

    function test_securePairExchangesBothWays() {
        var server = secureServer()
        var board = createTemporaryObject(boardComponent, tlsCase)
        verify(server.autoConnect(board))
        var client = secureClient()
        var sender = createTemporaryObject(senderComponent, tlsCase)
        verify(client.autoConnect(sender))
        var established = spyOn(client, "connectedToServer")

        connectEndpoint(client, server)
        compare(established.count, 1, "the 2.0 signal, once")
        board.colour = "blue"
        tryCompare(sender, "colour", "blue", timeout)
        board.note(5)
        waitForCalls(sender, "note", 1)
        sender.hello("client")
        waitForCalls(board, "hello", 1)
        compare(callsOf(board, "hello")[0].args, ["client"])
    }

    // The connection is up but never encrypted: no connected, and the
    // endpoint's connect timeout covers the handshake too.
    function test_secureClientAgainstAPlainListener() {
        var raw = createRawPeer()
        var port = raw.listen()
        verify(port > 0)
        var client = secureClient({ connectTimeout: 300 })
        var established = spyOn(client, "connectedToServer")
        var errors = spyOn(client, "errorOccurred")

        client.connect("127.0.0.1", port)
        tryCompare(raw, "connections", 1, timeout)
        tryCompare(errors, "count", 1, timeout)
        compare(errors.signalArguments[0][0], MorvaneEndpoint.SocketTimeoutError)
        verify(!client.isClient(), "dropped")
        compare(established.count, 0)
        verify(!client.connected)
    }

    // The 2.0 framing reads a TLS greeting as the length of a frame far
    // over the receive limit: the plain server drops the peer at once.
    function test_secureClientAgainstAPlainServer() {
        var server = createEndpoint()
        startEndpoint(server)
        var serverErrors = spyOn(server, "errorOccurred")
        var client = secureClient({ connectTimeout: 2000 })
        var errors = spyOn(client, "errorOccurred")
        testHost.startRecording()
        client.connect("127.0.0.1", server.port)
        tryVerify(function () {
            return !client.isClient()
        }, timeout, "dropped")
        var lines = testHost.stopRecording()
        compare(linesWith(lines, "MorvanePlugin: Invalid data received; disconnecting").length, 1)
        compare(serverErrors.count, 1)
        compare(serverErrors.signalArguments[0][0], MorvaneEndpoint.UnknownSocketError)
        compare(errors.count, 1, "one error for one failure")
        var message = errors.signalArguments[0][1]
        verify(message.indexOf("TLS handshake with 127.0.0.1:" + server.port + " failed: ") === 0, message)
        verify(!client.connected)
        compare(server.clientCount, 0)

        var plain = createEndpoint()
        connectEndpoint(plain, server)
        flush(plain, server)
    }

    function test_plainClientNeverReachesASecureServer() {
        var server = secureServer()
        var board = createTemporaryObject(boardComponent, tlsCase)
        verify(server.autoConnect(board))
        var accepted = spyOn(server, "clientConnected")
        var serverErrors = spyOn(server, "errorOccurred")
        var plain = createEndpoint()
        var sender = createTemporaryObject(senderComponent, tlsCase)
        verify(plain.autoConnect(sender))

        ignoreWarning(new RegExp("^" + handshakeWarning.replace(/\./g, "\\.") + "\\d+ failed: "))
        var plainChanges = spyOn(plain, "connectedChanged")
        plain.connect("127.0.0.1", server.port)
        // The plain client's greeting may end the handshake before its own
        // message goes, so connected may be true for a moment only.
        tryVerify(function () {
            return plainChanges.count >= 1
        }, timeout, "the plain client was connected")
        sender.hello("plain")
        tryCompare(serverErrors, "count", 1, timeout)
        verify(serverErrors.signalArguments[0][1].indexOf("TLS handshake with peer at 127.0.0.1:") === 0,
               serverErrors.signalArguments[0][1])
        tryCompare(plain, "connected", false, timeout)
        compare(accepted.count, 0, "never a client")
        compare(server.clientCount, 0)
        compare(callsOf(board, "hello").length, 0)

        // The server goes on serving.
        var client = secureClient()
        connectEndpoint(client, server)
        flush(client, server)
        compare(callsOf(board, "hello").length, 0)
    }

    function test_pinnedSelfSignedCertificate_data() {
        return [
            { tag: "pinned", pinned: "self", works: true },
            { tag: "another fingerprint", pinned: "server", works: false },
        ]
    }

    // Each end presents the self-signed certificate and pins a fingerprint,
    // with no CA at all.
    function test_pinnedSelfSignedCertificate(data) {
        var server = createEndpoint({
            secure: true, certificate: tls.pem("self"), privateKey: tls.key("self"),
            peerFingerprints: [tls.fingerprint("self")], requireClientCertificate: true
        })
        startEndpoint(server)
        var client = createEndpoint({
            secure: true, certificate: tls.pem("self"), privateKey: tls.key("self"),
            peerFingerprints: [tls.fingerprint(data.pinned)]
        })
        var errors = spyOn(client, "errorOccurred")

        if (data.works) {
            connectEndpoint(client, server)
            flush(client, server)
            flush(server, client)
            compare(errors.count, 0)
            return
        }
        testHost.startRecording() // what the server logs of the refusal
        client.connect("127.0.0.1", server.port)
        tryVerify(function () {
            return !client.isClient()
        }, timeout, "dropped")
        testHost.stopRecording()
        compare(errors.count, 1, "one error for one failure")
        compare(errors.signalArguments[0][0], MorvaneEndpoint.SslHandshakeFailedError)
        var message = errors.signalArguments[0][1]
        verify(message.indexOf("TLS handshake with 127.0.0.1:" + server.port + " failed: ") === 0, message)
        verify(message.indexOf("not pinned") > 0, message)
        verify(!client.connected)
        compare(server.clientCount, 0)
    }

    function test_mutualTlsRefusesAClientWithoutCertificate() {
        var server = secureServer({ caCertificates: [tls.pem("ca")], requireClientCertificate: true })
        var board = createTemporaryObject(boardComponent, tlsCase)
        verify(server.autoConnect(board))
        var accepted = spyOn(server, "clientConnected")
        var serverErrors = spyOn(server, "errorOccurred")

        // Under TLS 1.3 the client may believe itself connected before the
        // server has judged it: what it sends then must reach nothing.
        var anonymous = secureClient()
        var sender = createTemporaryObject(senderComponent, tlsCase)
        verify(anonymous.autoConnect(sender))
        anonymous.connectedChanged.connect(function () {
            if (anonymous.connected)
                sender.hello("anonymous")
        })
        var clientErrors = spyOn(anonymous, "errorOccurred")
        ignoreWarning(new RegExp("^" + handshakeWarning.replace(/\./g, "\\.") + "\\d+ failed: "))
        anonymous.connect("127.0.0.1", server.port)
        tryCompare(serverErrors, "count", 1, timeout)
        tryVerify(function () {
            return !anonymous.isClient()
        }, timeout, "the client is dropped too")
        compare(clientErrors.count, 1)
        compare(accepted.count, 0)
        compare(callsOf(board, "hello").length, 0)

        var known = secureClient({ certificate: tls.pem("client"), privateKey: tls.key("client") })
        connectEndpoint(known, server)
        flush(known, server)
        compare(callsOf(board, "hello").length, 0)
    }

    function test_unusableFilesRefuseToStart_data() {
        return [
            {
                tag: "missing key", role: "server", key: "nosuch.key", passphrase: "",
                warning: /^MorvaneEndpoint::listen: cannot listen securely: cannot read the private key ".*nosuch\.key": /
            },
            {
                tag: "encrypted key without passphrase", role: "server", key: "server-encrypted.key", passphrase: "",
                warning: /^MorvaneEndpoint::listen: cannot listen securely: the private key ".*" is encrypted and no passphrase was given$/
            },
            {
                tag: "wrong passphrase", role: "server", key: "server-encrypted.key", passphrase: "wrong horse",
                warning: /^MorvaneEndpoint::listen: cannot listen securely: cannot decrypt the private key ".*": wrong passphrase$/
            },
            {
                tag: "missing client key", role: "client", key: "nosuch.key", passphrase: "",
                warning: /^MorvaneEndpoint::connect: cannot connect securely: cannot read the private key ".*nosuch\.key": /
            },
        ]
    }

    function test_unusableFilesRefuseToStart(data) {
        var endpoint = createEndpoint({
            secure: true, certificate: tls.pem("server"), privateKey: tls.path(data.key),
            privateKeyPassphrase: data.passphrase, caCertificates: [tls.pem("ca")]
        })
        var errors = spyOn(endpoint, "errorOccurred")
        testHost.startRecording()
        if (data.role === "server")
            verify(!endpoint.listen("127.0.0.1", 0), "listen refused")
        else
            endpoint.connect("127.0.0.1", testHost.freePort())
        tryCompare(errors, "count", 1, timeout)
        var lines = testHost.stopRecording()
        compare(lines.length, 1, lines.join("\n"))
        verify(data.warning.test(lines[0]), lines[0])
        verify(lines[0].indexOf("horse") < 0, "no passphrase in the log")
        compare(errors.signalArguments[0][0], MorvaneEndpoint.SslInvalidUserDataError)
        verify(!endpoint.listening)
        verify(!endpoint.isClient())
    }

    function test_encryptedKeyWithItsPassphrase() {
        var server = secureServer({ privateKey: tls.path("server-encrypted.key"), privateKeyPassphrase: tls.passphrase })
        var client = secureClient()
        connectEndpoint(client, server)
    }

    // File names without a folder are the document's, as a url would be.
    function test_relativeFilesResolveAgainstTheDocument() {
        var endpoint = Qt.createQmlObject(
            'import Morvane 2.1; MorvaneEndpoint { secure: true; certificate: "server.pem"; privateKey: "server.key" }',
            tlsCase, "file://" + tls.folder + "/Document.qml")
        peers = peers.concat([endpoint])
        verify(endpoint.listen("127.0.0.1", 0), "files found beside the document")
        var client = secureClient()
        connectEndpoint(client, endpoint)
    }

    function test_secureClientReconnects() {
        var first = secureServer()
        var port = first.port
        var client = secureClient({ reconnectDelay: 20 })
        var mirror = createTemporaryObject(senderComponent, tlsCase)
        verify(client.autoConnect(mirror))
        connectEndpoint(client, first)

        testHost.startRecording()
        destroyPeer(first)
        tryCompare(client, "connected", false, timeout)
        var second = createEndpoint({
            secure: true, certificate: tls.pem("server"), privateKey: tls.key("server"), syncOnConnect: true
        })
        verify(second.listen("127.0.0.1", port), "the same port again")
        var board = createTemporaryObject(boardComponent, tlsCase, { colour: "green" })
        verify(second.autoConnect(board))
        tryCompare(client, "connected", true, 5000)
        tryCompare(mirror, "colour", "green", timeout)
        var lines = testHost.stopRecording()
        compare(linesWith(lines, "MorvaneEndpoint: no connection to").length, 1, "one warning per outage")
    }

    function test_allowedNamesDropTheUnlisted_data() {
        return [{ tag: "server role", receiver: "server" }, { tag: "client role", receiver: "client" }]
    }

    function test_allowedNamesDropTheUnlisted(data) {
        var server = createEndpoint(data.receiver === "server" ? { allowedNames: ["hello"] } : {})
        startEndpoint(server)
        var client = createEndpoint(data.receiver === "client" ? { allowedNames: ["hello"] } : {})
        var receiving = data.receiver === "server" ? server : client
        var sending = data.receiver === "server" ? client : server
        var board = createTemporaryObject(boardComponent, tlsCase)
        var sender = createTemporaryObject(senderComponent, tlsCase)
        verify(receiving.autoConnect(board))
        verify(sending.autoConnect(sender))
        connectEndpoint(client, server)

        testHost.startRecording()
        sender.counter(7)
        sender.counter(8)
        sender.hello("listed")
        waitForCalls(board, "hello", 1)
        var lines = testHost.stopRecording()
        compare(board.counter, 0, "a bound property, not listed")
        compare(lines, ['MorvaneEndpoint: dropping a message named "counter" which allowedNames does not list '
                        + '(reported once per name)'])
        // What the receiving end sends is not limited.
        board.note(3)
        waitForCalls(sender, "note", 1)
    }

    // An application that lists one API object exports that object alone:
    // its Loader and Timer are out of a peer's reach.
    function test_objectsExposeNoChildren() {
        var exposed = createTemporaryObject(exposedComponent, tlsCase)
        var server = exposed.endpoint
        peers = peers.concat([server])
        startEndpoint(server)
        var peer = createPeer()
        var probe = createTemporaryObject(probeComponent, tlsCase)
        verify(peer.autoConnect(probe))
        connectClient(peer, server, server.port)

        testHost.startRecording()
        probe.source("data:text/plain,x")
        probe.active(false)
        probe.running(false)
        probe.interval(1)
        probe.stop()
        probe.counter(4)
        tryCompare(exposed.api, "counter", 4, timeout)
        var lines = testHost.stopRecording()
        compare(exposed.loader.source.toString(), "")
        verify(exposed.loader.active)
        verify(exposed.timer.running, "the timer runs on")
        compare(exposed.timer.interval, 60000)
        var names = ["source", "active", "running", "interval", "stop"]
        for (var i = 0; i < names.length; ++i)
            compare(linesWith(lines, 'nothing is bound to the message name "' + names[i] + '"').length, 1, names[i])
    }
}
