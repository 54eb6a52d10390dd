// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"

#include "logging/mvqtlogging.h"
#include "serialization/mvqtabstractsignalserializer.h"
#include "service/mvqtcallprotocol.h"
#include "service/mvqtmodelprotocol.h"
#include "transport/mvqttcpconnectionmanager.h"
#include "transport/mvqtwebsocketclient.h"
#include "transport/mvqtwebsocketdevice.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDebug>
#include <QtNetwork/QSslSocket>
#include <QtWebSockets/QWebSocket>

// The endpoints' own frames (the greeting), who a peer is, and what a peer
// may not change.

namespace {

// As the DN reads: CN=alice,O=Morvane, in the certificate's order.
QString subjectOf(const QSslCertificate &certificate)
{
    QStringList parts;
    const QList<QByteArray> attributes = certificate.subjectInfoAttributes();
    for (const QByteArray &attribute : attributes) {
        const QStringList values = certificate.subjectInfo(attribute);
        // An attribute with several values gives one part for each of them: an OU holding a and b
        // becomes OU=a,OU=b.
        for (const QString &value : values)
            parts.append(QString::fromLatin1(attribute) + QLatin1Char('=') + value);
    }
    return parts.join(QLatin1Char(','));
}

} // namespace

// First on every connection, so the peer knows at once what this endpoint
// speaks; a peer that knows no greeting ignores the name.
void MorvaneEndpointPrivate::greet(MvQtPeerConnection *connection)
{
    // What the peer says first is read from now on.
    expectGreeting(connection);
    // Travels as the second value of the greeting, which is where greetingReceived() looks for it
    // on the other side.
    QVariantMap features;
    features.insert(MvQtCallProtocol::callsFeature(), true);
    features.insert(QStringLiteral("keepAlive"), keepAlive);
    // The array has its full MaximumArguments slots; those after the version and the features stay
    // invalid QVariants.
    QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {MvQtCallProtocol::Version, features};
    // Encoded on the first greeting and then shared by all endpoints of the process.
    static const QByteArray utf8Name = QString(MvQtCallProtocol::helloName()).toUtf8();
    connection->write(serializer->serialize(utf8Name, values));
}

// Sorts a protocol frame by its name: the greeting is tested first, then the model frames, and
// whatever is left goes to handleProtocolFrame().
void MorvaneEndpointPrivate::protocolFrameReceived(MvQtPeerConnection *connection, const QString &name,
                                                   const MvQtValues &values)
{
    // Frames of later versions are theirs to know of.
    if (name == MvQtCallProtocol::helloName())
        greetingReceived(connection, values);
    else if (MvQtModelProtocol::isModelFrame(name))
        modelFrameReceived(connection, name, values);
    else
        handleProtocolFrame(connection, name, values);
}

// Runs for clients and for the server alike, but only what the server says is kept beyond the
// connection, for serverUp() to use on the next one.
void MorvaneEndpointPrivate::greetingReceived(MvQtPeerConnection *connection, const MvQtValues &values)
{
    // The version in values[0] is not looked at. A second value that is no map converts to an
    // empty one, which reads as a peer that answers no calls and has a keep-alive of 0.
    const QVariantMap features = values[1].toMap();
    // A greeting again: what the peer speaks is what it says last.
    const auto calls = peers.find(connection->clientId());
    // Only an existing entry is updated. A peer without one gets none here, yet its keep-alive is
    // still applied below.
    if (calls != peers.end()) {
        calls->features = features;
        calls->answersCalls = features.value(MvQtCallProtocol::callsFeature()).toBool();
    }
    // A missing or non-numeric value converts to 0 and a negative one is raised to 0, so -5 ends
    // as 0 and the interval is never below zero.
    const qint64 interval = qMax<qint64>(0, features.value(QStringLiteral("keepAlive")).toLongLong());
    connection->setPeerKeepAlive(interval);
    if (connection != serverConnection)
        return;
    serverGreeted = true;
    // The interval is stored together with the target it came from, so that a reconnect to the
    // same server can use it before the new greeting arrives, and a connection to another server
    // cannot.
    greetedTarget = targetKey();
    greetedKeepAlive = interval;
}

// Address and port in one string, such as "host 4000", so that two targets compare as one value.
// It is a null string until connect() has set a target.
QString MorvaneEndpointPrivate::targetKey() const
{
    return haveTarget ? targetAddress + QLatin1Char(' ') + QString::number(targetPort) : QString();
}

// Builds the map behind serverInfo() and clientInfo(). The class of the connection's device
// decides where the details come from; the connection itself must not be null, which both callers
// check first.
QVariantMap MorvaneEndpointPrivate::peerInfo(const MvQtPeerConnection *connection, const QDateTime &connectedAt)
{
    QVariantMap info;
    QSslCertificate certificate;
    bool secure = false;
    if (const auto *webSocket = qobject_cast<const MvQtWebSocketDevice *>(connection->device())) {
        info.insert(QStringLiteral("address"), webSocket->peerAddress().toString());
        info.insert(QStringLiteral("port"), int(webSocket->peerPort()));
        info.insert(QStringLiteral("transport"), QStringLiteral("websocket"));
        info.insert(QStringLiteral("origin"), webSocket->origin());
        secure = webSocket->isSecure();
        // The inner socket can be null. The certificate then stays null, and the map says secure
        // with an empty subject and fingerprint.
        if (secure && webSocket->webSocket())
            certificate = webSocket->webSocket()->sslConfiguration().peerCertificate();
    } else if (const auto *socket = qobject_cast<const QAbstractSocket *>(connection->device())) {
        info.insert(QStringLiteral("address"), socket->peerAddress().toString());
        info.insert(QStringLiteral("port"), int(socket->peerPort()));
        // The cast gives null for a plain TCP socket, which leaves secure false. The certificate
        // is read only once the socket is encrypted.
        const auto *tlsSocket = qobject_cast<const QSslSocket *>(socket);
        secure = tlsSocket && tlsSocket->isEncrypted();
        if (secure)
            certificate = tlsSocket->peerCertificate();
        // A WebSocket client also passes the QAbstractSocket cast above, so its own answers
        // replace those of the TLS test. In this branch "transport" is set for WebSockets only;
        // plain TCP and TLS sockets leave the key out.
        if (const auto *webSocket = qobject_cast<const MvQtWebSocketClient *>(socket)) {
            info.insert(QStringLiteral("transport"), QStringLiteral("websocket"));
            secure = webSocket->isSecure();
            certificate = webSocket->peerCertificate();
        }
    } else {
        // Without a device of a known kind the map is empty and lacks even "connectedAt".
        return info;
    }
    // From here on the keys are present for each known kind of device; without a peer certificate
    // the two strings are empty.
    info.insert(QStringLiteral("secure"), secure);
    info.insert(QStringLiteral("subject"), certificate.isNull() ? QString() : subjectOf(certificate));
    // SHA-256 has 32 bytes, so this is 32 pairs of upper-case hex digits with colons between them,
    // 95 characters in all.
    info.insert(QStringLiteral("fingerprint"),
                certificate.isNull()
                    ? QString()
                    : QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper()));
    info.insert(QStringLiteral("connectedAt"), connectedAt);
    return info;
}

// A property set is the one thing a read-only endpoint refuses: each name is
// told once, and only when a bound property has it.
bool MorvaneEndpointPrivate::refusesWrite(const QString &name)
{
    // A name that no bound property has is not refused here. The readOnly flag is not tested
    // either, so the caller has to do that.
    if (!registry.bindsProperty(name))
        return false;
    // The names come from peers, so the cap keeps the set from growing without end. Once it is
    // full, further names are still refused, but without a warning.
    if (refusedWrites.size() < MaximumReportedNames && !refusedWrites.contains(name)) {
        refusedWrites.insert(name);
        qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint: a peer tried to set the property" << quoted(name)
                                              << "of a read-only endpoint; it keeps its value (reported once per name)";
    }
    return true;
}

bool MorvaneEndpoint::isReadOnly() const
{
    Q_D(const MorvaneEndpoint);
    return d->readOnly;
}

void MorvaneEndpoint::setReadOnly(bool readOnly)
{
    Q_D(MorvaneEndpoint);
    if (d->readOnly == readOnly)
        return;
    // Stored before the signal, so that a handler reading the property gets the new value.
    d->readOnly = readOnly;
    Q_EMIT readOnlyChanged();
}

QVariantMap MorvaneEndpoint::serverInfo() const
{
    Q_D(const MorvaneEndpoint);
    // Both tests are needed: a connection can exist while it is still being established, and
    // connected says nothing about the pointer.
    if (!d->connected || !d->serverConnection)
        return {};
    return MorvaneEndpointPrivate::peerInfo(d->serverConnection, d->serverConnectedAt);
}

QVariantMap MorvaneEndpoint::clientInfo(const QVariant &id) const
{
    Q_D(const MorvaneEndpoint);
    bool ok = false;
    // An id that does not convert, such as "abc", skips the lookup and ends in the same warning
    // and empty map as an unknown one.
    const quint64 clientId = id.toULongLong(&ok);
    const MvQtPeerConnection *connection = ok ? d->connectionManager->connection(clientId) : nullptr;
    if (!connection) {
        qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::clientInfo: no client has the id" << id.toString();
        return {};
    }
    // The time was stored by clientAccepted() and is removed by clientGone(); an id without an
    // entry gives an invalid QDateTime.
    return MorvaneEndpointPrivate::peerInfo(connection, d->clientConnectedAt.value(clientId));
}
