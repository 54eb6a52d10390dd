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
    // The same, with the frames in view: a large byte array that ends a frame
    // is read straight into the array that its decoded value holds. Stops at
    // the end of such an array, so that the frame is taken before the rest
    // is read.
    qint64 readFrom(QIODevice *device, qint64 size, const MvQtAbstractSignalSerializer &serializer);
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

    // An array that all buffers of one thread share: the storage of the
    // last large trailing array, taken again for the next once the
    // application has let go of its value, so that large frames do not each
    // cost fresh memory from the kernel.
    void setSpareArray(QByteArray *spare) { m_spare = spare; }

    // Bytes received and not yet consumed.
    int pendingSize() const { return m_bytes.size() - m_consumed + m_tailFilled; }
    bool isEmpty() const { return pendingSize() == 0; }

private:
    // From a read of this size on, a frame's head is read first, so that
    // its trailing array can go to storage of its own; smaller reads hold
    // no such array that is worth the second read.
    static constexpr int HeadFirstReadSize = 16 * 1024;
    static constexpr int HeadReadSize = 64;
    // A spare array beyond this size would pin too much memory for good.
    static constexpr int MaximumSpareCapacity = 4 * 1024 * 1024;

    // Never empty while a frame's array is under way; isNull() would be a call.
    bool hasTail() const { return !m_tail.isEmpty(); }
    void beginTail(const MvQtAbstractSignalSerializer &serializer);
    qint64 fillTail(QIODevice *device, qint64 size);
    QByteArray storageForTail(int size);
    void endTail();
    // Back to one array, for the callers that add bytes without the frames in view.
    void joinTail();

    // Storage up to this size stays for the next read once everything in it
    // has been consumed; a larger frame gives its memory back.
    static constexpr int KeptCapacity = 16 * 1024;

    QByteArray m_bytes;
    int m_consumed = 0;
    // The trailing array of the unfinished frame whose head ends m_bytes,
    // and how much of it has come.
    QByteArray m_tail;
    int m_tailFilled = 0;
    QByteArray *m_spare = nullptr;
};

#endif // MVQTFRAMEBUFFER_H
