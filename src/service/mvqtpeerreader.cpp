// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtpeerreader.h"

#include "metaobject/mvqtdeliveryguard.h"

#include <QtCore/QIODevice>

namespace {

// A peer may wrap a value in a variant of type QVariant; a slot, and above all
// a JavaScript function, wants the value inside.
void unwrap(QVariant &value)
{
    for (int depth = 0; depth < 8 && value.userType() == QMetaType::QVariant; ++depth)
        value = qvariant_cast<QVariant>(value);
}

} // namespace

MvQtPeerReader::MvQtPeerReader(QIODevice *device, quint64 clientId, const MvQtAbstractSignalSerializer *serializer,
                               Sink *sink, QObject *parent)
    : QObject(parent)
    , m_device(device)
    , m_clientId(clientId)
    , m_serializer(serializer)
    , m_sink(sink)
{
    Q_ASSERT(device && serializer && sink);
}

MvQtPeerReader::~MvQtPeerReader() = default;

void MvQtPeerReader::readAvailable()
{
    if (!m_device)
        return;
    m_buffer.append(m_device->readAll());
    runFrameLoop();
}

void MvQtPeerReader::close()
{
    m_device = nullptr;
    m_buffer.clear();
}

void MvQtPeerReader::runFrameLoop()
{
    // The device is delivering the signal that led here, and must outlive it
    // whatever the sink does.
    MvQtDeliveryGuard guard(this, m_device);
    while (m_device) {
        switch (m_buffer.status(*m_serializer)) {
        case MvQtAbstractSignalSerializer::IncompleteFrame:
            m_buffer.compact();
            return;
        case MvQtAbstractSignalSerializer::OversizedFrame:
            // Can never be accepted: waiting for it would only pin memory.
            m_sink->invalidDataReceived(this);
            return;
        case MvQtAbstractSignalSerializer::CompleteFrame:
            break;
        }

        MvQtDecodedFrame frame = m_buffer.takeDecodedFrame(*m_serializer);
        switch (frame.kind) {
        case MvQtDecodedFrame::Nothing:
            continue;
        case MvQtDecodedFrame::InvalidData:
            // Bytes after the bad frame are not looked at.
            m_sink->invalidDataReceived(this);
            return;
        case MvQtDecodedFrame::Message:
            break;
        }
        for (QVariant &value : frame.values)
            unwrap(value);
        m_sink->messageReceived(this, frame.name, frame.values);
        if (!guard.isAlive())
            return;
    }
}
