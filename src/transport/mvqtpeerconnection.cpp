// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtpeerconnection.h"

#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqtwebsocketdevice.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QIODevice>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslSocket>

#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <utility>

namespace {

// A larger frame is written on its own: copying it into the batch, and the
// batch as it grows, costs more than the write it saves.
constexpr int BatchedFrameLimit = 256;
// A batch holds at most this much. Its storage goes with each hand-over, so
// thousands of peers pin nothing between turns.
constexpr int BatchCapacity = 64 * 1024;
constexpr int InitialBatchCapacity = 4000;

// A peer may wrap a value in a variant of type QVariant; a slot, and above all
// a JavaScript function, wants the value inside.
void unwrap(QVariant &value)
{
    // The type from the variant's data: every value of every message asks.
    for (int depth = 0; depth < 8 && value.data_ptr().type == QMetaType::QVariant; ++depth)
        value = qvariant_cast<QVariant>(value);
}

// A proxy's socket engine may wrap what it sends; only a socket that
// talks to its peer itself is written to past it.
bool isWithoutProxy(const QAbstractSocket *socket)
{
    const QNetworkProxy::ProxyType type = socket->proxy().type();
    return type == QNetworkProxy::NoProxy ||
        (type == QNetworkProxy::DefaultProxy && QNetworkProxy::applicationProxy().type() == QNetworkProxy::NoProxy);
}

} // namespace

bool mvqtIsEstablished(const QAbstractSocket *socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return false;
    const auto *secure = qobject_cast<const QSslSocket *>(socket);
    return !secure || secure->mode() == QSslSocket::UnencryptedMode || secure->isEncrypted();
}

QString mvqtHostAndPort(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

MvQtWriteBatch::MvQtWriteBatch(QObject *parent)
    : QObject(parent)
{ }

MvQtWriteBatch::~MvQtWriteBatch() = default;

void MvQtWriteBatch::queue(MvQtPeerConnection *connection)
{
    m_queued.append(connection);
    if (m_posted)
        return;
    m_posted = true;
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

void MvQtWriteBatch::flush()
{
    m_posted = false;
    // Writing to a device emits nothing, so no handler runs in between.
    const QVector<QPointer<MvQtPeerConnection>> queued = std::exchange(m_queued, {});
    for (const QPointer<MvQtPeerConnection> &connection : queued) {
        if (connection)
            connection->writeBatch();
    }
}

void MvQtWriteBatch::customEvent(QEvent *event)
{
    if (event->type() == QEvent::User)
        flush();
}

const QByteArray &MvQtPeerConnection::keepAliveFrame()
{
    static const QByteArray frame(4, '\0');
    return frame;
}

MvQtPeerConnection::MvQtPeerConnection(QIODevice *device, quint64 clientId, MvQtConnectionShared *shared,
                                       QObject *parent)
    : QObject(parent)
    , m_device(device)
    , m_socket(qobject_cast<QAbstractSocket *>(device))
    , m_clientId(clientId)
    , m_shared(shared)
    , m_deadline(new QTimer(this))
    // TLS adds its records' bytes to what waits after the write.
    , m_secureSocket(qobject_cast<QSslSocket *>(device))
    , m_heldIsBound(!m_secureSocket)
    , m_sendsDirectly(m_socket && m_heldIsBound && m_socket->socketType() == QAbstractSocket::TcpSocket)
{
    Q_ASSERT(device);
    if (shared)
        m_buffer.setSpareArray(&shared->spareArray);
    m_deadline->setSingleShot(true);
    QObject::connect(m_deadline, &QTimer::timeout, this, &MvQtPeerConnection::deadlinePassed);
    restartClocks();
}

MvQtPeerConnection::~MvQtPeerConnection()
{
    // The device may be gone already; a connection that is deleted while
    // open belongs to an element that is being destroyed.
    m_batch = QByteArray();
    m_batchSize = 0;
    close();
}

QString MvQtPeerConnection::displayName() const
{
    QString name = m_clientId ? QStringLiteral("client ") + QString::number(m_clientId) : QStringLiteral("server");
    if (const auto *webSocket = qobject_cast<const MvQtWebSocketDevice *>(m_device))
        return name + QStringLiteral(" at ") + mvqtHostAndPort(webSocket->peerAddress(), webSocket->peerPort());
    if (!m_socket || m_socket->peerAddress().isNull())
        return name;
    return name + QStringLiteral(" at ") + mvqtHostAndPort(m_socket->peerAddress(), m_socket->peerPort());
}

void MvQtPeerConnection::readAvailable()
{
    if (!m_open || !m_shared || !m_shared->sink)
        return;
    const qint64 available = m_device->bytesAvailable();
    if (available <= 0)
        return;
    m_hasReceived = true;
    if (m_shared->keepsClocks)
        m_sinceReceived.restart();
    const qint64 wouldHold = m_shared->held + available;
    if (wouldHold > m_shared->receiveLimit) {
        m_shared->sink->receiveLimitExceeded(this, false, wouldHold);
        return;
    }
    // Straight into the receive buffer, which keeps its storage between
    // reads, and a large trailing array into its own.
    const qint64 read = m_buffer.readFrom(m_device, available, *m_shared->serializer);
    account();
    if (read <= 0)
        return;
    runFrameLoop(available - read);
}

void MvQtPeerConnection::close()
{
    // Written before the close, the frames leave with a graceful disconnect
    // as they always did; an abort throws them away with the rest.
    if (m_open && m_device)
        writeBatch();
    m_open = false;
    m_buffer.clear();
    m_deadline->stop();
    account();
}

bool MvQtPeerConnection::write(const QByteArray &frame, const QByteArray &tail)
{
    if (!m_open || m_overSendLimit || !m_shared)
        return false;
    const qint64 size = qint64(frame.size()) + tail.size();
    // Without asking the device while the bound keeps clear of the limit.
    const qint64 held = m_heldIsBound ? m_deviceHeld : heldByDevice();
    if (held + m_batchSize + size > m_shared->sendLimit && overSendLimit(size))
        return false;
    if (m_shared->keepsClocks)
        m_sinceSent.restart();
    if (!m_shared->batch || size > BatchedFrameLimit) {
        writeBatch();
        if (tail.isEmpty())
            m_device->write(frame);
        else
            writeParts(frame, tail);
        m_deviceHeld = heldByDevice();
        return true;
    }
    // A full batch goes now, and the next starts empty.
    if (m_batchSize > 0 && m_batchSize + frame.size() > BatchCapacity)
        writeBatch();
    // The first frame of a turn is shared, not copied: a lone message costs
    // no allocation, and only a second one makes the batch its own array,
    // with room for a few dozen more before it has to grow.
    if (m_batchSize == 0) {
        m_batch = frame;
        m_batchSize = frame.size();
    } else {
        appendToBatch(frame);
    }
    if (!m_queued) {
        m_queued = true;
        m_shared->batch->queue(this);
    }
    return true;
}

// An owned batch is an array that is sized ahead and filled up to
// m_batchSize: a frame costs a copy, not a call that sizes the array anew.
void MvQtPeerConnection::appendToBatch(const QByteArray &frame)
{
    const int needed = m_batchSize + frame.size();
    if (!m_batchOwned) {
        QByteArray own(qMax(needed, InitialBatchCapacity), Qt::Uninitialized);
        memcpy(own.data(), m_batch.constData(), size_t(m_batchSize));
        m_batch.swap(own);
        m_batchOwned = true;
    } else if (needed > m_batch.size()) {
        m_batch.resize(qMax(needed, 2 * m_batch.size()));
    }
    memcpy(m_batch.data() + m_batchSize, frame.constData(), size_t(frame.size()));
    m_batchSize = needed;
}

// A large array goes from the sender's own storage: what the kernel takes
// at once skips the socket's buffer, as the writes of an unbuffered socket
// do, and only the rest is copied there. Each large frame would otherwise
// cost a fresh block of the socket's buffer, which the allocator takes from
// the kernel page by page and gives back once the frame has gone.
void MvQtPeerConnection::writeParts(const QByteArray &head, const QByteArray &tail)
{
    // A device that is not a socket may carry each write as a message of its
    // own, and a message holds whole frames.
    if (!m_socket) {
        m_device->write(head + tail);
        return;
    }
    const qint64 sent = sendNow(head, tail);
    if (sent < head.size())
        m_device->write(head.constData() + sent, head.size() - sent);
    const qint64 fromTail = qMax<qint64>(0, sent - head.size());
    m_device->write(tail.constData() + fromTail, tail.size() - fromTail);
}

// Only while nothing waits in the socket's buffer, or the bytes would
// overtake it.
bool MvQtPeerConnection::maySendNow()
{
    if (!m_sendsDirectly || m_socket->state() != QAbstractSocket::ConnectedState || m_socket->bytesToWrite() > 0)
        return false;
    if (!m_proxyKnown) {
        // A proxy's socket engine keeps a buffer of its own that the
        // descriptor would overtake, and the WebSocket client's socket
        // carries its bytes otherwise, with no descriptor.
        m_proxyKnown = true;
        m_sendsDirectly = m_socket->socketDescriptor() >= 0 && isWithoutProxy(m_socket);
    }
    return m_sendsDirectly;
}

// What the kernel takes at once, straight from the batch or the sender's
// array. The socket would copy the bytes into its buffer and enable its write
// notifier, to write them at the next turn and disable the notifier again:
// with glib's dispatcher each of those looks for the notifier among all of
// them, once per peer and turn, which makes a wide fan-out quadratic. What
// the kernel does not take goes the socket's way, and an error is left for
// the socket to meet and report at its next write.
qint64 MvQtPeerConnection::sendNow(const QByteArray &head, const QByteArray &tail)
{
    if (!maySendNow())
        return 0;
    iovec parts[2] = {{const_cast<char *>(head.constData()), size_t(head.size())},
                      {const_cast<char *>(tail.constData()), size_t(tail.size())}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = tail.isEmpty() ? 1 : 2;
    const ssize_t sent = ::sendmsg(int(m_socket->socketDescriptor()), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? qint64(sent) : 0;
}

void MvQtPeerConnection::writeBatch()
{
    m_queued = false;
    if (m_batchSize == 0)
        return;
    // A socket that the peer closed in this turn is no longer writable; what
    // was batched for it goes, as it would have in the socket's buffer.
    if (m_open && m_device->isWritable()) {
        // A shared first frame keeps its array; resizing it would copy it.
        if (m_batchOwned)
            m_batch.resize(m_batchSize);
        const qint64 sent = sendNow(m_batch);
        if (sent < m_batch.size())
            m_device->write(m_batch.constData() + sent, m_batch.size() - sent);
        m_deviceHeld = heldByDevice();
    }
    m_batch = QByteArray();
    m_batchSize = 0;
    m_batchOwned = false;
}

// A TLS socket counts only what it has not encrypted yet; what it has
// encrypted waits in its plain socket, and it encrypts a turn's bytes whether
// or not the kernel takes them.
qint64 MvQtPeerConnection::heldByDevice() const
{
    const qint64 unsent = m_device->bytesToWrite();
    return m_secureSocket ? unsent + m_secureSocket->encryptedBytesToWrite() : unsent;
}

// The exact check: everything is the device's, and what the kernel takes now
// does not wait here.
bool MvQtPeerConnection::overSendLimit(qint64 frameSize)
{
    writeBatch();
    qint64 wouldWait = heldByDevice() + frameSize;
    if (wouldWait > m_shared->sendLimit && m_socket) {
        m_socket->flush();
        wouldWait = heldByDevice() + frameSize;
    }
    m_deviceHeld = heldByDevice();
    if (wouldWait <= m_shared->sendLimit)
        return false;
    m_overSendLimit = true;
    m_shared->sink->sendLimitExceeded(this, wouldWait);
    return true;
}

void MvQtPeerConnection::restartClocks()
{
    m_sinceReceived.start();
    m_sinceSent.start();
}

void MvQtPeerConnection::setPeerKeepAlive(qint64 intervalMs)
{
    m_peerKeepAliveMs = qMax<qint64>(0, intervalMs);
    m_sendsKeepAlives = m_peerKeepAliveMs > 0;
}

void MvQtPeerConnection::keepAlive(qint64 intervalMs)
{
    if (!m_open || (m_socket && !mvqtIsEstablished(m_socket)))
        return;
    // Bytes that still wait are traffic too.
    if (m_sinceSent.elapsed() >= intervalMs && m_batchSize == 0 && m_device->bytesToWrite() == 0) {
        m_device->write(keepAliveFrame());
        m_deviceHeld = heldByDevice();
        m_sinceSent.restart();
    }
}

void MvQtPeerConnection::account()
{
    if (!m_shared)
        return;
    const qint64 holds = m_buffer.pendingSize();
    m_shared->held += holds - m_accounted;
    m_accounted = holds;
    Q_ASSERT(m_shared->held >= 0);
}

// Only a frame left unfinished at the end of a read runs the clock, so a peer
// whose reads end on frame boundaries costs no timer at all.
void MvQtPeerConnection::waitForRestOfFrame(bool frameBegunNow)
{
    if (m_buffer.isEmpty()) {
        if (m_deadline->isActive())
            m_deadline->stop();
        return;
    }
    if ((frameBegunNow || !m_deadline->isActive()) && m_shared->frameDeadlineMs > 0)
        m_deadline->start(m_shared->frameDeadlineMs);
}

// What the application wrote while it handled this read goes to the kernel
// now rather than at the next turn of the event loop. A peer that sent its
// request and then shut down its sending side still gets the answer: once Qt
// reads the end of the stream it closes the socket in both directions and
// throws away what it has not sent yet.
void MvQtPeerConnection::sendAnswers()
{
    writeBatch();
    if (m_socket && m_socket->bytesToWrite() > 0)
        m_socket->flush();
}

void MvQtPeerConnection::deadlinePassed()
{
    if (!m_open || m_buffer.isEmpty())
        return;
    // Last: the sink drops the peer, and this connection with it.
    m_shared->sink->receiveLimitExceeded(this, true, m_buffer.pendingSize());
}

// unread: what readAvailable() took into the budget and left in the device,
// read here as the frames need it.
void MvQtPeerConnection::runFrameLoop(qint64 unread)
{
    // The device is delivering the signal that led here, and must outlive it
    // whatever the sink does.
    MvQtDeliveryGuard guard(this, m_device);
    MvQtConnectionShared::Sink *const sink = m_shared->sink;
    const MvQtAbstractSignalSerializer &serializer = *m_shared->serializer;
    bool frameTaken = false;
    // One frame for the whole read; each message's values go after it.
    MvQtDecodedFrame frame;
    while (m_open) {
        switch (m_buffer.status(serializer)) {
        case MvQtAbstractSignalSerializer::IncompleteFrame:
            if (unread > 0) {
                // A nested read may have taken the rest already.
                const qint64 read = m_buffer.readFrom(m_device, unread, serializer);
                account();
                unread = read > 0 ? unread - read : 0;
                if (read > 0)
                    continue;
            }
            m_buffer.compact();
            account();
            waitForRestOfFrame(frameTaken);
            if (frameTaken)
                sendAnswers();
            return;
        case MvQtAbstractSignalSerializer::OversizedFrame:
            // Can never be accepted: waiting for it would only pin memory.
            sink->invalidDataReceived(this);
            return;
        case MvQtAbstractSignalSerializer::CompleteFrame:
            break;
        }

        m_buffer.takeDecodedFrame(serializer, &frame);
        frameTaken = true;
        switch (frame.kind) {
        case MvQtDecodedFrame::Nothing:
            m_sendsKeepAlives = true;
            continue;
        case MvQtDecodedFrame::InvalidData:
            // Bytes after the bad frame are not looked at.
            sink->invalidDataReceived(this);
            return;
        case MvQtDecodedFrame::Message:
            break;
        }
        // Only the values the frame carried; the others are invalid.
        const int carried = qMin(frame.valueCount, int(frame.values.size()));
        for (int i = 0; i < carried; ++i)
            unwrap(frame.values[size_t(i)]);
        sink->messageReceived(this, frame.name, frame.values);
        if (!guard.isAlive())
            return;
        frame.releaseValues();
    }
}
