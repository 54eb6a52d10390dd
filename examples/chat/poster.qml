// SPDX-License-Identifier: BSD-3-Clause
// The demo's first member: says 2,000 lines and waits until its own view
// shows them all.
//
// Run: QT_QPA_PLATFORM=offscreen morvane-qml-host --port N poster.qml
ChatWindow {
    who: "alice"
    posts: 2000
    expect: 2000
}
