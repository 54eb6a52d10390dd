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
// At most maxPendingHandshakes() connections are in their handshake at once,
// each holding a descriptor and TLS buffers. A connection that arrives when
// that many are under way is let in all the same and takes the place of the
// oldest that has sent nothing yet (or, when every one has spoken, of the
// oldest of all), which is dropped as a failed handshake. Newcomers are let in
// rather than made to wait in the kernel's queue: peers that open connections
// and say nothing would hold every place until their timeouts, and the queue
// behind them would be theirs too, so a real client would wait its turn
// behind all of them. Dropping the silent ones first spares a real client,
// whose hello comes at once, from any flood of them; only a peer that gets as
// far as a hello costs a place for longer.
//
// Listening, the listen queue and the pauses when descriptors run out are
// the TCP manager's.
class MvQtSslConnectionManager : public MvQtTcpConnectionManager
{
    Q_OBJECT

public:
    // How many handshakes may be under way at once unless set.
    static constexpr int DefaultMaxPendingHandshakes = 256;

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
    // The cap on pendingHandshakeCount(), at least 1; a lower cap takes
    // effect as connections arrive.
    void setMaxPendingHandshakes(int count);
    int maxPendingHandshakes() const;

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
    // False when a receiver of the report destroyed the manager.
    bool makeRoomForHandshake();

    MvQtSslConnectionManagerPrivate *d;
};

// Qt 5 does not declare it; handshakeFailed() carries one.
Q_DECLARE_METATYPE(QHostAddress)

#endif // MVQTSSLCONNECTIONMANAGER_H
