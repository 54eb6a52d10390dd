// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtTest 1.12
import Morvane 2.1
import MorvaneTestSupport 1.0

// The endpoint tests: the fixtures of ServiceTestCase, with endpoints made by
// createEndpoint() and cleaned up like its 2.0 peers.
ServiceTestCase {
    id: endpointCase

    Component {
        id: rawPeerComponent
        RawPeer {}
    }

    Component {
        id: endpointComponent
        MorvaneEndpoint {}
    }

    Component {
        id: endpoint22Component
        Endpoint22 {}
    }

    // An endpoint with the given properties; cleanup() checks and destroys it.
    function createEndpoint(properties) {
        var endpoint = endpointComponent.createObject(endpointCase, properties || {})
        verify(endpoint !== null, "endpoint created")
        peers = peers.concat([endpoint])
        return endpoint
    }

    // The same, as `import Morvane 2.2` sees it.
    function createEndpoint22(properties) {
        var endpoint = endpoint22Component.createObject(endpointCase, properties || {})
        verify(endpoint !== null, "2.2 endpoint created")
        peers = peers.concat([endpoint])
        return endpoint
    }

    function createRawPeer() {
        var raw = createTemporaryObject(rawPeerComponent, endpointCase)
        verify(raw !== null, "raw peer created")
        return raw
    }

    function startEndpoint(endpoint) {
        verify(endpoint.listen("127.0.0.1", 0), "listening on a port of the system's choice")
        verify(endpoint.port > 0, "the port really bound")
        return endpoint.port
    }

    // Connects and waits until both ends know of it.
    function connectEndpoint(client, server) {
        var before = server.clientCount
        client.connect("127.0.0.1", server.port)
        tryCompare(client, "connected", true, timeout)
        tryCompare(server, "clientCount", before + 1, timeout)
    }
}
