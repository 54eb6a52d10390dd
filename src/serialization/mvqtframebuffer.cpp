// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtframebuffer.h"

void MvQtFrameBuffer::append(const QByteArray &bytes)
{
    m_bytes.append(bytes);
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

void MvQtFrameBuffer::compact()
{
    if (m_consumed == 0)
        return;
    // Once everything is read the storage goes too: one large frame should
    // not pin its memory for the rest of the connection.
    if (m_consumed == m_bytes.size())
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
