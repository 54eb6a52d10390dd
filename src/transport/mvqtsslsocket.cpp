// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtsslsocket.h"

#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqttlssettings.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QTimerEvent>

#include <limits>

namespace {

// 5.12 has only the overloaded forms; 5.15 deprecates them.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
const auto socketError = QOverload<QAbstractSocket::SocketError>::of(&QAbstractSocket::error);
const auto sslErrorList = QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors);
QT_WARNING_POP

// What a pinned certificate is forgiven: that no trusted CA vouches for it
// and that it names another host. Its fingerprint says more than either.
// Expiry, a bad signature, revocation or a wrong purpose are never forgiven.
bool isForgivenWhenPinned(QSslError::SslError error)
{
    switch (error) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::HostNameMismatch:
        return true;
    default:
        return false;
    }
}

} // namespace

MvQtSslSocket::MvQtSslSocket(QObject *parent)
    : QSslSocket(parent)
{
    // Connected before anyone else can be, so that the verdict is in before
    // other receivers hear of the handshake's end.
    QObject::connect(this, sslErrorList, this, &MvQtSslSocket::checkPeer);
    QObject::connect(this, &QSslSocket::encrypted, this, [this] {
        handshakeOver = true;
        handshakeClock.stop();
    });
    QObject::connect(this, socketError, this, [this](QAbstractSocket::SocketError error) {
        if (handshakeOver || !handshakeClock.isActive())
            return; // not in a handshake: the socket's own error says it all
        const bool certificateRefused = error == SslHandshakeFailedError && !firstCertificateError.isEmpty();
        reportFailure(error, certificateRefused ? firstCertificateError : errorString());
    });
    // A plain connection has no handshake to time.
    QObject::connect(this, &QAbstractSocket::connected, this, [this] {
        if (mode() != UnencryptedMode)
            startClock();
    });
}

MvQtSslSocket::~MvQtSslSocket() = default;

MvQtSslSocket *MvQtSslSocket::createClient(const MvQtTlsSettings &settings, QObject *parent, QString *errorText)
{
    QString error;
    const QSslConfiguration configuration = settings.configuration(MvQtTlsSettings::ClientRole, &error);
    if (!error.isEmpty()) {
        if (errorText)
            *errorText = error;
        return nullptr;
    }
    auto *socket = new MvQtSslSocket(parent);
    socket->setSslConfiguration(configuration);
    socket->setPinnedDigests(settings.pinnedDigests());
    return socket;
}

void MvQtSslSocket::startServerHandshake()
{
    startClock();
    startServerEncryption();
}

void MvQtSslSocket::setPinnedDigests(const QList<QByteArray> &digests)
{
    pinned = digests;
}

QList<QByteArray> MvQtSslSocket::pinnedDigests() const
{
    return pinned;
}

bool MvQtSslSocket::isPinned(const QSslCertificate &certificate) const
{
    return !certificate.isNull() && pinned.contains(certificate.digest(QCryptographicHash::Sha256));
}

void MvQtSslSocket::setHandshakeTimeout(int milliseconds)
{
    timeoutMs = milliseconds;
}

int MvQtSslSocket::handshakeTimeout() const
{
    return timeoutMs;
}

void MvQtSslSocket::startClock()
{
    if (handshakeOver)
        return;
    // Without a limit the clock still marks the handshake as under way; it
    // just never rings.
    handshakeClock.start(timeoutMs > 0 ? timeoutMs : std::numeric_limits<int>::max(), this);
}

void MvQtSslSocket::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != handshakeClock.timerId()) {
        QSslSocket::timerEvent(event);
        return;
    }
    handshakeClock.stop();
    // The clock is stopped now, so the abort's own reports do not count as a
    // second failure.
    MvQtDeliveryGuard guard(this, this);
    reportFailure(SocketTimeoutError, QStringLiteral("no TLS handshake within %1 ms").arg(timeoutMs));
    if (guard.isAlive())
        abort();
}

void MvQtSslSocket::checkPeer(const QList<QSslError> &errors)
{
    if (errors.isEmpty())
        return;
    firstCertificateError = errors.constFirst().errorString();
    if (pinned.isEmpty())
        return; // the CAs decide, and Qt refuses on its own
    const QSslCertificate certificate = peerCertificate();
    if (certificate.isNull())
        return; // nothing to pin: "did not present any certificate"
    if (!isPinned(certificate)) {
        firstCertificateError =
            QStringLiteral("the peer's certificate is not pinned (SHA-256 %1)")
                .arg(QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':')));
        return;
    }
    for (const QSslError &error : errors) {
        if (!isForgivenWhenPinned(error.error())) {
            firstCertificateError = error.errorString();
            return;
        }
    }
    ignoreSslErrors(errors);
}

void MvQtSslSocket::reportFailure(QAbstractSocket::SocketError error, const QString &reason)
{
    handshakeOver = true;
    handshakeClock.stop();
    Q_EMIT handshakeFailed(error, reason);
}
