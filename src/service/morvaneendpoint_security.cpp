// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"

#include "logging/mvqtlogging.h"
#include "transport/mvqtpeerconnection.h"
#include "transport/mvqtsslconnectionmanager.h"
#include "transport/mvqtsslsocket.h"
#include "transport/mvqtwebsocketclient.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtQml/QQmlContext>
#include <QtQml/qqml.h>

// Security settings: the transport that `secure` asks for, the files of the
// TLS identity and trust, and the names that peers may send.

QString MorvaneEndpointPrivate::resolvedFile(const QString &name) const
{
    Q_Q(const MorvaneEndpoint);
    // Names that already say where the file is are returned as they are. An empty one must stay
    // empty too, or a setting that was never made would resolve to a location.
    if (name.isEmpty() || QDir::isAbsolutePath(name) || name.startsWith(QLatin1String("file:")) ||
        name.startsWith(QLatin1String("qrc:")) || name.contains(QLatin1String("://")))
        return name;
    // An endpoint created from C++ has no QML context.
    QQmlContext *context = qmlContext(q);
    if (!context)
        return name; // the working directory's, as a file name is
    QUrl relative;
    // Set as a path and not parsed as a URL: "a#1.pem" would otherwise lose "#1.pem" to the
    // fragment.
    relative.setPath(name);
    const QUrl url = context->resolvedUrl(relative);
    // In a document in /app, "certs/a.pem" becomes the file name /app/certs/a.pem. A document
    // loaded from resources gives a qrc URL instead, returned as text.
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

MvQtTlsSettings MorvaneEndpointPrivate::tlsSettings() const
{
    // A copy, so that the properties keep the names as they were set. Only file names are
    // resolved; the passphrase, the fingerprints and the client certificate rule pass through
    // unchanged.
    MvQtTlsSettings settings = tls;
    settings.certificate = resolvedFile(tls.certificate);
    settings.privateKey = resolvedFile(tls.privateKey);
    for (QString &file : settings.caCertificates)
        file = resolvedFile(file);
    return settings;
}

// The settings that only TLS reads, by the names of their properties.
QStringList MorvaneEndpointPrivate::unusedTlsSettings() const
{
    QStringList names;
    // With TLS on, nothing counts as unused, and warnAboutUnusedTls() stays silent.
    if (secure)
        return names;
    if (!tls.certificate.isEmpty())
        names.append(QStringLiteral("certificate"));
    if (!tls.privateKey.isEmpty())
        names.append(QStringLiteral("privateKey"));
    if (!tls.caCertificates.isEmpty())
        names.append(QStringLiteral("caCertificates"));
    if (!tls.peerFingerprints.isEmpty())
        names.append(QStringLiteral("peerFingerprints"));
    if (tls.requireClientCertificate)
        names.append(QStringLiteral("requireClientCertificate"));
    return names;
}

// Whoever set a certificate meant TLS; traffic in clear text must not come as
// a surprise.
void MorvaneEndpointPrivate::warnAboutUnusedTls(const char *operation) const
{
    const QStringList names = unusedTlsSettings();
    if (names.isEmpty())
        return;
    // With two settings made, this reads "certificate, privateKey are set, but secure is false"
    // after the operation's name.
    qCWarning(lcMorvaneService).noquote()
        << operation << names.join(QStringLiteral(", ")) << (names.size() == 1 ? "is" : "are")
        << "set, but secure is false: the connection is not encrypted";
}

bool MorvaneEndpointPrivate::useTransport()
{
    warnAboutUnusedTls("MorvaneEndpoint::listen:");
    // tlsManager is set exactly while the TLS manager is in use, so a difference means that secure
    // changed since the manager was chosen.
    if (bool(tlsManager) != secure) {
        // A running server keeps its manager, as replacing it would take the clients' connections
        // along. Nothing is changed here; a later listen(), once the role has stopped, makes the
        // switch.
        if (isServer()) {
            // The wanted kind comes first and the running one second: with secure now true, it
            // says "cannot listen with TLS while the server role runs without TLS".
            const QString message =
                QStringLiteral("cannot listen %1 while the server role runs %2; stop listening and let its "
                               "clients go first")
                    .arg(secure ? QStringLiteral("with TLS") : QStringLiteral("without TLS"),
                         secure ? QStringLiteral("without TLS") : QStringLiteral("with TLS"));
            qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::listen:" << message;
            emitError(QAbstractSocket::OperationError, message);
            return false;
        }
        if (secure) {
            tlsManager = new MvQtSslConnectionManager;
            // The manager warned already; QML hears of it once.
            QObject::connect(tlsManager, &MvQtSslConnectionManager::handshakeFailed, this,
                             [this](const QHostAddress &address, quint16 port, QAbstractSocket::SocketError error,
                                    const QString &reason) {
                                 emitError(error,
                                           QStringLiteral("TLS handshake with peer at %1 failed: %2")
                                               .arg(mvqtHostAndPort(address, port), reason));
                             });
            // tlsManager keeps the same object under its TLS type, which setTlsSettings() below
            // needs.
            setConnectionManager(tlsManager);
        } else {
            // Cleared before the manager is replaced, so that it does not point to the old one in
            // between.
            tlsManager = nullptr;
            setConnectionManager(new MvQtTcpConnectionManager);
        }
    }
    // After the switch, because the gate is set on the manager now in use.
    useWebSockets();
    if (!tlsManager)
        return true;
    QString error;
    // Applied at each listen(), even when the manager stays, so that changed properties take
    // effect then.
    if (tlsManager->setTlsSettings(tlsSettings(), &error))
        return true;
    const QString message = QStringLiteral("cannot listen securely: ") + error;
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::listen:" << message;
    emitError(QAbstractSocket::SslInvalidUserDataError, message);
    return false;
}

// Makes the socket that fits the address and the settings but does not connect it;
// connectServerSocket() does. On a null result the error is already on its way.
QTcpSocket *MorvaneEndpointPrivate::createServerSocket(const QString &address, quint16 port)
{
    Q_Q(MorvaneEndpoint);
    // An automatic attempt skips this and keeps the target and the state of the outage it belongs
    // to.
    if (!reconnecting) {
        // The application's own connect() starts afresh.
        targetAddress = address;
        targetPort = port;
        haveTarget = true;
        // An attempt still pending for the earlier target must not fire into the new connection.
        reconnectTimer.stop();
        inOutage = false;
    }
    // Tested before secure, because for a WebSocket URL the scheme alone, ws or wss, decides about
    // TLS.
    if (MvQtWebSocketClient::isWebSocketUrl(address))
        return createWebSocketClient(address);
    if (!secure) {
        // Once per connect() of the application, not per attempt.
        if (!reconnecting)
            warnAboutUnusedTls("MorvaneEndpoint::connect:");
        return MorvanePluginPrivate::createServerSocket(address, port);
    }
    QString error;
    if (MvQtSslSocket *tlsSocket = MvQtSslSocket::createClient(tlsSettings(), q, &error))
        return tlsSocket;
    // Not an outage: trying again would find the same files.
    stopReconnecting();
    const QString message = QStringLiteral("cannot connect securely: ") + error;
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::connect:" << message;
    // Queued, so that the error signal does not arrive inside the call that asked for the socket.
    QMetaObject::invokeMethod(
        this, [this, message] { emitError(QAbstractSocket::SslInvalidUserDataError, message); }, Qt::QueuedConnection);
    return nullptr;
}

void MorvaneEndpointPrivate::connectServerSocket(QTcpSocket *socket, const QString &address, quint16 port)
{
    // Goes by the class of the socket and not by secure, which may have changed since the socket
    // was made. The URL carries its own port, so the port argument is not used here.
    if (auto *webSocket = qobject_cast<MvQtWebSocketClient *>(socket)) {
        webSocket->openUrl(QUrl(address));
        return;
    }
    if (auto *tlsSocket = qobject_cast<QSslSocket *>(socket)) {
        // Starts the TLS handshake as soon as TCP is up; a plain connectToHost() would leave the
        // connection unencrypted.
        tlsSocket->connectToHostEncrypted(address, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        return;
    }
    MorvanePluginPrivate::connectServerSocket(socket, address, port);
}

// Answers from the set alone, so an empty set gives false for each name. A caller that takes an
// empty list as no restriction has to test that first.
bool MorvaneEndpointPrivate::isAllowed(const QString &name)
{
    // Remembers the last allowed name, as messages often repeat it; shared string data is
    // recognised without comparing characters. The null test matters because a null QString equals
    // an empty one, and an empty name would pass before anything was allowed.
    if (!lastAllowedName.isNull() && (name.isSharedWith(lastAllowedName) || name == lastAllowedName))
        return true;
    if (allowedNames.contains(name)) {
        lastAllowedName = name;
        return true;
    }
    // With a maximum of 3, the first three refused names get a warning each, the fourth makes the
    // set hold four and gives the closing message, and from then on new names are dropped
    // silently.
    if (refusedNames.size() > MaximumReportedNames || refusedNames.contains(name))
        return false;
    refusedNames.insert(name);
    if (refusedNames.size() <= MaximumReportedNames) {
        qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint: dropping a message named" << quoted(name)
                                              << "which allowedNames does not list (reported once per name)";
    } else {
        qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << MaximumReportedNames
                                              << "message names were not allowed; further ones are not reported";
    }
    return false;
}

bool MorvaneEndpoint::isSecure() const
{
    Q_D(const MorvaneEndpoint);
    return d->secure;
}

void MorvaneEndpoint::setSecure(bool secure)
{
    Q_D(MorvaneEndpoint);
    if (d->secure == secure)
        return;
    // Only stored: useTransport() and createServerSocket() read it at the next listen() or
    // connect(), and running connections stay as they are.
    d->secure = secure;
    Q_EMIT secureChanged();
}

namespace {

// True when the setting took a new value.
template<typename T>
bool assign(T &setting, const T &value)
{
    // The result tells the setters whether to emit, so setting an equal value again raises no
    // signal and cannot keep a two-way binding going.
    if (setting == value)
        return false;
    setting = value;
    return true;
}

} // namespace

QString MorvaneEndpoint::certificate() const
{
    Q_D(const MorvaneEndpoint);
    return d->tls.certificate;
}

void MorvaneEndpoint::setCertificate(const QString &value)
{
    Q_D(MorvaneEndpoint);
    // Kept as given; the name is resolved and the file used only when tlsSettings() is next asked
    // for.
    if (assign(d->tls.certificate, value))
        Q_EMIT certificateChanged();
}

QString MorvaneEndpoint::privateKey() const
{
    Q_D(const MorvaneEndpoint);
    return d->tls.privateKey;
}

void MorvaneEndpoint::setPrivateKey(const QString &value)
{
    Q_D(MorvaneEndpoint);
    if (assign(d->tls.privateKey, value))
        Q_EMIT privateKeyChanged();
}

QString MorvaneEndpoint::privateKeyPassphrase() const
{
    Q_D(const MorvaneEndpoint);
    return d->tls.privateKeyPassphrase;
}

void MorvaneEndpoint::setPrivateKeyPassphrase(const QString &value)
{
    Q_D(MorvaneEndpoint);
    if (assign(d->tls.privateKeyPassphrase, value))
        Q_EMIT privateKeyPassphraseChanged();
}

QStringList MorvaneEndpoint::caCertificates() const
{
    Q_D(const MorvaneEndpoint);
    return d->tls.caCertificates;
}

void MorvaneEndpoint::setCaCertificates(const QStringList &value)
{
    Q_D(MorvaneEndpoint);
    // Lists compare in order, so the same files in another order count as a change.
    if (assign(d->tls.caCertificates, value))
        Q_EMIT caCertificatesChanged();
}

QStringList MorvaneEndpoint::peerFingerprints() const
{
    Q_D(const MorvaneEndpoint);
    return d->tls.peerFingerprints;
}

void MorvaneEndpoint::setPeerFingerprints(const QStringList &value)
{
    Q_D(MorvaneEndpoint);
    // While this list has entries, createWebSocketClient() refuses wss URLs, since the
    // fingerprints are not checked there.
    if (assign(d->tls.peerFingerprints, value))
        Q_EMIT peerFingerprintsChanged();
}

bool MorvaneEndpoint::requireClientCertificate() const
{
    Q_D(const MorvaneEndpoint);
    return d->tls.requireClientCertificate;
}

void MorvaneEndpoint::setRequireClientCertificate(bool require)
{
    Q_D(MorvaneEndpoint);
    if (d->tls.requireClientCertificate == require)
        return;
    d->tls.requireClientCertificate = require;
    Q_EMIT requireClientCertificateChanged();
}

QStringList MorvaneEndpoint::allowedNames() const
{
    Q_D(const MorvaneEndpoint);
    // The list and not the set, so that order and duplicates come back as they were given.
    return d->allowedNameList;
}

void MorvaneEndpoint::setAllowedNames(const QStringList &names)
{
    Q_D(MorvaneEndpoint);
    if (d->allowedNameList == names)
        return;
    d->allowedNameList = names;
    // Rebuilt from the list for the lookups of isAllowed(); a name listed twice is held once.
    d->allowedNames.clear();
    for (const QString &name : names)
        d->allowedNames.insert(name);
    // A name refused before may be refused again under the new list.
    d->refusedNames.clear();
    // Without this, a name taken off the list would still pass isAllowed() as the last one
    // allowed.
    d->lastAllowedName.clear();
    // Emitted once the list, the set and the remembered names agree, since a handler may cause new
    // lookups.
    Q_EMIT allowedNamesChanged();
}
