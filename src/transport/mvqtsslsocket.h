// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTSSLSOCKET_H
#define MVQTSSLSOCKET_H

#include <QtCore/QBasicTimer>
#include <QtCore/QList>
#include <QtNetwork/QSslSocket>

struct MvQtTlsSettings;

// A QSslSocket that keeps the promises both roles make about the handshake:
// a peer whose certificate is m_pinned is accepted in spite of a missing chain
// or another host name, and nothing else is forgiven; a handshake that does
// not finish within the timeout is abandoned; and however a handshake ends
// without success, handshakeFailed() says so once, with Qt's error code and
// the first reason (the first QSslError when the peer's certificate was at
// fault). encrypted() means a peer that passed every check.
class MvQtSslSocket : public QSslSocket
{
    Q_OBJECT

public:
    // How long a handshake may take by default once the connection is up.
    static constexpr int DefaultHandshakeTimeoutMs = 10000;

    explicit MvQtSslSocket(QObject *parent = nullptr);
    ~MvQtSslSocket() override;

    // A socket for the client role, configured from settings: the server's
    // certificate and host name are checked (or its fingerprint, when m_pinned).
    // Connect it with connectToHostEncrypted(). Null, with *errorText set,
    // when the settings cannot be loaded.
    static MvQtSslSocket *createClient(const MvQtTlsSettings &settings, QObject *parent, QString *errorText);

    // Server role: starts the handshake on an accepted connection, and the
    // clock with it.
    void startServerHandshake();
    // Client role on a connection that began in clear text (a protocol that
    // says STARTTLS in its own way): starts the handshake and the clock.
    void startClientHandshake();

    // SHA-256 digests of the certificates a peer may present; empty: none
    // is m_pinned and the CAs decide.
    void setPinnedDigests(const QList<QByteArray> &digests);
    QList<QByteArray> pinnedDigests() const;
    bool isPinned(const QSslCertificate &certificate) const;

    // The clock runs from the moment the connection is up (or from now, when
    // it is up already) until the handshake is done; 0 lets it run for ever.
    void setHandshakeTimeout(int milliseconds);
    int handshakeTimeout() const;

Q_SIGNALS:
    void handshakeFailed(QAbstractSocket::SocketError error, const QString &reason);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void checkPeer(const QList<QSslError> &errors);
    void reportFailure(QAbstractSocket::SocketError error, const QString &reason);
    void startClock();

    QList<QByteArray> m_pinned;
    QString m_firstCertificateError;
    QBasicTimer m_handshakeClock;
    int m_timeoutMs = DefaultHandshakeTimeoutMs;
    bool m_handshakeOver = false;
};

#endif // MVQTSSLSOCKET_H
