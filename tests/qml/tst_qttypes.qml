// SPDX-License-Identifier: BSD-3-Clause
import QtQuick 2.12
import QtQml.Models 2.12
import QtTest 1.12
import Morvane 2.1
import MorvaneTestSupport 1.0

// Objects of Qt's own types declare nothing of the application's, so binding
// them reaches nothing: a peer cannot point a Loader at its own QML, start a
// Timer or hide an Item. Both elements, every way of binding.
EndpointTestCase {
    id: qtTypes
    name: "QtOwnTypes"

    property int httpPort: 0

    Component { id: loaderComponent; Loader {} }
    Component { id: timerComponent; Timer { interval: 60000 } }
    Component { id: itemComponent; Item {} }
    Component { id: imageComponent; Image {} }
    Component { id: listModelComponent; ListModel {} }

    // What the application declares around a Qt object is still bound.
    Component {
        id: panelComponent
        Item {
            property int level: 0
            Loader {}
        }
    }
    Component {
        id: plainParentComponent
        Item {
            Item {
                property int level: 0
            }
        }
    }

    function initTestCase() {
        httpPort = testHost.startHttpRecorder()
        verify(httpPort > 0, "HTTP recorder listening")
    }

    function peerUrl() {
        return "http://127.0.0.1:" + httpPort + "/peer.qml"
    }

    // A client object whose one signal sends a message of that name.
    function messageSender(member) {
        return Qt.createQmlObject("import QtQml 2.12; QtObject { signal " + member + "(var value) }", qtTypes)
    }

    function untouched(row, object) {
        switch (row.type) {
        case "Loader":
            return object.status === Loader.Null && String(object.source) === ""
        case "Timer":
            return !object.running && object.interval === 60000
        case "Item":
            return object.width === 0 && object.opacity === 1
        case "Image":
            return String(object.source) === ""
        case "ListModel":
            return !object.dynamicRoles
        }
        return false
    }

    function typeRows() {
        return [
            { tag: "Loader source", type: "Loader", className: "QQuickLoader", component: loaderComponent,
              messages: [["source", peerUrl()], ["active", true]] },
            { tag: "Timer interval, running, start", type: "Timer", className: "QQmlTimer", component: timerComponent,
              messages: [["interval", 1], ["running", true], ["start", 0]] },
            { tag: "Item width, opacity", type: "Item", className: "QQuickItem", component: itemComponent,
              messages: [["width", 99], ["opacity", 0], ["_q_resourceObjectDeleted", 0]] },
            { tag: "Image source", type: "Image", className: "QQuickImage", component: imageComponent,
              messages: [["source", peerUrl()]] },
            { tag: "ListModel dynamicRoles", type: "ListModel", className: "QQmlListModel", component: listModelComponent,
              messages: [["dynamicRoles", true]] }
        ]
    }

    function test_plainTypeBindsNothing_data() {
        var rows = []
        var types = typeRows()
        var ways = ["2.0 autoConnect", "2.0 list", "2.1 autoConnect", "2.1 objects"]
        for (var i = 0; i < types.length; ++i) {
            for (var w = 0; w < ways.length; ++w) {
                var row = Object.assign({}, types[i])
                row.tag = types[i].tag + ", " + ways[w]
                row.way = ways[w]
                rows.push(row)
            }
        }
        return rows
    }

    function test_plainTypeBindsNothing(row) {
        var object = createTemporaryObject(row.component, qtTypes)
        verify(object !== null, row.type + " created")
        var warning = "MorvanePlugin::autoConnect: nothing is bound of an object of Qt's own type " + row.className
            + " (only members that the application declares are bound)"
        ignoreWarning(warning)
        var server
        var port
        if (row.way.indexOf("2.0") === 0) {
            server = createPeer()
            port = startServer(server)
            if (row.way === "2.0 list")
                verify(!server.autoConnect([object]), "the list is not wholly bound")
            else
                verify(!server.autoConnect(object), "nothing bound")
        } else {
            server = createEndpoint()
            port = startEndpoint(server)
            if (row.way === "2.1 objects")
                server.objects = [object]
            else
                verify(!server.autoConnect(object), "nothing bound")
        }
        var client = createEndpoint()
        client.connect("127.0.0.1", port)
        tryCompare(server, "clientCount", 1, timeout)
        for (var m = 0; m < row.messages.length; ++m) {
            var sender = messageSender(row.messages[m][0])
            verify(client.autoConnect(sender), "sender bound")
            sender[row.messages[m][0]](row.messages[m][1])
        }
        flush(client, server)
        wait(50) // what a Loader or Image would fetch starts from the event loop
        verify(untouched(row, object), row.type + " untouched")
        compare(testHost.httpConnections(), 0, "the host fetched nothing")
    }

    // A panel the application declares keeps its own members bound, while
    // the Loader inside it is passed over without a word.
    function test_listFormPassesOverQtChildren() {
        var panel = createTemporaryObject(panelComponent, qtTypes)
        var loader = panel.children[0]
        var server = createPeer()
        var port = startServer(server)
        verify(server.autoConnect([panel]), "the panel and its children bound")
        var client = createEndpoint()
        client.connect("127.0.0.1", port)
        tryCompare(server, "clientCount", 1, timeout)
        var level = messageSender("level")
        var source = messageSender("source")
        verify(client.autoConnect(level) && client.autoConnect(source), "senders bound")
        source.source(peerUrl())
        level.level(7)
        flush(client, server)
        compare(panel.level, 7, "the panel's own property set")
        compare(loader.status, Loader.Null, "the Loader loaded nothing")
        compare(testHost.httpConnections(), 0, "the host fetched nothing")
    }

    // A plain parent binds nothing itself, but what the application put in it
    // is bound; the list reports that it was not wholly bound.
    function test_listFormBindsInsidePlainParent() {
        var parentItem = createTemporaryObject(plainParentComponent, qtTypes)
        var child = parentItem.children[0]
        var server = createPeer()
        var port = startServer(server)
        ignoreWarning("MorvanePlugin::autoConnect: nothing is bound of an object of Qt's own type QQuickItem"
                      + " (only members that the application declares are bound)")
        verify(!server.autoConnect([parentItem]), "the plain parent is not bound")
        var client = createEndpoint()
        client.connect("127.0.0.1", port)
        tryCompare(server, "clientCount", 1, timeout)
        var level = messageSender("level")
        var width = messageSender("width")
        verify(client.autoConnect(level) && client.autoConnect(width), "senders bound")
        width.width(99)
        level.level(3)
        flush(client, server)
        compare(child.level, 3, "the child's own property set")
        compare(parentItem.width, 0, "the parent's Qt property untouched")
    }
}
