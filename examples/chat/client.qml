// SPDX-License-Identifier: BSD-3-Clause
// A member of the chat room that only reads.
//
// Run: morvane-qml-host --port N client.qml
ChatWindow {
    who: "guest"
}
