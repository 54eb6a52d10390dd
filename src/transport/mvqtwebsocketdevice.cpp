// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtwebsocketdevice.h"

#include "logging/mvqtlogging.h"
#include "logging/mvqtwarningthrottle.h"
#include "transport/mvqtpeerconnection.h"

#include <QtCore/QDebug>
#include <QtCore/QTimer>
#include <QtWebSockets/QWebSocket>

namespace {

// Once the reader has taken this much of the incoming bytes, what is left is
// moved to the front; below it a read costs no move.
constexpr int CompactAfter = 64 * 1024;

} // namespace

MvQtWebSocketDevice::MvQtWebSocketDevice(QWebSocket *socket, bool secure, QObject *parent)
    : QIODevice(parent)
    , m_socket(socket)
    , m_peerAddress(socket->peerAddress())
    , m_peerPort(socket->peerPort())
    , m_origin(socket->origin())
    , m_secure(secure)
{
    socket->setParent(this);
    // Unbuffered: the messages are the buffer, and the reader copies once.
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, this, &MvQtWebSocketDevice::binaryMessageReceived);
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, &MvQtWebSocketDevice::textMessageReceived);
    QObject::connect(socket, &QWebSocket::disconnected, this, &MvQtWebSocketDevice::socketDisconnected);
    QObject::connect(socket, &QWebSocket::bytesWritten, this, &QIODevice::bytesWritten);
}

MvQtWebSocketDevice::~MvQtWebSocketDevice()
{
    letSocketGo();
}

QString MvQtWebSocketDevice::describe() const
{
    return QStringLiteral("WebSocket peer at ") + mvqtHostAndPort(m_peerAddress, m_peerPort);
}

void MvQtWebSocketDevice::setMaximumMessageSize(qint64 bytes)
{
    m_maximumMessageSize = bytes;
    if (!m_socket)
        return;
    m_socket->setMaxAllowedIncomingMessageSize(quint64(bytes));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(bytes));
}

void MvQtWebSocketDevice::refuse(int code, const QString &reason)
{
    if (!m_socket || m_closing)
        return;
    m_closing = true;
    m_socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

qint64 MvQtWebSocketDevice::bytesAvailable() const
{
    return m_incoming.size() - m_readPosition + QIODevice::bytesAvailable();
}

qint64 MvQtWebSocketDevice::bytesToWrite() const
{
    return m_socket ? m_socket->bytesToWrite() : 0;
}

void MvQtWebSocketDevice::close()
{
    if (!isOpen())
        return;
    // A socket that is gone has nobody to send a close frame to.
    if (!m_lost)
        refuse(QWebSocketProtocol::CloseCodeNormal, QString());
    m_incoming.clear();
    m_readPosition = 0;
    QIODevice::close();
}

qint64 MvQtWebSocketDevice::readData(char *data, qint64 maxSize)
{
    const qint64 size = qMin<qint64>(maxSize, m_incoming.size() - m_readPosition);
    if (size <= 0)
        return m_lost ? -1 : 0;
    memcpy(data, m_incoming.constData() + m_readPosition, size_t(size));
    m_readPosition += int(size);
    if (m_readPosition == m_incoming.size()) {
        m_incoming.resize(0);
        m_readPosition = 0;
    } else if (m_readPosition >= CompactAfter) {
        m_incoming.remove(0, m_readPosition);
        m_readPosition = 0;
    }
    return size;
}

qint64 MvQtWebSocketDevice::writeData(const char *data, qint64 size)
{
    if (!m_socket || m_closing || m_lost)
        return -1;
    // The socket frames and copies the bytes at once; they need not outlive the call.
    const qint64 sent = m_socket->sendBinaryMessage(QByteArray::fromRawData(data, int(size)));
    // A write is a whole turn's batch already: it goes to the kernel now,
    // not one more turn of the event loop later.
    m_socket->flush();
    return sent == size ? size : -1;
}

void MvQtWebSocketDevice::binaryMessageReceived(const QByteArray &message)
{
    if (!isOpen() || m_closing)
        return;
    // A lone message is shared, not copied.
    if (m_incoming.isEmpty())
        m_incoming = message;
    else
        m_incoming.append(message);
    Q_EMIT readyRead();
}

void MvQtWebSocketDevice::textMessageReceived()
{
    if (m_closing)
        return;
    if (MvQtWarningThrottle::admit(MvQtWarningThrottle::WebSocketMessageRefused))
        qCWarning(lcMorvaneTransport).noquote()
            << "MvQtWebSocketDevice:" << describe()
            << "sent a text message; closing the connection with 1003 (frames travel in binary messages only)";
    refuse(QWebSocketProtocol::CloseCodeDatatypeNotSupported, QStringLiteral("binary messages only"));
}

void MvQtWebSocketDevice::socketDisconnected()
{
    if (m_lost)
        return;
    m_lost = true;
    if (!m_closing && m_socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData &&
        MvQtWarningThrottle::admit(MvQtWarningThrottle::WebSocketMessageRefused)) {
        qCWarning(lcMorvaneTransport).noquote()
            << "MvQtWebSocketDevice:" << describe() << "sent a message over the limit of" << m_maximumMessageSize
            << "bytes; closing the connection with 1009";
    }
    Q_EMIT readChannelFinished();
}

// A socket still in its closing handshake finishes it on its own, so that
// the peer receives what was written before the close.
void MvQtWebSocketDevice::letSocketGo()
{
    QWebSocket *socket = m_socket;
    m_socket = nullptr;
    if (!socket)
        return;
    QObject::disconnect(socket, nullptr, this, nullptr);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        delete socket;
        return;
    }
    // The device's owner keeps it meanwhile, and takes it along if it goes first.
    socket->setParent(parent());
    if (!m_closing && !m_lost)
        socket->close();
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(DrainTimeoutMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}
