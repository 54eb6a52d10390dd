// SPDX-License-Identifier: BSD-3-Clause
// The room's server for a page served from http://127.0.0.1:8000.
//
// Run: morvane-qml-host --headless --port 7755 server.qml
import QtQml 2.12

RoomServer {
    listenAddress: address
    listenPort: port
}
