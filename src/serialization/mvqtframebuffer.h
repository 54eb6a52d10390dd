// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTFRAMEBUFFER_H
#define MVQTFRAMEBUFFER_H

#include "serialization/mvqtabstractsignalserializer.h"

QT_BEGIN_NAMESPACE
class QIODevice;
QT_END_NAMESPACE

// The receive buffer of one connection. Frames are read at a moving offset and
// the consumed bytes are dropped in one go by compact(), so cutting a burst of
// n frames costs time linear in its bytes instead of n copies of the rest.
//
// The offset lives in the buffer, not in the caller's loop: code that a
// dispatched message runs may re-enter the reader for the same connection,
// and both loops then continue from the same place.
class MvQtFrameBuffer
{
public:
    void append(const QByteArray &bytes);
    // Appends up to size bytes read from device; the number read, or -1 on
    // an error of the device.
    qint64 readFrom(QIODevice *device, qint64 size);
    // Status of the next unread frame.
    MvQtAbstractSignalSerializer::FrameStatus status(const MvQtAbstractSignalSerializer &serializer) const;
    // Decodes the next frame, which must be complete, and marks it consumed.
    MvQtMessage takeFrame(const MvQtAbstractSignalSerializer &serializer);
    MvQtDecodedFrame takeDecodedFrame(const MvQtAbstractSignalSerializer &serializer);
    // The same into a frame that the caller keeps (see decodeInto()).
    void takeDecodedFrame(const MvQtAbstractSignalSerializer &serializer, MvQtDecodedFrame *frame);
    // Drops the consumed bytes.
    void compact();
    void clear();

    // Bytes received and not yet consumed.
    int pendingSize() const { return m_bytes.size() - m_consumed; }
    bool isEmpty() const { return pendingSize() == 0; }

private:
    // Storage up to this size stays for the next read once everything in it
    // has been consumed; a larger frame gives its memory back.
    static constexpr int KeptCapacity = 16 * 1024;

    QByteArray m_bytes;
    int m_consumed = 0;
};

#endif // MVQTFRAMEBUFFER_H
