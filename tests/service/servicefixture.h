#ifndef SERVICEFIXTURE_H
#define SERVICEFIXTURE_H

#include "serialization/mvqtdatastreamsignalserializer.h"
#include "serialization/mvqtframebuffer.h"
#include "service/morvaneplugin.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QVariant>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

// Test fixtures shared by the element's tests: objects to bind, and a raw peer
// that speaks the wire format by hand.

// An object with members of every kind that binding cares about. Slots take
// QVariant, as JavaScript functions do.
class Probe : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant level READ level WRITE setLevel NOTIFY levelChanged)
    Q_PROPERTY(int plain READ plain WRITE setPlain)

public:
    explicit Probe(QObject *parent = nullptr)
        : QObject(parent)
    { }

    QVariant level() const { return m_level; }
    void setLevel(const QVariant &level)
    {
        if (m_level == level)
            return;
        m_level = level;
        Q_EMIT levelChanged();
    }
    int plain() const { return m_plain; }
    void setPlain(int plain) { m_plain = plain; }

    Q_INVOKABLE void invokableOnly(const QVariant &) { ++invokableCalls; }

    QList<QVariantList> calls;
    int invokableCalls = 0;

Q_SIGNALS:
    void started(const QVariant &a, const QVariant &b);
    void levelChanged();
    void somethingchanged(int value);
    void noArguments();

public Q_SLOTS:
    void start(const QVariant &a, const QVariant &b) { calls.append({a, b}); }
    void one(const QVariant &a) { calls.append({a}); }
    void typed(int value) { calls.append({value}); }

private:
    QVariant m_level;
    int m_plain = 0;
};

// A peer on a plain QTcpSocket: writes hand-made frames and decodes what the
// element sends with the same serializer.
class RawPeer : public QObject
{
    Q_OBJECT

public:
    QTcpSocket socket;
    MvQtDataStreamSignalSerializer serializer;
    MvQtFrameBuffer buffer;
    QByteArray received;
    QList<MvQtMessage> messages;

    bool connectTo(quint16 port, const QHostAddress &address = QHostAddress::LocalHost)
    {
        QObject::connect(&socket, &QIODevice::readyRead, this, &RawPeer::read, Qt::UniqueConnection);
        socket.connectToHost(address, port);
        return socket.waitForConnected(5000);
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    void sendMessage(const QString &name, const QVariant &a0 = QVariant(), const QVariant &a1 = QVariant(),
                     const QVariant &a2 = QVariant())
    {
        send(serializer.serialize(name, a0, a1, a2));
    }

    bool waitForMessages(int count, int timeout = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (messages.size() < count && timer.elapsed() < timeout)
            QTest::qWait(10);
        return messages.size() >= count;
    }

    bool waitForDisconnected(int timeout = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (socket.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < timeout)
            QTest::qWait(10);
        return socket.state() == QAbstractSocket::UnconnectedState;
    }

private Q_SLOTS:
    void read()
    {
        const QByteArray bytes = socket.readAll();
        received += bytes;
        buffer.append(bytes);
        while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame)
            messages.append(buffer.takeFrame(serializer));
        buffer.compact();
    }
};

inline quint16 serverPort(const MorvanePlugin &service)
{
    auto *manager = qobject_cast<MvQtTcpConnectionManager *>(service.connectionManager());
    return manager ? manager->serverPort() : 0;
}

// A loopback port on which nothing listens now, 0 on failure.
inline quint16 closedLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort(); // closed again as probe goes
}

// Listens on a free loopback port and returns it, 0 on failure.
inline quint16 listenOnFreePort(MorvanePlugin &service, const QString &address = QStringLiteral("127.0.0.1"))
{
    return service.listen(address, 0) ? serverPort(service) : 0;
}

// The log of one client drop: the manager's two count lines and, when the
// element dropped a client that was still connected, the socket's own report
// that follows at once and finds the id already gone.
inline void expectClientDropLog(bool droppedByElement = true)
{
    for (int pass = 0; pass < (droppedByElement ? 2 : 1); ++pass) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^client count is:  \\d+$")));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^list of client ids:  \\(")));
    }
    if (droppedByElement)
        QTest::ignoreMessage(QtWarningMsg, "MvQtAbstractConnectionManager::disconnect: client ID not in use");
}

inline QByteArray frameOf(const QByteArray &body)
{
    const quint32 length = quint32(body.size());
    QByteArray frame;
    for (int i = 0; i < 4; ++i)
        frame.append(char((length >> (8 * i)) & 0xff));
    return frame + body;
}

#endif // SERVICEFIXTURE_H
