// SPDX-License-Identifier: BSD-3-Clause
// A client of the scale-out example, an ordinary 2.2 client: it knows several
// relays and, when its connection ends or cannot be made, moves to the next
// one of its list. Whichever relay it reaches greets it and hands it the
// last value of every watched property (its catch-up).
//
// Run alone: morvane-qml-host --headless --address 127.0.0.1:7755,127.0.0.1:7756 client.qml
// (swarm.qml creates many of them in one process.)
import QtQml 2.15
import Morvane 2.2

QtObject {
    id: client

    // "host:port,host:port,...", tried in turn starting at `first`.
    property string relays: address
    property int first: 0
    property int attempts: 0
    property int connections: 0
    property bool caughtUp: false
    // Property changes that arrived, catch-up included.
    property int received: 0
    property bool verbose: false

    property QtObject state: QtObject {
        id: state
        property string title: ""
        property int tick: -1
        onTickChanged: client.received++
        onTitleChanged: client.caughtUp = title !== ""
    }

    function connectNext() {
        var list = relays.split(",");
        var relay = list[(first + attempts) % list.length];
        attempts++;
        var colon = relay.lastIndexOf(":");
        service.connect(relay.substring(0, colon), parseInt(relay.substring(colon + 1)));
    }

    property Timer retry: Timer {
        interval: 200
        onTriggered: client.connectNext()
    }

    property MorvaneEndpoint service: MorvaneEndpoint {
        objects: [state]
        onConnectedChanged: {
            if (connected) {
                client.connections++;
                if (client.verbose)
                    console.log("client: connected to " + client.relays.split(",")[(client.first + client.attempts - 1)
                                                                                   % client.relays.split(",").length]);
                return;
            }
            // The next relay's catch-up must show, even with the same values.
            client.caughtUp = false;
            state.title = "";
            client.retry.start();
        }
        onErrorOccurred: if (!connected) client.retry.start()
    }

    Component.onCompleted: {
        verbose = typeof clients === "undefined";
        connectNext();
    }
}
