// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTSSLCONNECTIONMANAGER_H
#define MVQTSSLCONNECTIONMANAGER_H

#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QMetaType>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QHostAddress>

class QSslConfiguration;
class MvQtSslConnectionManagerPrivate;
class MvQtSslSocket;
struct MvQtTlsSettings;

// The TCP manager with TLS on every connection. An accepted connection
// becomes an MvQtSslSocket in server mode, and only a client whose handshake
// succeeded is entered and announced (newConnection); until then it is no
// client at all. A peer that fails the handshake, speaks plain text, or does
// not finish within the handshake timeout is dropped with one warning and
// handshakeFailed(), and the application never hears of it otherwise.
//
// Listening, the listen queue and the pauses when descriptors run out are
// the TCP manager's.
class MvQtSslConnectionManager : public MvQtTcpConnectionManager
{
    Q_OBJECT

public:
    explicit MvQtSslConnectionManager(QObject *parent = nullptr);
    ~MvQtSslConnectionManager() override;

    // Loads what the server role needs from settings; false, with *errorText
    // set and the previous settings kept, when they cannot be loaded. Takes
    // effect for connections accepted from now on.
    bool setTlsSettings(const MvQtTlsSettings &settings, QString *errorText);
    // The same from a configuration already made (it must hold a certificate
    // and its key) and raw SHA-256 digests of the pinned client certificates.
    void setSslConfiguration(const QSslConfiguration &configuration, const QList<QByteArray> &pinnedDigests = {});
    QSslConfiguration sslConfiguration() const;

    // How long a connection may take to finish its handshake
    // (MvQtSslSocket::DefaultHandshakeTimeoutMs unless set); 0: no limit.
    void setHandshakeTimeout(int milliseconds);
    int handshakeTimeout() const;
    // Connections whose handshake is still under way.
    int pendingHandshakeCount() const;

    // Refuses, with a warning, while no certificate and key were set.
    bool listen(const QHostAddress &address, quint16 port) override;

Q_SIGNALS:
    // A connection was dropped before it became a client. error is Qt's code
    // (SslHandshakeFailedError, RemoteHostClosedError, SocketTimeoutError...),
    // reason the first QSslError's text when the certificate was at fault.
    void handshakeFailed(const QHostAddress &address, quint16 port, QAbstractSocket::SocketError error,
                         const QString &reason);

protected:
    QIODevice *createSocket(qintptr socketDescriptor) override;
    void connectionAccepted(QIODevice *device) override;

private:
    void handshakeSucceeded(MvQtSslSocket *socket);
    void refuse(MvQtSslSocket *socket, QAbstractSocket::SocketError error, const QString &reason);

    MvQtSslConnectionManagerPrivate *d;
};

// Qt 5 does not declare it; handshakeFailed() carries one.
Q_DECLARE_METATYPE(QHostAddress)

#endif // MVQTSSLCONNECTIONMANAGER_H
