// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtpeerreader.h"

#include "metaobject/mvqtdeliveryguard.h"
#include "service/mvqtlimits.h"

#include <QtCore/QIODevice>
#include <QtCore/QTimer>
#include <QtNetwork/QAbstractSocket>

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
                               MvQtReceiveBudget *budget, Sink *sink, QObject *parent)
    : QObject(parent)
    , m_device(device)
    , m_socket(qobject_cast<QAbstractSocket *>(device))
    , m_clientId(clientId)
    , m_serializer(serializer)
    , m_budget(budget)
    , m_sink(sink)
    , m_deadline(new QTimer(this))
{
    Q_ASSERT(device && serializer && budget && sink);
    m_deadline->setSingleShot(true);
    QObject::connect(m_deadline, &QTimer::timeout, this, &MvQtPeerReader::deadlinePassed);
}

MvQtPeerReader::~MvQtPeerReader()
{
    close();
}

void MvQtPeerReader::readAvailable()
{
    if (!m_device)
        return;
    const qint64 available = m_device->bytesAvailable();
    if (available <= 0)
        return;
    const qint64 wouldHold = m_budget->held + available;
    if (wouldHold > m_budget->limit) {
        m_sink->receiveLimitExceeded(this, ReceiveBufferLimit, wouldHold);
        return;
    }
    // Straight into the receive buffer, which keeps its storage between reads.
    if (m_buffer.readFrom(m_device, available) <= 0) {
        account();
        return;
    }
    account();
    runFrameLoop();
}

void MvQtPeerReader::close()
{
    m_device = nullptr;
    m_buffer.clear();
    m_deadline->stop();
    account();
}

void MvQtPeerReader::account()
{
    const qint64 holds = m_buffer.pendingSize();
    m_budget->held += holds - m_accounted;
    m_accounted = holds;
    Q_ASSERT(m_budget->held >= 0);
}

// Only a frame left unfinished at the end of a read runs the clock, so a peer
// whose reads end on frame boundaries costs no timer at all.
void MvQtPeerReader::waitForRestOfFrame(bool frameBegunNow)
{
    if (m_buffer.isEmpty()) {
        if (m_deadline->isActive())
            m_deadline->stop();
        return;
    }
    if ((frameBegunNow || !m_deadline->isActive()) && m_budget->frameDeadlineMs > 0)
        m_deadline->start(m_budget->frameDeadlineMs);
}

// What the application wrote while it handled this read goes to the kernel
// now rather than at the next turn of the event loop. A peer that sent its
// request and then shut down its sending side still gets the answer: once Qt
// reads the end of the stream it closes the socket in both directions and
// throws away what it has not sent yet.
void MvQtPeerReader::sendAnswers()
{
    if (m_socket && m_socket->bytesToWrite() > 0)
        m_socket->flush();
}

void MvQtPeerReader::deadlinePassed()
{
    if (!m_device || m_buffer.isEmpty())
        return;
    // Last: the sink drops the peer, and this reader with it.
    m_sink->receiveLimitExceeded(this, FrameDeadline, m_buffer.pendingSize());
}

void MvQtPeerReader::runFrameLoop()
{
    // The device is delivering the signal that led here, and must outlive it
    // whatever the sink does.
    MvQtDeliveryGuard guard(this, m_device);
    bool frameTaken = false;
    while (m_device) {
        switch (m_buffer.status(*m_serializer)) {
        case MvQtAbstractSignalSerializer::IncompleteFrame:
            m_buffer.compact();
            account();
            waitForRestOfFrame(frameTaken);
            if (frameTaken)
                sendAnswers();
            return;
        case MvQtAbstractSignalSerializer::OversizedFrame:
            // Can never be accepted: waiting for it would only pin memory.
            m_sink->invalidDataReceived(this);
            return;
        case MvQtAbstractSignalSerializer::CompleteFrame:
            break;
        }

        MvQtDecodedFrame frame = m_buffer.takeDecodedFrame(*m_serializer);
        frameTaken = true;
        switch (frame.kind) {
        case MvQtDecodedFrame::Nothing:
            m_sink->emptyFrameReceived(this);
            continue;
        case MvQtDecodedFrame::InvalidData:
            // Bytes after the bad frame are not looked at.
            m_sink->invalidDataReceived(this);
            return;
        case MvQtDecodedFrame::Message:
            break;
        }
        // Only the values the frame carried; the others are invalid.
        const int carried = qMin(frame.valueCount, int(frame.values.size()));
        for (int i = 0; i < carried; ++i)
            unwrap(frame.values[size_t(i)]);
        m_sink->messageReceived(this, frame.name, frame.values);
        if (!guard.isAlive())
            return;
    }
}
