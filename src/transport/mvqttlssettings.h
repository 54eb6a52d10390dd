// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTTLSSETTINGS_H
#define MVQTTLSSETTINGS_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QSslConfiguration>

// What an application says about TLS, as it says it: file names and texts.
// configuration() turns it into what a QSslSocket takes, or into an error
// text that names the file or entry at fault and never a secret, so that the
// caller can warn and refuse to listen or connect.
//
// Files are PEM, given as local paths or as file: (or qrc:) URLs.
struct MvQtTlsSettings
{
    enum Role { ServerRole, ClientRole };

    // This end's certificate, optionally followed by its chain, and its key.
    // The server role needs both; the client role sends them when given
    // (mutual TLS).
    QString certificate;
    QString privateKey;
    // Only for an encrypted private key.
    QString privateKeyPassphrase;
    // The certificate authorities a peer's certificate must lead to; empty
    // means the system's. Not consulted when peerFingerprints are given.
    QStringList caCertificates;
    // SHA-256 fingerprints of the certificates a peer may present, in hex,
    // with or without colons, in either case. When given, they alone decide:
    // a listed certificate is accepted even when self-signed or issued for
    // another host name, any other is refused, and so is a peer that presents
    // none (also a client of the server role).
    QStringList peerFingerprints;
    // Server role: a client must present a certificate that the CAs (or the
    // fingerprints) accept.
    bool requireClientCertificate = false;

    // The configuration for a socket of role; a null configuration and
    // *errorText set when a file cannot be read or an entry makes no sense.
    QSslConfiguration configuration(Role role, QString *errorText) const;
    // The fingerprints as raw SHA-256 digests; entries that are not
    // fingerprints are left out (configuration() reports them).
    QList<QByteArray> pinnedDigests() const;

    // A fingerprint in any of the accepted spellings as a raw digest; empty
    // when text is not one.
    static QByteArray parseFingerprint(const QString &text);
};

#endif // MVQTTLSSETTINGS_H
