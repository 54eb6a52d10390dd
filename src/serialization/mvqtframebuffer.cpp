// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtframebuffer.h"

#include <QtCore/QIODevice>

#include <limits>

void MvQtFrameBuffer::append(const QByteArray &bytes)
{
    m_bytes.append(bytes);
}

qint64 MvQtFrameBuffer::readFrom(QIODevice *device, qint64 size)
{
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

MvQtAbstractSignalSerializer::FrameStatus MvQtFrameBuffer::status(const MvQtAbstractSignalSerializer &serializer) const
{
    return serializer.frameStatus(m_bytes, m_consumed);
}

MvQtMessage MvQtFrameBuffer::takeFrame(const MvQtAbstractSignalSerializer &serializer)
{
    int offset = m_consumed;
    MvQtMessage message = serializer.deserializeAt(m_bytes, &offset);
    m_consumed = offset;
    return message;
}

MvQtDecodedFrame MvQtFrameBuffer::takeDecodedFrame(const MvQtAbstractSignalSerializer &serializer)
{
    int offset = m_consumed;
    MvQtDecodedFrame frame = serializer.decodeAt(m_bytes, &offset);
    m_consumed = offset;
    return frame;
}

void MvQtFrameBuffer::takeDecodedFrame(const MvQtAbstractSignalSerializer &serializer, MvQtDecodedFrame *frame)
{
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
}
