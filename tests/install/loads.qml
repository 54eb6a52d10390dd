// SPDX-License-Identifier: BSD-3-Clause
// Imports the module, makes an element and listens once: the plugin loads
// and works from wherever the import path found it.
import QtQuick 2.12
import Morvane 2.0

Item {
    MorvaneQmlPlugin {
        id: service
    }
    Component.onCompleted: {
        console.log("loads: listening " + service.listen("127.0.0.1", 0))
        Qt.quit()
    }
}
