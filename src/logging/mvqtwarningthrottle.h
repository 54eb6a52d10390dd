// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTWARNINGTHROTTLE_H
#define MVQTWARNINGTHROTTLE_H

#include <QtCore/QtGlobal>

// Keeps the warnings that a remote peer can cause at will from filling the
// log. Of each kind, at most linesPerWindow() lines are written within a
// window that opens with the first of them; the rest are only counted, and
// when the window is over one line says how many were left out. So a
// peer's first fault always shows, and a flood costs a few lines a second.
//
// One state for the whole process (for each copy of the core, strictly),
// guarded for use from any thread. The summary comes from a timer of the
// thread that first held a line back; where that thread runs no event loop
// it comes with the next line of its kind instead.
class MvQtWarningThrottle
{
public:
    enum Kind {
        TlsHandshakeFailed,
        ConnectionWithoutTls,
        InvalidData,
        ReceiveBufferLimit,
        FrameDeadline,
        SendBufferLimit,
        WebSocketRefused,
        WebSocketMessageRefused,
    };

    static constexpr int DefaultLinesPerWindow = 20;
    static constexpr int DefaultWindowMs = 1000;

    // Whether a line of this kind may be written now; the caller writes it.
    static bool admit(Kind kind);

    // Another rate for every kind (at least one line per window of at least
    // 1 ms). Writes the summaries still owed and opens every window afresh.
    static void setLimit(int linesPerWindow, int windowMs);
    static int linesPerWindow();
    static int windowMs();
};

#endif // MVQTWARNINGTHROTTLE_H
