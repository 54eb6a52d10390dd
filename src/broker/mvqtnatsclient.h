// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTNATSCLIENT_H
#define MVQTNATSCLIENT_H

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QVector>

class QTcpSocket;

Q_DECLARE_LOGGING_CATEGORY(lcMorvaneBroker) // morvane.broker

// A client of the NATS text protocol on a QTcpSocket, in the event loop of
// the thread that owns it: no threads of its own, so a message reaches its
// receiver without a hand-over. It keeps a list of servers (those it was
// given and those the cluster tells it of) and, when its connection is lost,
// connects to the next one, subscribes again and says connected() again.
// What it holds for the broker is bounded: a publish that would exceed the
// bound, or the broker's max_payload, is dropped with a warning.
class MvQtNatsClient : public QObject
{
    Q_OBJECT

public:
    // What may wait for the kernel while connected, and what is kept for
    // the next connection while there is none.
    static constexpr qint64 DefaultSendLimit = qint64(64) * 1024 * 1024;
    static constexpr qint64 DefaultOfflineLimit = qint64(8) * 1024 * 1024;
    // NATS's default max_payload, until the server says its own.
    static constexpr qint64 DefaultMaxPayload = qint64(1024) * 1024;
    static constexpr int ReconnectDelayMs = 100;
    // Two pings without an answer end the connection.
    static constexpr int PingIntervalMs = 2000;

    explicit MvQtNatsClient(QObject *parent = nullptr);
    ~MvQtNatsClient() override;

    // "nats://host:port" entries; false when none can be read.
    bool setServers(const QStringList &urls);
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
    void received(int subscription, const QByteArray &subject, const QByteArray &payload);

private:
    void connectToNext();
    void socketConnected();
    void socketLost();
    void readSocket();
    // One control line or message; false while more bytes are needed.
    bool handleNext();
    void handleInfo(const QByteArray &json);
    void sendPing();
    void drop(const char *why, qsizetype bytes);

    QTcpSocket *m_socket = nullptr;
    QVector<QPair<QString, quint16>> m_servers;
    int m_next = 0;
    bool m_open = false;
    bool m_connected = false;
    bool m_infoSeen = false;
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
