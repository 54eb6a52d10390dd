// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTNATSCLIENT_H
#define MVQTNATSCLIENT_H

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QVector>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QSslConfiguration>

class MvQtSslSocket;
struct MvQtTlsSettings;

Q_DECLARE_LOGGING_CATEGORY(lcMorvaneBroker) // morvane.broker

// A client of the NATS text protocol on a socket, in the event loop of
// the thread that owns it: no threads of its own, so a message reaches its
// receiver without a hand-over. It keeps a list of servers (those it was
// given and those the cluster tells it of) and, when its connection is lost,
// connects to the next one, subscribes again and says connected() again.
// What it holds for the broker is bounded: a publish that would exceed the
// bound, or the broker's max_payload, is dropped with a warning.
//
// It answers a server that asks who it is (INFO auth_required) with a user
// and password or a token, from the server's URL or from setCredentials(),
// and speaks TLS to a tls:// server or one whose INFO requires it: the INFO
// comes in clear, the handshake follows on the same socket, and the server's
// certificate is checked as the client role of an endpoint checks it. No
// secret is ever written to the log.
class MvQtNatsClient : public QObject
{
    Q_OBJECT

public:
    struct Credentials
    {
        QString user;
        QString password;
        QString token;
        bool isEmpty() const { return user.isEmpty() && password.isEmpty() && token.isEmpty(); }
    };

    // What may wait for the kernel while connected, and what is kept for
    // the next connection while there is none.
    static constexpr qint64 DefaultSendLimit = qint64(64) * 1024 * 1024;
    static constexpr qint64 DefaultOfflineLimit = qint64(8) * 1024 * 1024;
    // NATS's default max_payload, until the server says its own.
    static constexpr qint64 DefaultMaxPayload = qint64(1024) * 1024;
    // The first wait after a lost connection; it doubles with each attempt
    // that fails (a refused password, a failed handshake, a node that is
    // down) up to the longest.
    static constexpr int ReconnectDelayMs = 100;
    static constexpr int LongestReconnectDelayMs = 5000;
    // Two pings without an answer end the connection.
    static constexpr int PingIntervalMs = 2000;

    explicit MvQtNatsClient(QObject *parent = nullptr);
    ~MvQtNatsClient() override;

    // "nats://host:port" or "tls://host:port" entries, each optionally with
    // "user:password@" or "token@"; false when none can be read.
    bool setServers(const QStringList &urls);
    // For the servers whose URL names nobody.
    void setCredentials(const Credentials &credentials) { m_credentials = credentials; }
    // The CAs, the pinned fingerprints and the client certificate for TLS;
    // false, with *errorText naming the file at fault, when they cannot be
    // read, and the client then keeps what it had.
    bool setTlsSettings(const MvQtTlsSettings &settings, QString *errorText);
    // "user=", "password=" and "token=" lines of a file; false, with
    // *errorText (which never holds a secret), when it cannot be read.
    static bool readCredentials(const QString &fileName, Credentials *credentials, QString *errorText);
    // addresses with whatever stands before an "@" of each entry hidden, for
    // log lines and error texts.
    static QString redacted(const QString &addresses);
    void open();
    void close();
    bool isConnected() const { return m_connected; }
    // What the server said; 1 MiB, NATS's default, before it has.
    qint64 maxPayload() const { return m_maxPayload; }
    QString currentServer() const;

    // The subscription lives across reconnections; the id names it in
    // received().
    int subscribe(const QByteArray &subject);
    // false, after a warning, when the message is over max_payload or over
    // the limit of what may wait; the message is then not sent.
    bool publish(const QByteArray &subject, const QByteArray &payload);
    // Waits, at most timeoutMs, until the server has handled everything
    // published so far (a PING answered); false when it did not say so.
    bool flush(int timeoutMs);
    void setSendLimit(qint64 bytes) { m_sendLimit = bytes; }
    quint64 droppedPublishes() const { return m_dropped; }

Q_SIGNALS:
    void connected();
    void disconnected();
    // A server refused the credentials or the TLS handshake failed (warned
    // about already); the client tries again later.
    void errorOccurred(QAbstractSocket::SocketError error, const QString &message);
    void received(int subscription, const QByteArray &subject, const QByteArray &payload);

private:
    struct Server
    {
        QString host;
        quint16 port = 0;
        bool tls = false;
        Credentials credentials;
        bool operator==(const Server &other) const { return host == other.host && port == other.port; }
    };
    static bool parseServer(const QString &text, Server *server);

    void connectToNext();
    void socketLost();
    void sendHello();
    void helloAnswered();
    // Warns, says errorOccurred() and plans the next attempt.
    void refuseConnection(QAbstractSocket::SocketError error, const QString &why, bool abortSocket);
    void handleError(const QByteArray &text);
    int nextDelay();
    QString serverName() const;
    void readSocket();
    // One control line or message; false while more bytes are needed.
    bool handleNext();
    void handleInfo(const QByteArray &json);
    void sendPing();
    void drop(const char *why, qsizetype bytes);

    MvQtSslSocket *m_socket = nullptr;
    QVector<Server> m_servers;
    int m_next = 0;
    // The server of m_socket.
    Server m_server;
    Credentials m_credentials;
    QSslConfiguration m_tlsConfiguration;
    QList<QByteArray> m_pinnedDigests;
    bool m_open = false;
    bool m_connected = false;
    bool m_infoSeen = false;
    bool m_authRequired = false;
    // CONNECT sent; connected once the PING after it is answered, since a
    // server that refuses the credentials says so before it answers.
    bool m_helloSent = false;
    // Attempts since the last connection that worked.
    int m_failures = 0;
    qint64 m_maxPayload = DefaultMaxPayload;
    qint64 m_sendLimit = DefaultSendLimit;
    QByteArray m_in;
    // Where the first message not yet handled starts in m_in.
    int m_inOffset = 0;
    QByteArray m_offline;
    QHash<int, QByteArray> m_subscriptions;
    int m_lastSid = 0;
    int m_pingsOut = 0;
    quint64 m_pongs = 0;
    QTimer m_reconnectTimer;
    QTimer m_pingTimer;
    quint64 m_dropped = 0;
    quint64 m_droppedSinceWarning = 0;
    QElapsedTimer m_sinceWarning;
};

#endif // MVQTNATSCLIENT_H
