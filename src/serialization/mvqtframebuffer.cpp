// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtframebuffer.h"

#include <QtCore/QIODevice>
#include <QtCore/QtEndian>

#include <cstring>
#include <limits>
#include <utility>

void MvQtFrameBuffer::append(const QByteArray &bytes)
{
    joinTail();
    m_bytes.append(bytes);
}

qint64 MvQtFrameBuffer::readFrom(QIODevice *device, qint64 size)
{
    joinTail();
    const int held = m_bytes.size();
    if (size <= 0 || size > std::numeric_limits<int>::max() - held)
        return size == 0 ? 0 : -1;
    // Reserved, so that resize(0) in compact() keeps the storage; doubled, so
    // that a frame that arrives in many reads is copied only a few times.
    const qint64 needed = held + size;
    if (needed > m_bytes.capacity())
        m_bytes.reserve(int(
            qMin<qint64>(qMax<qint64>(needed, 2 * qint64(m_bytes.capacity())), std::numeric_limits<int>::max() - 1)));
    m_bytes.resize(int(needed));
    const qint64 read = device->read(m_bytes.data() + held, size);
    m_bytes.resize(held + int(qMax<qint64>(read, 0)));
    return read;
}

qint64 MvQtFrameBuffer::readFrom(QIODevice *device, qint64 size, const MvQtAbstractSignalSerializer &serializer)
{
    qint64 read = 0;
    // At a frame's start, its head alone tells where its trailing array begins.
    if (!hasTail() && isEmpty() && size >= HeadFirstReadSize) {
        read = readFrom(device, HeadReadSize);
        if (read <= 0)
            return read;
    }
    if (!hasTail())
        beginTail(serializer);
    const qint64 rest = hasTail() ? fillTail(device, size - read) : readFrom(device, size - read);
    if (rest < 0)
        return -1;
    return read + rest;
}

// Whatever of the array has come already moves over; the head stays.
void MvQtFrameBuffer::beginTail(const MvQtAbstractSignalSerializer &serializer)
{
    if (m_consumed == m_bytes.size() ||
        serializer.frameStatus(m_bytes, m_consumed) != MvQtAbstractSignalSerializer::IncompleteFrame)
        return;
    const int headSize = serializer.splitHeadSize(m_bytes, m_consumed);
    if (headSize <= 0 || headSize > pendingSize())
        return;
    const qint64 frameSize = MvQtAbstractSignalSerializer::LengthPrefixSize +
        qint64(qFromLittleEndian<qint32>(m_bytes.constData() + m_consumed));
    if (m_consumed > 0) {
        m_bytes.remove(0, m_consumed);
        m_consumed = 0;
    }
    const int tailSize = int(frameSize - headSize);
    const int arrived = m_bytes.size() - headSize;
    Q_ASSERT(arrived >= 0 && arrived < tailSize);
    m_tail = storageForTail(tailSize);
    memcpy(m_tail.data(), m_bytes.constData() + headSize, size_t(arrived));
    m_tailFilled = arrived;
    m_bytes.resize(headSize);
}

// Only an array that nobody else holds any more is written into again, and
// only one of about the size needed, since the value keeps its capacity.
QByteArray MvQtFrameBuffer::storageForTail(int size)
{
    if (m_spare && !m_spare->isNull() && m_spare->isDetached() && m_spare->capacity() >= size &&
        m_spare->capacity() / 2 <= size) {
        QByteArray storage = std::exchange(*m_spare, QByteArray());
        storage.resize(size);
        return storage;
    }
    return QByteArray(size, Qt::Uninitialized);
}

qint64 MvQtFrameBuffer::fillTail(QIODevice *device, qint64 size)
{
    const qint64 wanted = qMin<qint64>(size, m_tail.size() - m_tailFilled);
    if (wanted <= 0)
        return 0;
    const qint64 read = device->read(m_tail.data() + m_tailFilled, wanted);
    if (read > 0)
        m_tailFilled += int(read);
    return read;
}

void MvQtFrameBuffer::joinTail()
{
    if (!hasTail())
        return;
    m_bytes.append(m_tail.constData(), m_tailFilled);
    endTail();
}

void MvQtFrameBuffer::endTail()
{
    m_tail = QByteArray();
    m_tailFilled = 0;
}

MvQtAbstractSignalSerializer::FrameStatus MvQtFrameBuffer::status(const MvQtAbstractSignalSerializer &serializer) const
{
    if (hasTail())
        return m_tailFilled == m_tail.size() ? MvQtAbstractSignalSerializer::CompleteFrame
                                             : MvQtAbstractSignalSerializer::IncompleteFrame;
    return serializer.frameStatus(m_bytes, m_consumed);
}

MvQtMessage MvQtFrameBuffer::takeFrame(const MvQtAbstractSignalSerializer &serializer)
{
    if (hasTail()) {
        const QByteArray frame = m_bytes.mid(m_consumed) + m_tail;
        int at = 0;
        MvQtMessage message = serializer.deserializeAt(frame, &at);
        m_consumed = m_bytes.size();
        endTail();
        return message;
    }
    int offset = m_consumed;
    MvQtMessage message = serializer.deserializeAt(m_bytes, &offset);
    m_consumed = offset;
    return message;
}

// One frame, named once, so that it is built where the caller keeps it:
// moving its eight values per message would cost more than the rest of
// this function.
MvQtDecodedFrame MvQtFrameBuffer::takeDecodedFrame(const MvQtAbstractSignalSerializer &serializer)
{
    int offset = m_consumed;
    const bool split = hasTail();
    MvQtDecodedFrame frame =
        split ? serializer.decodeSplitAt(m_bytes, &offset, m_tail) : serializer.decodeAt(m_bytes, &offset);
    m_consumed = offset;
    if (split) {
        if (m_spare && m_tail.capacity() <= MaximumSpareCapacity)
            *m_spare = m_tail;
        endTail();
    }
    return frame;
}

void MvQtFrameBuffer::takeDecodedFrame(const MvQtAbstractSignalSerializer &serializer, MvQtDecodedFrame *frame)
{
    // A frame with its array apart is rare and large: the kept frame gains
    // nothing there.
    if (hasTail()) {
        *frame = takeDecodedFrame(serializer);
        return;
    }
    int offset = m_consumed;
    serializer.decodeInto(m_bytes, &offset, frame);
    m_consumed = offset;
}

void MvQtFrameBuffer::compact()
{
    if (m_consumed == 0)
        return;
    // Once everything is read the storage goes too: one large frame should
    // not pin its memory for the rest of the connection.
    if (m_consumed == m_bytes.size() && m_bytes.capacity() <= KeptCapacity)
        m_bytes.resize(0);
    else if (m_consumed == m_bytes.size())
        m_bytes.clear();
    else
        m_bytes.remove(0, m_consumed);
    m_consumed = 0;
}

void MvQtFrameBuffer::clear()
{
    m_bytes.clear();
    m_consumed = 0;
    endTail();
}
