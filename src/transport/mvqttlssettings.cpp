// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqttlssettings.h"

#include "logging/mvqtlogging.h"

#include <QtCore/QFile>
#include <QtCore/QUrl>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

#include <cctype>

namespace {

// Entries are quoted in error texts; a long one is cut, it is only named.
QString quoted(const QString &text)
{
    constexpr int MaximumQuoted = 100;
    return MvQtLogging::quoted(text, MaximumQuoted);
}

bool readFile(const QString &name, const QString &what, QByteArray *contents, QString *errorText)
{
    QString path = name;
    if (name.startsWith(QLatin1String("file:"))) {
        path = QUrl(name).toLocalFile();
    } else if (name.startsWith(QLatin1String("qrc:"))) {
        path = QLatin1Char(':') + QUrl(name).path();
    } else if (name.contains(QLatin1String("://"))) {
        *errorText = QStringLiteral("the %1 %2 is not a local file").arg(what, quoted(name));
        return false;
    }
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        *errorText = QStringLiteral("cannot read the %1 %2: %3").arg(what, quoted(name), file.errorString());
        return false;
    }
    *contents = file.readAll();
    return true;
}

QList<QSslCertificate> readCertificates(const QString &name, const QString &what, QString *errorText)
{
    QByteArray pem;
    if (!readFile(name, what, &pem, errorText))
        return {};
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
    if (certificates.isEmpty())
        *errorText = QStringLiteral("the %1 %2 holds no PEM certificate").arg(what, quoted(name));
    return certificates;
}

bool isEncryptedPem(const QByteArray &pem)
{
    return pem.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----") || pem.contains("Proc-Type: 4,ENCRYPTED");
}

QSslKey readPrivateKey(const QString &name, const QString &passphrase, QString *errorText)
{
    QByteArray pem;
    if (!readFile(name, QStringLiteral("private key"), &pem, errorText))
        return {};
    const QByteArray phrase = passphrase.toUtf8();
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey, phrase);
        if (!key.isNull())
            return key;
    }
    if (isEncryptedPem(pem) && phrase.isEmpty())
        *errorText = QStringLiteral("the private key %1 is encrypted and no passphrase was given").arg(quoted(name));
    else if (isEncryptedPem(pem))
        *errorText = QStringLiteral("cannot decrypt the private key %1: wrong passphrase").arg(quoted(name));
    else
        *errorText = QStringLiteral("the private key %1 is not an RSA, EC or DSA key in PEM form").arg(quoted(name));
    return {};
}

bool loadLocalIdentity(const MvQtTlsSettings &settings, MvQtTlsSettings::Role role, QSslConfiguration *configuration,
                       QString *errorText)
{
    if (settings.certificate.isEmpty() != settings.privateKey.isEmpty()) {
        *errorText = settings.certificate.isEmpty() ? QStringLiteral("a private key was given without a certificate")
                                                    : QStringLiteral("a certificate was given without its private key");
        return false;
    }
    if (settings.certificate.isEmpty()) {
        if (role == MvQtTlsSettings::ServerRole) {
            *errorText = QStringLiteral("the server role needs a certificate and a private key");
            return false;
        }
        return true;
    }
    const QList<QSslCertificate> chain =
        readCertificates(settings.certificate, QStringLiteral("certificate"), errorText);
    if (chain.isEmpty())
        return false;
    const QSslKey key = readPrivateKey(settings.privateKey, settings.privateKeyPassphrase, errorText);
    if (key.isNull())
        return false;
    configuration->setLocalCertificateChain(chain);
    configuration->setPrivateKey(key);
    return true;
}

bool loadTrust(const MvQtTlsSettings &settings, QSslConfiguration *configuration, QString *errorText)
{
    for (const QString &fingerprint : settings.peerFingerprints) {
        if (MvQtTlsSettings::parseFingerprint(fingerprint).isEmpty()) {
            *errorText = QStringLiteral("the peer fingerprint %1 is not a SHA-256 fingerprint (64 hex digits)")
                             .arg(quoted(fingerprint));
            return false;
        }
    }
    // A pinned peer must never be let through on a CA's word alone: with no
    // CA to trust, every certificate reaches the fingerprint check, which
    // then forgives the missing chain of a listed one.
    if (!settings.peerFingerprints.isEmpty()) {
        configuration->setCaCertificates({});
        return true;
    }
    if (settings.caCertificates.isEmpty())
        return true; // the system's
    QList<QSslCertificate> authorities;
    for (const QString &name : settings.caCertificates) {
        const QList<QSslCertificate> certificates = readCertificates(name, QStringLiteral("CA certificate"), errorText);
        if (certificates.isEmpty())
            return false;
        authorities += certificates;
    }
    configuration->setCaCertificates(authorities);
    return true;
}

} // namespace

QSslConfiguration MvQtTlsSettings::configuration(Role role, QString *errorText) const
{
    QString error;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    if (!loadLocalIdentity(*this, role, &configuration, &error) || !loadTrust(*this, &configuration, &error)) {
        if (errorText)
            *errorText = error;
        return {};
    }
    // A client always checks the server; a server asks for a client's
    // certificate only when something is to be checked.
    const bool verifyPeer = role == ClientRole || requireClientCertificate || !peerFingerprints.isEmpty();
    configuration.setPeerVerifyMode(verifyPeer ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    if (errorText)
        errorText->clear();
    return configuration;
}

QList<QByteArray> MvQtTlsSettings::pinnedDigests() const
{
    QList<QByteArray> digests;
    for (const QString &fingerprint : peerFingerprints) {
        const QByteArray digest = parseFingerprint(fingerprint);
        if (!digest.isEmpty())
            digests.append(digest);
    }
    return digests;
}

QByteArray MvQtTlsSettings::parseFingerprint(const QString &text)
{
    constexpr int DigestSize = 32;
    QByteArray hex = text.trimmed().toLatin1();
    hex.replace(':', QByteArray());
    if (hex.size() != 2 * DigestSize)
        return {};
    for (const char c : qAsConst(hex)) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
    }
    return QByteArray::fromHex(hex);
}
