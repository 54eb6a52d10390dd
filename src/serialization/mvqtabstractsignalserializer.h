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

    // Lets go of the values a message carried, so that the frame can take
    // the next one (see decodeInto()).
    void releaseValues()
    {
        const int carried = qMin(valueCount, int(values.size()));
        for (int i = 0; i < carried; ++i)
            values[size_t(i)].clear();
        valueCount = 0;
    }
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

    // How many values one frame may hold in all: every QVariant at any depth,
    // every map entry and every element of a string or byte array list. A
    // value costs the receiver far more than its bytes once it reaches QML,
    // where each becomes a JavaScript value, so the frame cap alone would let
    // a 16 MiB frame of 3.36 million five-byte values freeze the event loop
    // for seconds. Measured with bench/bench_qmlhandover (Qt 5.15.8, 2.45 GHz
    // EPYC), the longest event-loop turn for a frame at this limit handed to a
    // QML function: 20-36 ms for a list of ints, 24-44 ms for nested lists,
    // 35-61 ms for a list of empty maps; 1,000,000 ints took 232 ms.
    static constexpr int MaximumValues = 100000;

    // How many map entries (QVariantMap and QVariantHash, at any depth) one
    // frame may hold in all. QML turns every key into an engine-wide
    // identifier whose hash, h = 31 * h + c, collides freely: short keys fall
    // into a narrow band of values and keys built from "Aa" and "BB" all share
    // one, and inserting colliding keys takes time quadratic in their number
    // (2,000 colliding keys 53-64 ms, 3,000 125 ms, 5,000 339 ms, 10,000
    // 1.3 s; 10,000 three-character keys 311 ms, 100,000 keys "k0"... 171 ms).
    // At this limit: colliding keys 29-40 ms, and beside a list of empty maps
    // filling the value limit 65-71 ms.
    static constexpr int MaximumMapEntries = 1500;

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
    // The frame that serialize(QString::fromUtf8(utf8Name), values[0], ...,
    // values[7]) gives, for a sender that encodes its name once; values holds
    // MaximumArguments values.
    virtual QByteArray serialize(const QByteArray &utf8Name, const QVariant *values) const;
    // Whether a receiver that reads with this serializer takes frame, which
    // serialize() wrote, as the message it was written for. Every refusal is
    // warned about, the warning starting with operation. It reads the whole
    // frame again: meant for frames of values other than the common ones.
    virtual bool isAccepted(const QByteArray &frame, const char *operation) const;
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
    // The same into a frame that a reader keeps from message to message,
    // whose values are all invalid (as releaseValues() leaves them): what a
    // frame costs to make and destroy is then paid once per read.
    virtual void decodeInto(const QByteArray &buffer, int *offset, MvQtDecodedFrame *frame) const
    {
        *frame = decodeAt(buffer, offset);
    }
    // Decodes the frame at *offset, which must be CompleteFrame, and moves
    // *offset past it. The buffer is not changed. Gives what deserialize() would
    // give for the same bytes, and likewise leaves *offset where it was when
    // no complete frame is there.
    virtual MvQtMessage deserializeAt(const QByteArray &buffer, int *offset) const = 0;
};

#endif // MVQTABSTRACTSIGNALSERIALIZER_H
