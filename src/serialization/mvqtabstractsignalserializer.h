// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTABSTRACTSIGNALSERIALIZER_H
#define MVQTABSTRACTSIGNALSERIALIZER_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <array>

// A decoded message: the name and the values in order.
typedef QPair<QString, QList<QVariant>> MvQtMessage;

// The values of one message on their way from the decoder to dispatch:
// always eight, invalid after the last one that the frame carried.
typedef std::array<QVariant, 8> MvQtValues;

// What one frame holds, said outright rather than by the shape of a message.
struct MvQtDecodedFrame
{
    enum Kind {
        Message, // a name, and the first eight values
        Nothing, // an empty frame, or an empty name without values: skipped
        InvalidData // unreadable, or values under an empty name: the peer is dropped
    };
    Kind kind = Nothing;
    QString name;
    MvQtValues values;
    int valueCount = 0; // as the frame announced; values holds at most eight
};

// Writes messages into frames and cuts frames from received bytes. The element
// only knows this interface, so the wire format stays in one place.
//
// Besides check() and deserialize(), which take the frame off the front of the
// buffer, the interface can read a frame at an offset without touching the
// buffer: a reader that cuts a burst of frames then compacts the buffer once
// (see MvQtFrameBuffer) instead of copying the rest of it for every frame.
class MvQtAbstractSignalSerializer
{
public:
    // The largest frame body a receiver accepts, in bytes (16 MiB). A peer that
    // announces a longer body can never be served and is dropped, so one peer
    // pins at most this much memory (plus one read) in its receive buffer.
    static constexpr qint64 MaximumFrameSize = qint64(16) * 1024 * 1024;

    // How deep the values of a frame may nest containers (lists, maps, hashes,
    // string and byte array lists, variants holding a variant). A value nested
    // deeper makes the whole frame invalid data. QDataStream reads nesting by
    // recursion, so without a bound a small frame can overflow the stack; 64
    // is far beyond what any honest message needs.
    static constexpr int MaximumNestingDepth = 64;

    // Size of the little-endian length prefix in front of every body.
    static constexpr int LengthPrefixSize = 4;

    // The values a writer puts in one frame, and that dispatch passes on.
    static constexpr int MaximumArguments = 8;

    enum FrameStatus {
        IncompleteFrame, // more bytes are needed
        CompleteFrame, // a whole frame is there
        OversizedFrame // the announced length is negative or above MaximumFrameSize
    };

    virtual ~MvQtAbstractSignalSerializer();

    virtual QByteArray serialize(const QString &name, const QVariant &a0, const QVariant &a1, const QVariant &a2,
                                 const QVariant &a3, const QVariant &a4, const QVariant &a5, const QVariant &a6,
                                 const QVariant &a7) const = 0;
    // Removes the first frame from the front of buffer; check(buffer) must have
    // been true. Without a complete frame nothing is removed and the result is
    // the invalid message (an empty name and one invalid value).
    virtual MvQtMessage deserialize(QByteArray &buffer) const = 0;
    // True when buffer starts with a complete frame (of any length).
    virtual bool check(const QByteArray &buffer) const = 0;

    // What the bytes from offset on hold; an oversized frame is told as soon
    // as its length prefix is there. Unlike check(), which keeps its plain
    // contract of "the whole frame is there" for callers that cut frames with
    // deserialize(), this applies the receiver's limit: a frame above
    // MaximumFrameSize is never complete for a receiver, which drops the peer
    // as soon as the prefix announces it instead of buffering it.
    virtual FrameStatus frameStatus(const QByteArray &buffer, int offset) const = 0;
    // Decodes the frame at *offset, which must be CompleteFrame, and moves
    // *offset past it; the buffer is not changed. Without a complete frame
    // the result is InvalidData and *offset stays.
    virtual MvQtDecodedFrame decodeAt(const QByteArray &buffer, int *offset) const = 0;
    // Decodes the frame at *offset, which must be CompleteFrame, and moves
    // *offset past it. The buffer is not changed. Gives what deserialize() would
    // give for the same bytes, and likewise leaves *offset where it was when
    // no complete frame is there.
    virtual MvQtMessage deserializeAt(const QByteArray &buffer, int *offset) const = 0;
};

#endif // MVQTABSTRACTSIGNALSERIALIZER_H
