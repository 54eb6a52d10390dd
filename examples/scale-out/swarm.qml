// SPDX-License-Identifier: BSD-3-Clause
// Many clients of the scale-out example in one headless process, spread over
// the relays, each with its own connection (client.qml). At the end of its
// duration it prints what they received.
//
// Run: morvane-qml-host --headless --duration MS --address RELAYS --set clients=N [--set offset=K] swarm.qml
import QtQml 2.15

QtObject {
    id: swarm

    readonly property int count: parseInt(clients)
    readonly property int start: typeof offset !== "undefined" ? parseInt(offset) : 0
    property var members: []
    property double since: Date.now()
    // The moment every client first held its catch-up, and the changes
    // received until then: the rate is measured from there.
    property double allCaughtUpAt: 0
    property int receivedThen: 0

    function sum(what) {
        var total = 0;
        for (var i = 0; i < members.length; ++i)
            total += what(members[i]);
        return total;
    }
    function caughtUp() { return sum(function (c) { return c.caughtUp ? 1 : 0 }) }
    function received() { return sum(function (c) { return c.received }) }

    property Timer watch: Timer {
        interval: 100
        repeat: true
        running: true
        onTriggered: {
            if (swarm.allCaughtUpAt === 0 && swarm.caughtUp() === swarm.count) {
                swarm.allCaughtUpAt = Date.now();
                swarm.receivedThen = swarm.received();
                console.log("swarm: all " + swarm.count + " caught up in " + (swarm.allCaughtUpAt - swarm.since) + " ms");
            }
        }
    }

    property Connections end: Connections {
        target: host
        function onTimeUp() {
            var now = Date.now();
            var from = swarm.allCaughtUpAt > 0 ? swarm.allCaughtUpAt : swarm.since;
            var moved = swarm.sum(function (c) { return c.connections > 1 ? 1 : 0 });
            console.log("swarm: clients " + swarm.count + " caught-up " + swarm.caughtUp() + " moved " + moved
                        + " received " + (swarm.received() - swarm.receivedThen) + " in " + (now - from) + " ms");
        }
    }

    Component.onCompleted: {
        var component = Qt.createComponent("client.qml");
        if (component.status !== Component.Ready) {
            console.log("swarm: " + component.errorString());
            Qt.exit(1);
            return;
        }
        var list = [];
        for (var i = 0; i < count; ++i)
            list.push(component.createObject(swarm, { relays: address, first: start + i }));
        members = list;
    }
}
