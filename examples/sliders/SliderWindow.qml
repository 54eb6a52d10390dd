// SPDX-License-Identifier: BSD-3-Clause
// The window both sides show: one slider and a status line. It only reports
// what the user does (moved) and shows what it is given (level); the
// networking lives in server.qml and client.qml.
import QtQuick 2.12
import QtQuick.Controls 2.12
import QtQuick.Window 2.12

Window {
    id: window

    // The value to show. Changes made while the user holds the handle are
    // left out, so that late echoes of the user's own moves do not pull the
    // handle back under the pointer.
    property real level: 50
    property alias status: statusLabel.text

    // The user moved the handle to value.
    signal userMoved(real value)

    width: 380
    height: 130
    visible: true

    onLevelChanged: showLevel()

    function showLevel() {
        if (!slider.pressed)
            slider.value = level
    }

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Slider {
            id: slider
            width: parent.width
            from: 0
            to: 100
            stepSize: 1
            snapMode: Slider.SnapAlways
            value: 50
            // moved() comes from user interaction only: setting value from
            // the network does not send anything.
            onMoved: window.userMoved(value)
            // A level that came in during the drag was not shown; the value
            // let go of is sent once more so that it is the one that stays.
            onPressedChanged: {
                if (!pressed && value !== window.level)
                    window.userMoved(value)
            }
        }

        Label {
            id: statusLabel
            width: parent.width
            elide: Text.ElideRight
            text: window.title
        }
    }
}
