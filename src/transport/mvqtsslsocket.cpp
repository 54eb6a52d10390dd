// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtsslsocket.h"
#include "transport/mvqtsocketerror.h"

#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqttlssettings.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QTimerEvent>

#include <limits>

namespace {

// sslErrors() is overloaded (and the form without a list deprecated).
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
const auto sslErrorList = QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors);
QT_WARNING_POP

// What a m_pinned certificate is forgiven: that no trusted CA vouches for it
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
        m_handshakeOver = true;
        m_handshakeClock.stop();
    });
    QObject::connect(this, mvqtSocketErrorSignal(), this, [this](QAbstractSocket::SocketError error) {
        if (m_handshakeOver || !m_handshakeClock.isActive())
            return; // not in a handshake: the socket's own error says it all
        const bool certificateRefused = error == SslHandshakeFailedError && !m_firstCertificateError.isEmpty();
        reportFailure(error, certificateRefused ? m_firstCertificateError : errorString());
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

void MvQtSslSocket::startClientHandshake()
{
    startClock();
    startClientEncryption();
}

void MvQtSslSocket::setPinnedDigests(const QList<QByteArray> &digests)
{
    m_pinned = digests;
}

QList<QByteArray> MvQtSslSocket::pinnedDigests() const
{
    return m_pinned;
}

bool MvQtSslSocket::isPinned(const QSslCertificate &certificate) const
{
    return !certificate.isNull() && m_pinned.contains(certificate.digest(QCryptographicHash::Sha256));
}

void MvQtSslSocket::setHandshakeTimeout(int milliseconds)
{
    m_timeoutMs = milliseconds;
}

int MvQtSslSocket::handshakeTimeout() const
{
    return m_timeoutMs;
}

void MvQtSslSocket::startClock()
{
    if (m_handshakeOver)
        return;
    // Without a limit the clock still marks the handshake as under way; it
    // just never rings.
    m_handshakeClock.start(m_timeoutMs > 0 ? m_timeoutMs : std::numeric_limits<int>::max(), this);
}

void MvQtSslSocket::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_handshakeClock.timerId()) {
        QSslSocket::timerEvent(event);
        return;
    }
    m_handshakeClock.stop();
    // The clock is stopped now, so the abort's own reports do not count as a
    // second failure.
    MvQtDeliveryGuard guard(this, this);
    reportFailure(SocketTimeoutError, QStringLiteral("no TLS handshake within %1 ms").arg(m_timeoutMs));
    if (guard.isAlive())
        abort();
}

void MvQtSslSocket::checkPeer(const QList<QSslError> &errors)
{
    if (errors.isEmpty())
        return;
    m_firstCertificateError = errors.constFirst().errorString();
    if (m_pinned.isEmpty())
        return; // the CAs decide, and Qt refuses on its own
    const QSslCertificate certificate = peerCertificate();
    if (certificate.isNull())
        return; // nothing to pin: "did not present any certificate"
    if (!isPinned(certificate)) {
        m_firstCertificateError =
            QStringLiteral("the peer's certificate is not pinned (SHA-256 %1)")
                .arg(QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':')));
        return;
    }
    for (const QSslError &error : errors) {
        if (!isForgivenWhenPinned(error.error())) {
            m_firstCertificateError = error.errorString();
            return;
        }
    }
    ignoreSslErrors(errors);
}

void MvQtSslSocket::reportFailure(QAbstractSocket::SocketError error, const QString &reason)
{
    m_handshakeOver = true;
    m_handshakeClock.stop();
    Q_EMIT handshakeFailed(error, reason);
}
