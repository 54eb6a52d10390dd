// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtabstractsignalserializer.h"

// Supplies default behaviour on top of the functions that a concrete serializer must implement:
// writing ends in the serialize() that takes eight separate values, reading in decodeAt(). By
// default a frame is not split, so serializeSplit() returns it whole and leaves tail untouched.
MvQtAbstractSignalSerializer::~MvQtAbstractSignalSerializer() = default;

QByteArray MvQtAbstractSignalSerializer::serialize(const QByteArray &utf8Name, const QVariant *values) const
{
    return serialize(QString::fromUtf8(utf8Name), values[0], values[1], values[2], values[3], values[4], values[5],
                     values[6], values[7]);
}

bool MvQtAbstractSignalSerializer::isAccepted(const QByteArray &frame, const char *operation) const
{
    Q_UNUSED(operation)
    int offset = 0;
    const MvQtDecodedFrame decoded = decodeAt(frame, &offset);
    // Bytes left over after the frame refuse it as well.
    return decoded.kind == MvQtDecodedFrame::Message && offset == frame.size();
}

QByteArray MvQtAbstractSignalSerializer::serializeSplit(const QByteArray &utf8Name, const QVariant *values,
                                                        QByteArray *tail) const
{
    Q_UNUSED(tail)
    return serialize(utf8Name, values);
}

int MvQtAbstractSignalSerializer::splitHeadSize(const QByteArray &buffer, int offset) const
{
    Q_UNUSED(buffer)
    Q_UNUSED(offset)
    return 0;
}

MvQtDecodedFrame MvQtAbstractSignalSerializer::decodeSplitAt(const QByteArray &head, int *offset,
                                                             const QByteArray &tail) const
{
    // decodeAt() needs the frame in one piece, so the rest of head and tail are copied together.
    const QByteArray frame = head.mid(*offset) + tail;
    int at = 0;
    MvQtDecodedFrame decoded = decodeAt(frame, &at);
    *offset = head.size();
    // The caller's offset ends up at the end of head even when decoding failed.
    return decoded;
}
