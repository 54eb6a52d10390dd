// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTLIMITS_H
#define MVQTLIMITS_H

#include <QtCore/QtGlobal>

// What one element lets its peers cost it. A peer that breaks a limit is
// dropped with a warning that names it; the other peers go on as before.
// The 2.0 element always has the defaults; a subclass may change them.
struct MvQtLimits
{
    // Bytes that may wait in one peer's socket to be sent. A peer that reads
    // slower than the application writes costs at most this much before it
    // is dropped, however long it lags.
    static constexpr qint64 DefaultSendBufferLimit = qint64(64) << 20;
    // Bytes that all peers together may hold in receive buffers: unfinished
    // frames, and finished ones waiting their turn. A peer whose bytes would
    // push the total over it is dropped.
    static constexpr qint64 DefaultReceiveBufferLimit = qint64(256) << 20;
    // How long a peer may take to finish a frame that it started. A peer that
    // trickles its frames, or stalls in the middle of one, is dropped.
    static constexpr int DefaultFrameDeadlineMs = 30 * 1000;

    qint64 sendBufferLimit = DefaultSendBufferLimit;
    qint64 receiveBufferLimit = DefaultReceiveBufferLimit;
    int frameDeadlineMs = DefaultFrameDeadlineMs;
};

#endif // MVQTLIMITS_H
