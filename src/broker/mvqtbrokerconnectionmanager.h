// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTBROKERCONNECTIONMANAGER_H
#define MVQTBROKERCONNECTIONMANAGER_H

#include "broker/mvqtbrokerprotocol.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QIODevice>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <functional>

class MvQtNatsClient;
class MvQtBrokerConnectionManager;

// One relayed client at the server application: what its relay forwards is
// read from here, and what the element writes to it goes to its relay.
class MvQtBrokerDevice : public QIODevice
{
    Q_OBJECT

public:
    MvQtBrokerDevice(MvQtBrokerConnectionManager *manager, quint64 clientId);

    void feed(const QByteArray &bytes);
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return m_in.size() + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    MvQtBrokerConnectionManager *const m_manager;
    const quint64 m_clientId;
    QByteArray m_in;
};

// The server role of an endpoint reached through NATS: its clients are those
// of the relays, entered as they announce them, under ids unique across
// relays. A message for every client is published once; one for some
// clients goes to their relays. It knows the relays by their beats, drops
// the clients of one that falls silent, asks one it does not know to
// announce its clients again, and gives way to an older server application
// of the same subject space.
class MvQtBrokerConnectionManager : public MvQtTcpConnectionManager
{
    Q_OBJECT

public:
    explicit MvQtBrokerConnectionManager(const MvQtBroker::Address &address, QObject *parent = nullptr);
    ~MvQtBrokerConnectionManager() override;

    void join();
    bool isListening() const override { return m_joined; }
    bool broadcast(const QByteArray &frame, const QByteArray &tail) override;
    void sendToClient(quint64 clientId, const QByteArray &bytes);

    // Whether a message name is a watched property's, whose last value the
    // relays keep for catch-up; and the frames of every such value now.
    void setPropertyTest(std::function<bool(const QByteArray &)> test) { m_isProperty = std::move(test); }
    void setStateSource(std::function<QList<QByteArray>()> source) { m_state = std::move(source); }

    MvQtNatsClient *natsClient() const { return m_nats; }

Q_SIGNALS:
    // A message was not published; why says so (warned about already).
    void refused(const QString &why);
    // Another server application serves the subject space: this one stopped.
    void displaced();
    // Frames from a relay itself (an id whose local part is 0): its
    // subscriptions to models, which it shares with its clients.
    void relayFrames(quint64 linkId, const QByteArray &frames);
    // A relay fell silent or started afresh: what it asked for is void.
    void relayGone(quint32 relay);

protected:
    void closeDevice(QIODevice *device, quint64 clientID) override;

private:
    void received(int subscription, const QByteArray &subject, const QByteArray &payload);
    void clientJoined(quint64 id);
    void clientLeft(quint64 id);
    void clientSent(const QByteArray &payload);
    void relayBeat(const QByteArray &payload);
    void sendState(quint32 relay);
    void serverBeat(const QByteArray &payload);
    void checkLiveness();
    QByteArray relaySubject(quint32 relay, const char *what) const;

    MvQtBroker::Address m_address;
    MvQtNatsClient *m_nats;
    bool m_joined = false;
    int m_inSubscription = 0;
    int m_controlSubscription = 0;
    QByteArray m_inPrefix;
    QByteArray m_controlPrefix;
    QHash<quint32, qint64> m_relayHeard;
    QHash<quint32, quint64> m_relayInstance;
    QSet<quint32> m_reportedTwins;
    QSet<quint32> m_askedToRejoin;
    QElapsedTimer m_clock;
    QTimer m_beatTimer;
    quint64 m_instance;
    qint64 m_startedAt;
    quint64 m_leaving = 0;
    std::function<bool(const QByteArray &)> m_isProperty;
    std::function<QList<QByteArray>()> m_state;
};

#endif // MVQTBROKERCONNECTIONMANAGER_H
