// SPDX-License-Identifier: BSD-3-Clause
#include "broker/mvqtnatsclient.h"

#include "logging/mvqtlogging.h"
#include "service/mvqtbackoff.h"
#include "transport/mvqtsslsocket.h"
#include "transport/mvqttlssettings.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <cstring>

// Debug lines only when the logging rules ask for them.
Q_LOGGING_CATEGORY(lcMorvaneBroker, "morvane.broker", QtInfoMsg)

namespace {

// Drives one NATS connection at a time as a state machine fed by socket signals and two timers.
// open() leads to connectToNext(), the server's INFO to handleInfo(), which starts TLS or goes
// straight to sendHello(), and the PONG that follows to helloAnswered(), after which publishes go
// directly to the socket. Failures and losses end in refuseConnection() or socketLost(); both
// start m_reconnectTimer, whose timeout calls connectToNext() for the following server.
// Subscriptions and offline publishes are kept apart from the socket, so they outlast it.
const QByteArray crlf = QByteArrayLiteral("\r\n");
// Warnings about dropped publishes: at most one a second, with the count.
constexpr int WarningIntervalMs = 1000;
// A credentials file holds a few short lines; anything larger is not one.
constexpr qint64 MaximumCredentialsFileSize = qint64(64) * 1024;

QString quoted(const QString &text)
{
    constexpr int MaximumQuoted = 100;
    return MvQtLogging::quoted(text, MaximumQuoted);
}

} // namespace

bool MvQtNatsClient::parseServer(const QString &text, Server *server)
{
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed.contains(QLatin1String("://")) ? trimmed : QStringLiteral("nats://") + trimmed);
    const bool tls = url.scheme() == QLatin1String("tls");
    if (!url.isValid() || url.host().isEmpty() || (!tls && url.scheme() != QLatin1String("nats")))
        return false;
    server->host = url.host();
    server->port = quint16(url.port(4222));
    server->tls = tls;
    server->credentials = Credentials();
    // NATS's convention: "user:password@", or a token alone as the user.
    if (url.userInfo().contains(QLatin1Char(':'))) {
        // Decoded, because a reserved character has to be percent-encoded in a URL: "p%40ss" is
        // sent to the server as "p@ss".
        server->credentials.user = url.userName(QUrl::FullyDecoded);
        server->credentials.password = url.password(QUrl::FullyDecoded);
    } else {
        server->credentials.token = url.userName(QUrl::FullyDecoded);
    }
    return true;
}

QString MvQtNatsClient::redacted(const QString &addresses)
{
    // Cut at the schemes rather than at commas: a password may hold a comma,
    // but whatever precedes the last "@" before the next scheme is hidden.
    QStringList pieces = addresses.split(QLatin1String("://"));
    for (QString &piece : pieces) {
        const int at = piece.lastIndexOf(QLatin1Char('@'));
        if (at >= 0)
            piece.replace(0, at, QStringLiteral("***"));
    }
    return pieces.join(QLatin1String("://"));
}

// Everything is parsed into a local copy and handed over only at the end, so *credentials is
// untouched when this returns false.
bool MvQtNatsClient::readCredentials(const QString &fileName, Credentials *credentials, QString *errorText)
{
    QFile file(fileName);
    if (fileName.isEmpty() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *errorText =
            QStringLiteral("cannot read the credentials file %1: %2").arg(quoted(fileName), file.errorString());
        return false;
    }
    if (file.size() > MaximumCredentialsFileSize) {
        *errorText = QStringLiteral("the credentials file %1 is larger than %2 bytes")
                         .arg(quoted(fileName))
                         .arg(MaximumCredentialsFileSize);
        return false;
    }
    // Only a warning: the file is still read and used.
    if (file.permissions() & QFileDevice::ReadOther) {
        qCWarning(lcMorvaneBroker).noquote()
            << "MvQtNatsClient: the credentials file" << quoted(fileName)
            << "can be read by every user of this machine; make it readable by its owner only (chmod 600)";
    }
    Credentials read;
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The first "=" separates key and value, so "password = a=b" gives "a=b". Without any "="
        // the index is -1 and left() returns the whole line; a bare "user" would then match a key,
        // which is why equals is tested as well as value.
        const int equals = line.indexOf(QLatin1Char('='));
        const QString key = line.left(equals).trimmed();
        QString *value = key == QLatin1String("user") ? &read.user
            : key == QLatin1String("password")        ? &read.password
            : key == QLatin1String("token")           ? &read.token
                                                      : nullptr;
        // The line itself is never quoted: it may be a secret.
        if (equals < 0 || !value) {
            *errorText = QStringLiteral("line %1 of the credentials file %2 is not user=, password= or token=")
                             .arg(lineNumber)
                             .arg(quoted(fileName));
            return false;
        }
        *value = line.mid(equals + 1).trimmed();
    }
    // Checked after the whole file is read, since the lines may come in any order and a repeated
    // key replaces the earlier value.
    if (read.token.isEmpty() && (read.user.isEmpty() || read.password.isEmpty())) {
        *errorText = QStringLiteral("the credentials file %1 holds neither a user with a password nor a token")
                         .arg(quoted(fileName));
        return false;
    }
    if (!read.token.isEmpty() && !read.user.isEmpty()) {
        *errorText =
            QStringLiteral("the credentials file %1 holds both a token and a user; NATS takes one or the other")
                .arg(quoted(fileName));
        return false;
    }
    *credentials = read;
    return true;
}

MvQtNatsClient::MvQtNatsClient(QObject *parent)
    : QObject(parent)
{
    // Single shot, so that an active timer means exactly that an attempt is planned; socketLost()
    // relies on this to ignore further signals of the same failure.
    m_reconnectTimer.setSingleShot(true);
    m_tlsConfiguration = MvQtTlsSettings().configuration(MvQtTlsSettings::ClientRole, nullptr);
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, this, &MvQtNatsClient::connectToNext);
    // Only the interval is set here; helloAnswered() starts the timer, as pings make sense only on
    // an accepted connection.
    m_pingTimer.setInterval(PingIntervalMs);
    QObject::connect(&m_pingTimer, &QTimer::timeout, this, &MvQtNatsClient::sendPing);
}

MvQtNatsClient::~MvQtNatsClient()
{
    close();
}

// Replaces the whole list, including servers learned from an INFO. An unreadable entry is skipped
// with a warning, and one good entry is enough for true. A connection that is already up stays as
// it is.
bool MvQtNatsClient::setServers(const QStringList &urls)
{
    m_servers.clear();
    for (const QString &url : urls) {
        Server server;
        if (parseServer(url, &server))
            m_servers.append(server);
        else
            qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient: not a NATS server address:" << redacted(url);
    }
    m_next = 0;
    return !m_servers.isEmpty();
}

// The new settings take effect at the next handshake, because handleInfo() hands them to the
// socket just before it starts one. Both members change only after the configuration was built
// without an error.
bool MvQtNatsClient::setTlsSettings(const MvQtTlsSettings &settings, QString *errorText)
{
    QString error;
    const QSslConfiguration configuration = settings.configuration(MvQtTlsSettings::ClientRole, &error);
    if (!error.isEmpty()) {
        if (errorText)
            *errorText = error;
        return false;
    }
    m_tlsConfiguration = configuration;
    m_pinnedDigests = settings.pinnedDigests();
    return true;
}

// An IPv6 host gets brackets, so that its colons can't be confused with the one before the port:
// "::1" becomes "[::1]:4222".
QString MvQtNatsClient::serverName() const
{
    const QString host =
        m_server.host.contains(QLatin1Char(':')) ? QLatin1Char('[') + m_server.host + QLatin1Char(']') : m_server.host;
    return host + QLatin1Char(':') + QString::number(m_server.port);
}

QString MvQtNatsClient::currentServer() const
{
    if (!m_socket)
        return QString();
    return m_socket->peerName() + QLatin1Char(':') + QString::number(m_socket->peerPort());
}

// A second call while open does nothing, so a running connection or a planned attempt isn't
// disturbed.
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
        // The member is cleared and the signals are cut before abort(), which would otherwise
        // report the end to socketLost(). The object itself goes by deleteLater(), since close()
        // may be running inside one of the socket's own signals.
        MvQtSslSocket *socket = m_socket;
        m_socket = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    // The flag is cleared before the signal, so a receiver that asks isConnected() gets false, and
    // a close() without an accepted connection emits nothing.
    const bool was = m_connected;
    m_connected = false;
    if (was)
        Q_EMIT disconnected();
}

// Reached from open() and from the reconnect timer. It starts over with a new socket and resets
// what belonged to the old connection; subscriptions, offline publishes and the failure count
// stay.
void MvQtNatsClient::connectToNext()
{
    if (!m_open)
        return;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
    }
    // Goes round the list: with three servers and m_next at 2, the third is taken and m_next
    // returns to 0. m_server is a copy, so it stays valid while handleInfo() appends to m_servers.
    m_server = m_servers.at(m_next % m_servers.size());
    m_next = (m_next + 1) % m_servers.size();
    // Leftover bytes of the old connection would be read as the start of the new server's INFO.
    m_in.clear();
    m_inOffset = 0;
    m_infoSeen = false;
    m_helloSent = false;
    m_authRequired = false;
    m_pingsOut = 0;
    // Encryption starts, if at all, once the server's INFO has come in clear.
    m_socket = new MvQtSslSocket(this);
    // Small publishes must not wait for the last one's acknowledgement.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QObject::connect(m_socket, &QIODevice::readyRead, this, &MvQtNatsClient::readSocket);
    QObject::connect(m_socket, &QSslSocket::encrypted, this, &MvQtNatsClient::sendHello);
    QObject::connect(
        m_socket, &MvQtSslSocket::handshakeFailed, this,
        [this](QAbstractSocket::SocketError error, const QString &reason) {
            refuseConnection(
                error,
                QStringLiteral("the TLS handshake with the NATS server at %1 failed: %2").arg(serverName(), reason),
                false);
        });
    // One failure can raise both signals; whichever comes first plans the retry and the other
    // finds the timer active.
    QObject::connect(m_socket, &QAbstractSocket::disconnected, this, &MvQtNatsClient::socketLost);
    QObject::connect(m_socket, &QAbstractSocket::errorOccurred, this, &MvQtNatsClient::socketLost);
    m_socket->connectToHost(m_server.host, m_server.port);
}

// The planned waits are 100, 200, 400, 800, 1600 and 3200 ms, then 5000, as 6400 is over the
// longest. Capping the doublings keeps the shift from overflowing however long the servers stay
// away. The jitter keeps many clients from returning to a restarted server at the same moment.
int MvQtNatsClient::nextDelay()
{
    constexpr int MaximumDoublings = 6;
    const int planned = qMin(LongestReconnectDelayMs, ReconnectDelayMs << qMin(m_failures, MaximumDoublings));
    ++m_failures;
    return MvQtBackoff::jittered(planned, *QRandomGenerator::global());
}

// abortSocket is true where the server has answered but the connection isn't wanted, and false
// where the socket is already failing by itself.
void MvQtNatsClient::refuseConnection(QAbstractSocket::SocketError error, const QString &why, bool abortSocket)
{
    // Started first, so that the socket's end does not start it again.
    m_reconnectTimer.start(nextDelay());
    qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient:" << why
                                         << QStringLiteral("(trying again in %1 ms)").arg(m_reconnectTimer.interval());
    if (abortSocket)
        m_socket->abort();
    // Last, so that a receiver that calls close() also stops the timer started above.
    Q_EMIT errorOccurred(error, why);
}

// Ends either a connection attempt or an accepted connection. A loss before the hello was sent,
// such as a refused TCP connection, plans the next attempt without a warning or a signal.
void MvQtNatsClient::socketLost()
{
    if (!m_open || m_reconnectTimer.isActive())
        return;
    if (m_helloSent && !m_connected) {
        // A server that refuses a client certificate under TLS 1.3 says so
        // only after the client's side of the handshake is done.
        refuseConnection(m_socket->error(),
                         QStringLiteral("the NATS server at %1 closed the connection before accepting it: %2")
                             .arg(serverName(), m_socket->errorString()),
                         false);
        return;
    }
    m_pingTimer.stop();
    const bool was = m_connected;
    m_connected = false;
    // Started before disconnected() is emitted, so that a close() from a receiver cancels the
    // attempt instead of being followed by it.
    m_reconnectTimer.start(nextDelay());
    if (was) {
        qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient: lost the NATS server; connecting to the next one";
        Q_EMIT disconnected();
    }
}

// A server may send INFO again at any time. Each one updates the payload limit and the server
// list, but only the first of a connection decides on TLS and leads to the hello. JSON that can't
// be parsed gives an empty object, and thus the defaults.
void MvQtNatsClient::handleInfo(const QByteArray &json)
{
    const QJsonObject info = QJsonDocument::fromJson(json).object();
    m_maxPayload = info.value(QLatin1String("max_payload")).toVariant().toLongLong();
    if (m_maxPayload <= 0)
        m_maxPayload = DefaultMaxPayload;
    // Nodes of the cluster that this one knows of: a later reconnection may
    // need them when every given address is gone. They are reached as this
    // one is: never in clear text when this one is not, and with its
    // credentials.
    const QJsonArray urls = info.value(QLatin1String("connect_urls")).toArray();
    for (const QJsonValue &url : urls) {
        Server server;
        // Servers compare by host and port alone, so an address that was given keeps its own TLS
        // flag and credentials when the cluster names it again.
        if (!parseServer(url.toString(), &server) || m_servers.contains(server))
            continue;
        server.tls = m_server.tls;
        server.credentials = m_server.credentials;
        m_servers.append(server);
    }
    if (m_infoSeen)
        return;
    m_infoSeen = true;
    m_authRequired = info.value(QLatin1String("auth_required")).toBool();
    const bool tlsRequired = info.value(QLatin1String("tls_required")).toBool();
    const bool tlsOffered = tlsRequired || info.value(QLatin1String("tls_available")).toBool();
    if (m_server.tls && !tlsOffered) {
        refuseConnection(QAbstractSocket::SslHandshakeFailedError,
                         QStringLiteral("the NATS server at %1 does not offer TLS, which its tls:// address asks for")
                             .arg(serverName()),
                         true);
        return;
    }
    if (m_server.tls || tlsRequired) {
        m_socket->setSslConfiguration(m_tlsConfiguration);
        m_socket->setPinnedDigests(m_pinnedDigests);
        m_socket->startClientHandshake();
        return; // sendHello() once encrypted
    }
    sendHello();
}

// Called from handleInfo() in clear text, or by the encrypted signal after a handshake.
// Credentials from the server's own address go before those of setCredentials().
void MvQtNatsClient::sendHello()
{
    QJsonObject hello {{QStringLiteral("verbose"), false},
                       {QStringLiteral("pedantic"), false},
                       {QStringLiteral("lang"), QStringLiteral("qt")},
                       {QStringLiteral("version"), QStringLiteral("1")},
                       {QStringLiteral("protocol"), 1},
                       {QStringLiteral("echo"), true},
                       {QStringLiteral("name"), QStringLiteral("morvane")},
                       {QStringLiteral("tls_required"), m_socket->isEncrypted()}};
    // Only a server that asks hears a secret.
    const Credentials &credentials = m_server.credentials.isEmpty() ? m_credentials : m_server.credentials;
    // A token wins over a user when both are set, and only one of the two is sent.
    if (m_authRequired && !credentials.token.isEmpty()) {
        hello.insert(QStringLiteral("auth_token"), credentials.token);
    } else if (m_authRequired && !credentials.user.isEmpty()) {
        hello.insert(QStringLiteral("user"), credentials.user);
        hello.insert(QStringLiteral("pass"), credentials.password);
    }
    // Only a warning: the credentials are sent all the same. Loopback is left out because that
    // traffic doesn't leave the machine.
    if (m_authRequired && !credentials.isEmpty() && !m_socket->isEncrypted() && !m_socket->peerAddress().isLoopback()) {
        qCWarning(lcMorvaneBroker).noquote()
            << "MvQtNatsClient: sending credentials to the NATS server at" << serverName()
            << "in clear text; anyone on the way can read them (use a tls:// address)";
    }
    // CONNECT has to come first and PING last: the PONG then shows that the server has accepted
    // the CONNECT and taken in the subscriptions. The ids are the old ones, so those that callers
    // hold remain good after a reconnection.
    QByteArray bytes = "CONNECT " + QJsonDocument(hello).toJson(QJsonDocument::Compact) + crlf;
    for (auto it = m_subscriptions.constBegin(); it != m_subscriptions.constEnd(); ++it)
        bytes += "SUB " + it.value() + ' ' + QByteArray::number(it.key()) + crlf;
    bytes += "PING\r\n";
    m_socket->write(bytes);
    m_helloSent = true;
}

// The kept publishes are written before m_connected is set and connected() emitted, so they reach
// the server ahead of anything published from then on. Resetting m_failures makes the next loss
// start again at the shortest wait.
void MvQtNatsClient::helloAnswered()
{
    m_socket->write(m_offline);
    m_offline.clear();
    m_connected = true;
    m_failures = 0;
    m_pingTimer.start();
    Q_EMIT connected();
}

void MvQtNatsClient::handleError(const QByteArray &text)
{
    // On an accepted connection an error is only logged. If the server closes the connection as
    // well, socketLost() deals with that.
    if (m_connected) {
        qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient: the NATS server says:" << QString::fromUtf8(text);
        return;
    }
    // Before the hello is answered every error ends the connection; the
    // server's words name no secret.
    const QString said = QString::fromUtf8(text.mid(4).trimmed());
    const Credentials &credentials = m_server.credentials.isEmpty() ? m_credentials : m_server.credentials;
    QString why;
    if (!text.contains("Authorization Violation"))
        why = QStringLiteral("the NATS server at %1 refused the connection: %2").arg(serverName(), said);
    else if (credentials.isEmpty())
        why = QStringLiteral("the NATS server at %1 asks for credentials and none were given (%2)")
                  .arg(serverName(), said);
    else
        why = QStringLiteral("the NATS server at %1 refused the credentials (%2)").arg(serverName(), said);
    refuseConnection(QAbstractSocket::SocketAccessError, why, true);
}

// A slot on received() or connected() may close, reopen or delete this client, so both the object
// and its socket are checked again before each message and before m_in is trimmed. Any bytes at
// all count as a sign of life and reset m_pingsOut.
void MvQtNatsClient::readSocket()
{
    m_in += m_socket->readAll();
    m_pingsOut = 0;
    QPointer<MvQtNatsClient> alive(this);
    MvQtSslSocket *socket = m_socket;
    while (alive && socket == m_socket && handleNext()) { }
    // Trimmed once per read, not per message: removing each message from
    // the front would copy the rest of the read every time.
    if (alive && socket == m_socket) {
        m_in.remove(0, m_inOffset);
        m_inOffset = 0;
    }
}

// Takes "MSG a.b 7 5", CRLF, "hello", CRLF like this: the line ends at 11, the payload starts at
// 13, and 20 bytes are needed, which becomes the new m_inOffset.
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
        // A line that can't be split leaves the payload's length unknown, and with it the start of
        // the next message, so the connection is dropped and made anew.
        if (parts.size() < 3) {
            m_socket->abort();
            return false;
        }
        // The size is the last part whether or not a reply subject stands before it. The payload
        // is cut by this count, so it may itself contain CRLF.
        const int size = parts.last().toInt();
        // m_inOffset hasn't moved yet, so the same line is read again when more bytes have come.
        if (m_in.size() < end + 2 + size + 2)
            return false;
        const QByteArray payload = m_in.mid(end + 2, size);
        const QByteArray subject = parts.at(0);
        const int sid = parts.at(1).toInt();
        // Moved on before the signal: a receiver that calls flush() can bring readSocket() in
        // again, which would otherwise deliver this message twice.
        m_inOffset = end + 2 + size + 2;
        qCDebug(lcMorvaneBroker) << "MvQtNatsClient: received" << subject << size << "bytes";
        Q_EMIT received(sid, subject, payload);
        return true;
    }
    const QByteArray text(line, lineSize);
    m_inOffset = end + 2;
    if (text == "PING")
        m_socket->write(QByteArrayLiteral("PONG\r\n"));
    else if (text == "PONG" && m_helloSent && !m_connected)
        helloAnswered();
    else if (text == "PONG")
        ++m_pongs;
    else if (text.startsWith("INFO "))
        handleInfo(text.mid(5));
    else if (text.startsWith("-ERR"))
        handleError(text);
    // Once the handshake has started, what comes is read decrypted.
    return m_socket && (m_socket->mode() == QSslSocket::UnencryptedMode || m_socket->isEncrypted());
}

void MvQtNatsClient::sendPing()
{
    if (!m_socket || !m_connected)
        return;
    // The first two ticks in silence each send a PING, the third aborts, so a dead connection is
    // noticed after about six seconds. The abort ends in socketLost(), which plans the
    // reconnection.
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
    QPointer<MvQtSslSocket> socket = m_socket;
    // The wait functions move the socket without the event loop and emit readyRead, so
    // readSocket() runs in here, counts the PONG and may also emit received(). The loop ends early
    // when the connection is closed or replaced meanwhile.
    while (socket && socket == m_socket && m_pongs < awaited && !deadline.hasExpired()) {
        const int remaining = int(deadline.remainingTime());
        if (m_socket->bytesToWrite() > 0)
            m_socket->waitForBytesWritten(remaining);
        else
            m_socket->waitForReadyRead(remaining);
    }
    return m_pongs >= awaited;
}

// Ids start at 1 and aren't reused. A subscription made before the hello is only recorded here;
// sendHello() sends it along with the others.
int MvQtNatsClient::subscribe(const QByteArray &subject)
{
    const int sid = ++m_lastSid;
    m_subscriptions.insert(sid, subject);
    if (m_helloSent)
        m_socket->write("SUB " + subject + ' ' + QByteArray::number(sid) + crlf);
    return sid;
}

bool MvQtNatsClient::publish(const QByteArray &subject, const QByteArray &payload)
{
    // Tested before the offline case too, against the limit of the last server that sent an INFO,
    // or the default.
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
    // Kept as finished protocol text, which helloAnswered() can write in one go. The bound counts
    // the PUB line and both line ends as well as the payload; when it is reached, the new publish
    // is refused and the older ones stay.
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
    // Over TLS, what is encrypted already waits apart from what is not.
    const qint64 waiting = m_socket->bytesToWrite() + m_socket->encryptedBytesToWrite();
    // Bounds the memory that a slow server can tie up here. The connection stays, and publishing
    // works again once enough has been written.
    if (waiting + head.size() + payload.size() > m_sendLimit) {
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
    // The first drop warns at once, as the timer isn't running yet. If two more follow within the
    // second, they are only counted, and the next drop after it reports 3.
    if (m_sinceWarning.isValid() && m_sinceWarning.elapsed() < WarningIntervalMs)
        return;
    qCWarning(lcMorvaneBroker).noquote() << "MvQtNatsClient: dropped" << m_droppedSinceWarning << "publishes:" << why;
    m_droppedSinceWarning = 0;
    m_sinceWarning.start();
}
