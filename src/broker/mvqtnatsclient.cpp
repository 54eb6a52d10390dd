// SPDX-License-Identifier: BSD-3-Clause
#include "broker/mvqtnatsclient.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>

#include <cstring>

// Debug lines only when the logging rules ask for them.
Q_LOGGING_CATEGORY(lcMorvaneBroker, "morvane.broker", QtInfoMsg)

namespace {

const QByteArray crlf = QByteArrayLiteral("\r\n");
// Warnings about dropped publishes: at most one a second, with the count.
constexpr int WarningIntervalMs = 1000;

bool parseServer(const QString &text, QPair<QString, quint16> *server)
{
    const QUrl url(text.contains(QLatin1String("://")) ? text.trimmed() : QStringLiteral("nats://") + text.trimmed());
    if (!url.isValid() || url.host().isEmpty() || url.scheme() != QLatin1String("nats"))
        return false;
    *server = qMakePair(url.host(), quint16(url.port(4222)));
    return true;
}

} // namespace

MvQtNatsClient::MvQtNatsClient(QObject *parent)
    : QObject(parent)
{
    m_reconnectTimer.setSingleShot(true);
    m_reconnectTimer.setInterval(ReconnectDelayMs);
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this, &MvQtNatsClient::connectToNext);
    m_pingTimer.setInterval(PingIntervalMs);
    QObject::connect(&m_pingTimer, &QTimer::timeout, this, &MvQtNatsClient::sendPing);
}

MvQtNatsClient::~MvQtNatsClient()
{
    close();
}

bool MvQtNatsClient::setServers(const QStringList &urls)
{
    m_servers.clear();
    for (const QString &url : urls) {
        QPair<QString, quint16> server;
        if (parseServer(url, &server))
            m_servers.append(server);
        else
            qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient: not a NATS server address:" << url;
    }
    m_next = 0;
    return !m_servers.isEmpty();
}

QString MvQtNatsClient::currentServer() const
{
    if (!m_socket)
        return QString();
    return m_socket->peerName() + QLatin1Char(':') + QString::number(m_socket->peerPort());
}

void MvQtNatsClient::open()
{
    if (m_open || m_servers.isEmpty())
        return;
    m_open = true;
    connectToNext();
}

void MvQtNatsClient::close()
{
    m_open = false;
    m_reconnectTimer.stop();
    m_pingTimer.stop();
    if (m_socket) {
        QTcpSocket *socket = m_socket;
        m_socket = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    const bool was = m_connected;
    m_connected = false;
    if (was)
        Q_EMIT disconnected();
}

void MvQtNatsClient::connectToNext()
{
    if (!m_open)
        return;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
    }
    const QPair<QString, quint16> server = m_servers.at(m_next % m_servers.size());
    m_next = (m_next + 1) % m_servers.size();
    m_in.clear();
    m_inOffset = 0;
    m_infoSeen = false;
    m_pingsOut = 0;
    m_socket = new QTcpSocket(this);
    // Small publishes must not wait for the last one's acknowledgement.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(m_socket, &QTcpSocket::readyRead, this, &MvQtNatsClient::readSocket);
    QObject::connect(m_socket, &QTcpSocket::disconnected, this, &MvQtNatsClient::socketLost);
    QObject::connect(m_socket, &QAbstractSocket::errorOccurred, this, &MvQtNatsClient::socketLost);
    m_socket->connectToHost(server.first, server.second);
}

void MvQtNatsClient::socketLost()
{
    if (!m_open || m_reconnectTimer.isActive())
        return;
    m_pingTimer.stop();
    const bool was = m_connected;
    m_connected = false;
    m_reconnectTimer.start();
    if (was) {
        qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient: lost the NATS server; connecting to the next one";
        Q_EMIT disconnected();
    }
}

void MvQtNatsClient::handleInfo(const QByteArray &json)
{
    const QJsonObject info = QJsonDocument::fromJson(json).object();
    m_maxPayload = info.value(QLatin1String("max_payload")).toVariant().toLongLong();
    if (m_maxPayload <= 0)
        m_maxPayload = DefaultMaxPayload;
    // Nodes of the cluster that this one knows of: a later reconnection may
    // need them when every given address is gone.
    const QJsonArray urls = info.value(QLatin1String("connect_urls")).toArray();
    for (const QJsonValue &url : urls) {
        QPair<QString, quint16> server;
        if (parseServer(url.toString(), &server) && !m_servers.contains(server))
            m_servers.append(server);
    }
    if (m_infoSeen)
        return;
    m_infoSeen = true;
    QByteArray hello = QByteArrayLiteral("CONNECT {\"verbose\":false,\"pedantic\":false,\"lang\":\"qt\","
                                         "\"version\":\"1\",\"protocol\":1,\"echo\":true,\"name\":\"morvane\"}\r\n");
    for (auto it = m_subscriptions.constBegin(); it != m_subscriptions.constEnd(); ++it)
        hello += "SUB " + it.value() + ' ' + QByteArray::number(it.key()) + crlf;
    hello += "PING\r\n";
    m_socket->write(hello);
    m_socket->write(m_offline);
    m_offline.clear();
    m_connected = true;
    m_pingTimer.start();
    Q_EMIT connected();
}

void MvQtNatsClient::readSocket()
{
    m_in += m_socket->readAll();
    m_pingsOut = 0;
    QPointer<MvQtNatsClient> alive(this);
    QTcpSocket *socket = m_socket;
    while (alive && socket == m_socket && handleNext()) { }
    // Trimmed once per read, not per message: removing each message from
    // the front would copy the rest of the read every time.
    if (alive && socket == m_socket) {
        m_in.remove(0, m_inOffset);
        m_inOffset = 0;
    }
}

bool MvQtNatsClient::handleNext()
{
    const int start = m_inOffset;
    const int end = m_in.indexOf(crlf, start);
    if (end < 0)
        return false;
    const char *line = m_in.constData() + start;
    const int lineSize = end - start;
    if (lineSize >= 4 && std::memcmp(line, "MSG ", 4) == 0) {
        // MSG <subject> <sid> [reply-to] <#bytes>
        const QList<QByteArray> parts = QByteArray::fromRawData(line + 4, lineSize - 4).split(' ');
        if (parts.size() < 3) {
            m_socket->abort();
            return false;
        }
        const int size = parts.last().toInt();
        if (m_in.size() < end + 2 + size + 2)
            return false;
        const QByteArray payload = m_in.mid(end + 2, size);
        const QByteArray subject = parts.at(0);
        const int sid = parts.at(1).toInt();
        m_inOffset = end + 2 + size + 2;
        qCDebug(lcMorvaneBroker) << "MvQtNatsClient: received" << subject << size << "bytes";
        Q_EMIT received(sid, subject, payload);
        return true;
    }
    const QByteArray text(line, lineSize);
    m_inOffset = end + 2;
    if (text == "PING")
        m_socket->write(QByteArrayLiteral("PONG\r\n"));
    else if (text == "PONG")
        ++m_pongs;
    else if (text.startsWith("INFO "))
        handleInfo(text.mid(5));
    else if (text.startsWith("-ERR"))
        qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient: the NATS server says:" << QString::fromUtf8(text);
    return true;
}

void MvQtNatsClient::sendPing()
{
    if (!m_socket || !m_connected)
        return;
    if (++m_pingsOut > 2) {
        qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient: the NATS server does not answer pings";
        m_socket->abort();
        return;
    }
    m_socket->write(QByteArrayLiteral("PING\r\n"));
}

bool MvQtNatsClient::flush(int timeoutMs)
{
    if (!m_socket || !m_connected)
        return false;
    // The server answers in order, so its PONG comes after it has handled
    // every publish before the PING.
    const quint64 awaited = m_pongs + 1;
    m_socket->write(QByteArrayLiteral("PING\r\n"));
    const QDeadlineTimer deadline(timeoutMs);
    QPointer<QTcpSocket> socket = m_socket;
    while (socket && socket == m_socket && m_pongs < awaited && !deadline.hasExpired()) {
        const int remaining = int(deadline.remainingTime());
        if (m_socket->bytesToWrite() > 0)
            m_socket->waitForBytesWritten(remaining);
        else
            m_socket->waitForReadyRead(remaining);
    }
    return m_pongs >= awaited;
}

int MvQtNatsClient::subscribe(const QByteArray &subject)
{
    const int sid = ++m_lastSid;
    m_subscriptions.insert(sid, subject);
    if (m_connected)
        m_socket->write("SUB " + subject + ' ' + QByteArray::number(sid) + crlf);
    return sid;
}

bool MvQtNatsClient::publish(const QByteArray &subject, const QByteArray &payload)
{
    if (payload.size() > m_maxPayload) {
        qCWarning(lcMorvaneBroker).noquote()
            << "MvQtNatsClient: not publishing" << payload.size() << "bytes on" << QString::fromUtf8(subject)
            << "over the NATS server's max_payload of" << m_maxPayload << "bytes";
        ++m_dropped;
        return false;
    }
    qCDebug(lcMorvaneBroker) << "MvQtNatsClient: publishing" << subject << payload.size() << "bytes"
                             << (m_connected ? "" : "(offline)");
    const QByteArray head = "PUB " + subject + ' ' + QByteArray::number(payload.size()) + crlf;
    if (!m_connected) {
        if (m_offline.size() + head.size() + payload.size() + 2 > DefaultOfflineLimit) {
            drop("while no NATS server is connected", payload.size());
            return false;
        }
        m_offline += head;
        m_offline += payload;
        m_offline += crlf;
        return true;
    }
    if (m_socket->bytesToWrite() + head.size() + payload.size() > m_sendLimit) {
        drop("the NATS server does not take them fast enough", payload.size());
        return false;
    }
    QByteArray message;
    message.reserve(head.size() + payload.size() + 2);
    message += head;
    message += payload;
    message += crlf;
    m_socket->write(message);
    return true;
}

void MvQtNatsClient::drop(const char *why, qsizetype bytes)
{
    Q_UNUSED(bytes)
    ++m_dropped;
    ++m_droppedSinceWarning;
    if (m_sinceWarning.isValid() && m_sinceWarning.elapsed() < WarningIntervalMs)
        return;
    qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient: dropped" << m_droppedSinceWarning << "publishes:" << why;
    m_droppedSinceWarning = 0;
    m_sinceWarning.start();
}
