// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtwebsocketclient.h"

#include "logging/mvqtlogging.h"

#include <QtCore/QDebug>
#include <QtNetwork/QSslConfiguration>
#include <QtWebSockets/QWebSocket>

MvQtWebSocketClient::MvQtWebSocketClient(QObject *parent)
    : QTcpSocket(parent)
    , m_socket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this))
{
    QObject::connect(m_socket, &QWebSocket::connected, this, &MvQtWebSocketClient::webSocketConnected);
    QObject::connect(m_socket, &QWebSocket::disconnected, this, &MvQtWebSocketClient::webSocketLost);
    QObject::connect(m_socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     &MvQtWebSocketClient::webSocketFailed);
    QObject::connect(m_socket, &QWebSocket::binaryMessageReceived, this, &MvQtWebSocketClient::binaryMessageReceived);
    QObject::connect(m_socket, &QWebSocket::textMessageReceived, this, &MvQtWebSocketClient::textMessageReceived);
    QObject::connect(m_socket, &QWebSocket::bytesWritten, this, &QIODevice::bytesWritten);
    // abort(), which is not virtual, ends in close() or only in this state.
    QObject::connect(this, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
        if (state == UnconnectedState && m_socket->state() != UnconnectedState)
            m_socket->abort();
    });
}

MvQtWebSocketClient::~MvQtWebSocketClient()
{
    // QAbstractSocket's destructor would disconnect a socket that it thinks
    // is connected, and report it to this part, which is gone by then.
    QObject::disconnect(this, nullptr, this, nullptr);
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    setSocketState(UnconnectedState);
    m_socket->abort();
}

bool MvQtWebSocketClient::isWebSocketUrl(const QString &address)
{
    return address.startsWith(QLatin1String("ws://"), Qt::CaseInsensitive) ||
        address.startsWith(QLatin1String("wss://"), Qt::CaseInsensitive);
}

void MvQtWebSocketClient::setSslConfiguration(const QSslConfiguration &configuration)
{
    m_socket->setSslConfiguration(configuration);
}

void MvQtWebSocketClient::setMaximumMessageSize(qint64 bytes)
{
    m_socket->setMaxAllowedIncomingMessageSize(quint64(bytes));
    m_socket->setMaxAllowedIncomingFrameSize(quint64(bytes));
}

bool MvQtWebSocketClient::isSecure() const
{
    return m_url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0;
}

QSslCertificate MvQtWebSocketClient::peerCertificate() const
{
    return isSecure() ? m_socket->sslConfiguration().peerCertificate() : QSslCertificate();
}

void MvQtWebSocketClient::openUrl(const QUrl &url)
{
    m_url = url;
    m_closing = false;
    m_failureReported = false;
    setPeerName(url.host());
    setSocketState(ConnectingState);
    m_socket->open(url);
}

void MvQtWebSocketClient::connectToHost(const QString &hostName, quint16 port, OpenMode mode,
                                        NetworkLayerProtocol protocol)
{
    Q_UNUSED(port)
    Q_UNUSED(mode)
    Q_UNUSED(protocol)
    openUrl(QUrl(hostName));
}

void MvQtWebSocketClient::disconnectFromHost()
{
    if (m_closing || state() == UnconnectedState)
        return;
    m_closing = true;
    setSocketState(ClosingState);
    m_socket->close();
}

void MvQtWebSocketClient::close()
{
    m_incoming.clear();
    m_readPosition = 0;
    // Closes the device, then disconnectFromHost(), which is this class's.
    QAbstractSocket::close();
}

qint64 MvQtWebSocketClient::bytesAvailable() const
{
    return m_incoming.size() - m_readPosition + QAbstractSocket::bytesAvailable();
}

qint64 MvQtWebSocketClient::bytesToWrite() const
{
    return m_socket->bytesToWrite();
}

// The element never blocks on its sockets; these only say they cannot.
bool MvQtWebSocketClient::waitForConnected(int msecs)
{
    Q_UNUSED(msecs)
    return state() == ConnectedState;
}

bool MvQtWebSocketClient::waitForReadyRead(int msecs)
{
    Q_UNUSED(msecs)
    return false;
}

bool MvQtWebSocketClient::waitForBytesWritten(int msecs)
{
    Q_UNUSED(msecs)
    return false;
}

bool MvQtWebSocketClient::waitForDisconnected(int msecs)
{
    Q_UNUSED(msecs)
    return state() == UnconnectedState;
}

qint64 MvQtWebSocketClient::readData(char *data, qint64 maxSize)
{
    const qint64 size = qMin<qint64>(maxSize, m_incoming.size() - m_readPosition);
    if (size <= 0)
        return state() == ConnectedState ? 0 : -1;
    memcpy(data, m_incoming.constData() + m_readPosition, size_t(size));
    m_readPosition += int(size);
    if (m_readPosition == m_incoming.size()) {
        m_incoming.resize(0);
        m_readPosition = 0;
    }
    return size;
}

qint64 MvQtWebSocketClient::writeData(const char *data, qint64 size)
{
    if (state() != ConnectedState || m_closing)
        return -1;
    // The socket frames and copies the bytes at once.
    const qint64 sent = m_socket->sendBinaryMessage(QByteArray::fromRawData(data, int(size)));
    // A write is a whole turn's batch already: it goes to the kernel now,
    // not one more turn of the event loop later.
    m_socket->flush();
    return sent == size ? size : -1;
}

void MvQtWebSocketClient::webSocketConnected()
{
    setPeerAddress(m_socket->peerAddress());
    setPeerPort(m_socket->peerPort());
    setLocalAddress(m_socket->localAddress());
    setLocalPort(m_socket->localPort());
    setOpenMode(ReadWrite | Unbuffered);
    setSocketState(ConnectedState);
    Q_EMIT connected();
}

void MvQtWebSocketClient::webSocketLost()
{
    const SocketState before = state();
    if (before == UnconnectedState)
        return;
    setSocketState(UnconnectedState);
    if (before == ConnectedState || before == ClosingState)
        Q_EMIT disconnected();
}

// Once per attempt, also when the loss came first (a refused connection).
void MvQtWebSocketClient::webSocketFailed(QAbstractSocket::SocketError error)
{
    if (m_failureReported)
        return;
    m_failureReported = true;
    setSocketError(error);
    setErrorString(m_socket->errorString());
    Q_EMIT errorOccurred(error);
}

void MvQtWebSocketClient::binaryMessageReceived(const QByteArray &message)
{
    if (state() != ConnectedState)
        return;
    if (m_incoming.isEmpty())
        m_incoming = message;
    else
        m_incoming.append(message);
    Q_EMIT readyRead();
}

void MvQtWebSocketClient::textMessageReceived()
{
    qCWarning(lcMorvaneTransport).noquote()
        << "MvQtWebSocketClient: the server at" << m_url.toString()
        << "sent a text message; closing the connection with 1003 (frames travel in binary messages only)";
    m_closing = true;
    m_socket->close(QWebSocketProtocol::CloseCodeDatatypeNotSupported, QStringLiteral("binary messages only"));
}
