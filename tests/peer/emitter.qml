// SPDX-License-Identifier: BSD-3-Clause
// A client element that sends one QML value on request: a message
// emitValue("<sample>") from the server makes it emit value(<the sample>)
// through a var parameter, as an application's signal would. The samples
// are named after the golden frames of tests/data/frames.
//
// Run: morvane-qml-host --port N emitter.qml   (QtQuick's value types need a
// QGuiApplication, so not --headless; QT_QPA_PLATFORM=offscreen will do)
import QtQml 2.12
import QtQuick 2.12
import Morvane 2.0

QtObject {
    id: root

    property QtObject api: QtObject {
        signal value(var v)
        signal values(var a, var b, var c)

        function emitValue(which) {
            if (which === "undefined")
                value(undefined)
            else if (which === "three")
                values(1, "two", 3.5)
            else
                value(root.samples()[which])
        }
    }

    // Declared with its type, so it holds a url rather than a string.
    property url link: "https://example.org/a%20b?q=1#top"

    function samples() {
        var bytes = new Uint8Array([0, 1, 254, 255])
        return {
            "int": 42,
            "int-negative": -7,
            "double": 1.5,
            "double-large": 3000000000,
            "bool": true,
            "string": "h\u00e9",
            "string-empty": "",
            "null": null,
            "list": [1, "a"],
            "object": {"a": true, "k": 1},
            "nested": {"list": [[], {}], "n": null},
            "date": new Date(Date.UTC(2024, 0, 2, 3, 4, 5, 678)),
            "url": link,
            "color": Qt.rgba(1, 0.5, 0, 0.25),
            "point": Qt.point(1.5, -2),
            "size": Qt.size(640, 480),
            "rect": Qt.rect(10, 20, 300.5, 40),
            "vector2d": Qt.vector2d(1, 2),
            "vector3d": Qt.vector3d(1, 2.5, -3),
            "vector4d": Qt.vector4d(1, 2, 3, 4),
            "quaternion": Qt.quaternion(1, 0, 0.5, 0),
            "matrix4x4": Qt.matrix4x4(1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1),
            "bytearray": bytes.buffer
        }
    }

    property MorvaneQmlPlugin service: MorvaneQmlPlugin {
        onConnectedToServer: console.log("emitter: connected")
        onServerError: {
            console.log("emitter: cannot connect, socket error " + arguments[0])
            Qt.exit(1)
        }
        onDisconnectedFromServer: Qt.quit()
    }

    Component.onCompleted: {
        service.autoConnect(api)
        service.connect(address, port)
    }
}
