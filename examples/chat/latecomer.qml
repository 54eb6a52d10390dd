// SPDX-License-Identifier: BSD-3-Clause
// The demo's late joiner: comes after the 2,000 lines and must see them all.
//
// Run: QT_QPA_PLATFORM=offscreen morvane-qml-host --port N latecomer.qml
ChatWindow {
    who: "bob"
    expect: 2000
}
