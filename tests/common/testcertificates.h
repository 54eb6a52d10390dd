// SPDX-License-Identifier: BSD-3-Clause
#ifndef TESTCERTIFICATES_H
#define TESTCERTIFICATES_H

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>

// Keys and certificates made for one test run with Debian's openssl, in a
// temporary folder that goes with the object; no private key is ever
// checked in. EC P-256 keys, valid for two days:
//
// - ca: a certificate authority; server (CN and names localhost, 127.0.0.1,
//   ::1) and client (CN morvane-client) are issued by it;
// - otherca: an authority that nobody trusts, and stranger, issued by it;
// - self: a self-signed certificate for the name morvane-peer, to be pinned;
// - server-encrypted.key: the server's key under the passphrase
//   passphrase().
//
// Each name gives <name>.pem and <name>.key.
class TestCertificates
{
public:
    static QString passphrase() { return QStringLiteral("correct horse"); }

    // False, with error() saying why, when openssl is missing or fails.
    bool create()
    {
        // QTemporaryDir makes its folder when it is constructed, so a failure there shows only
        // now, before anything is written into it.
        if (!m_dir.isValid())
            return fail(QStringLiteral("no temporary folder"));
        // One extension file serves all three issued certificates, so client and stranger also
        // carry the localhost names and both key usages. They differ from server in common name,
        // serial and, for stranger, issuer.
        const QString leafExtensions = write(QStringLiteral("leaf.ext"),
                                             "basicConstraints=critical,CA:FALSE\n"
                                             "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                             "extendedKeyUsage=serverAuth,clientAuth\n");
        // The order matters: issued() reads its issuer's certificate and key, so ca and otherca
        // come first, and the last step reads server.key, which issuing server has written. The
        // chain stops at the first failure, so error() describes that step.
        return !leafExtensions.isEmpty() && authority(QStringLiteral("ca"), QStringLiteral("Morvane Test CA")) &&
            authority(QStringLiteral("otherca"), QStringLiteral("Untrusted Test CA")) &&
            issued(QStringLiteral("server"), QStringLiteral("localhost"), QStringLiteral("ca"), leafExtensions) &&
            issued(QStringLiteral("client"), QStringLiteral("morvane-client"), QStringLiteral("ca"), leafExtensions) &&
            issued(QStringLiteral("stranger"), QStringLiteral("morvane-stranger"), QStringLiteral("otherca"),
                   leafExtensions) &&
            openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                     QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                     QStringLiteral("-nodes"), QStringLiteral("-keyout"), path(QStringLiteral("self.key")),
                     QStringLiteral("-out"), path(QStringLiteral("self.pem")), QStringLiteral("-days"),
                     QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=morvane-peer"),
                     QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:FALSE"),
                     QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:morvane-peer")}) &&
            openssl({QStringLiteral("pkey"), QStringLiteral("-in"), path(QStringLiteral("server.key")),
                     QStringLiteral("-aes256"), QStringLiteral("-passout"), QStringLiteral("pass:") + passphrase(),
                     QStringLiteral("-out"), path(QStringLiteral("server-encrypted.key"))});
    }

    QString error() const { return m_error; }
    // Only builds the name; the file need not exist. The result is of use while this object lives,
    // since the folder goes with it.
    QString path(const QString &fileName) const { return m_dir.filePath(fileName); }
    QString pem(const QString &name) const { return path(name + QStringLiteral(".pem")); }
    QString key(const QString &name) const { return path(name + QStringLiteral(".key")); }

    // The first certificate in the PEM file, or a null one when none can be read.
    QSslCertificate certificate(const QString &name) const
    {
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(pem(name));
        return certificates.isEmpty() ? QSslCertificate() : certificates.constFirst();
    }

    // The SHA-256 fingerprint of name's certificate, as openssl prints it
    // (upper case, colons) or as bare lower-case hex.
    QString fingerprint(const QString &name, bool withColons = true) const
    {
        // A digest has 32 bytes, which gives 95 characters with colons and 64 without. Bytes ab 01
        // would read "AB:01" or "ab01".
        const QByteArray digest = certificate(name).digest(QCryptographicHash::Sha256);
        return withColons ? QString::fromLatin1(digest.toHex(':').toUpper()) : QString::fromLatin1(digest.toHex());
    }

private:
    // Returns false in every case, so that a caller can record the reason and leave in one
    // statement.
    bool fail(const QString &why)
    {
        m_error = why;
        return false;
    }

    // Gives the full path for openssl's -extfile, or an empty string on failure, which create()
    // tests for. The file closes on return, so its contents are flushed before openssl reads them.
    QString write(const QString &fileName, const QByteArray &contents)
    {
        QFile file(path(fileName));
        if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()) {
            fail(QStringLiteral("cannot write ") + file.fileName());
            return QString();
        }
        return file.fileName();
    }

    bool openssl(const QStringList &arguments)
    {
        QProcess process;
        // openssl explains its failures on stderr; merging puts that text into readAll() below.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("openssl"), arguments);
        // waitForFinished() is false both after 30 seconds and when the program could not be
        // started. The exit status is tested before the exit code because the code means nothing
        // after a crash.
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            // Matters after a timeout, when openssl is still running; the short wait lets it end
            // before the QProcess is destroyed.
            process.kill();
            process.waitForFinished(1000);
            return fail(QStringLiteral("openssl %1 failed: %2 %3")
                            .arg(arguments.join(QLatin1Char(' ')), process.errorString(),
                                 QString::fromLocal8Bit(process.readAll())));
        }
        return true;
    }

    // Only the arguments: the key is made when openssl runs with them. -nodes leaves it
    // unencrypted, so later steps can read it without a passphrase.
    QStringList newKey(const QString &name) const
    {
        return {QStringLiteral("-newkey"),
                QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"),
                QStringLiteral("ec_paramgen_curve:prime256v1"),
                QStringLiteral("-nodes"),
                QStringLiteral("-keyout"),
                key(name)};
    }

    // -x509 makes req write a self-signed certificate instead of a request. No extensions are
    // passed, so its CA mark comes from openssl's own configuration.
    bool authority(const QString &name, const QString &commonName)
    {
        return openssl(QStringList {QStringLiteral("req"), QStringLiteral("-x509")} + newKey(name) +
                       QStringList {QStringLiteral("-out"), pem(name), QStringLiteral("-days"), QStringLiteral("2"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName});
    }

    // Works in two steps: req writes the key and a request, then x509 signs the request with the
    // issuer's key. extensions is the path of a file, not the text itself.
    bool issued(const QString &name, const QString &commonName, const QString &issuer, const QString &extensions)
    {
        const QString request = path(name + QStringLiteral(".csr"));
        return openssl(QStringList {QStringLiteral("req")} + newKey(name) +
                       QStringList {QStringLiteral("-out"), request, QStringLiteral("-subj"),
                                    QStringLiteral("/CN=") + commonName}) &&
            openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                     QStringLiteral("-CA"), pem(issuer), QStringLiteral("-CAkey"), key(issuer),
                     QStringLiteral("-set_serial"), QString::number(++m_serial), QStringLiteral("-days"),
                     QStringLiteral("2"), QStringLiteral("-extfile"), extensions, QStringLiteral("-out"), pem(name)});
    }

    QTemporaryDir m_dir;
    QString m_error;
    // issued() raises it before use, so server gets 2, client 3 and stranger 4. An issuer must not
    // give two certificates the same serial.
    int m_serial = 1;
};

#endif // TESTCERTIFICATES_H
