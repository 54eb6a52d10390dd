// SPDX-License-Identifier: BSD-3-Clause
#include "common/logrecorder.h"
#include "common/loopback.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QEventLoop>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <algorithm>
#include <memory>

namespace {

// A client connection as both ends see it.
struct Peer
{
    // The client's end, owned here: when a Peer goes out of scope its connection closes.
    std::unique_ptr<QTcpSocket> socket;
    // The manager's end, a child of the manager and not owned here. Stays null when no client was
    // announced, so tests check it before using the rest.
    QIODevice *device = nullptr;
    // Equals the address of device as an integer, as acceptsClients() checks.
    quint64 id = 0;
};

// Connects one client and runs the event loop until the manager announces it. The manager must
// already listen, since its serverPort() is 0 otherwise. Failure is not reported here: the
// returned Peer then has a null device and id 0.
Peer connectPeer(MvQtTcpConnectionManager &manager, const QHostAddress &address = QHostAddress::LocalHost)
{
    // Set up before connecting, so that the announcement cannot come before anyone records it.
    QSignalSpy newConnectionSpy(&manager, &MvQtAbstractConnectionManager::newConnection);
    Peer peer;
    peer.socket = std::make_unique<QTcpSocket>();
    peer.socket->connectToHost(address, manager.serverPort());
    // Exactly one announcement is accepted: with two, it would be unclear which device belongs to
    // this socket.
    if (newConnectionSpy.wait(5000) && newConnectionSpy.size() == 1) {
        peer.device = newConnectionSpy.at(0).at(0).value<QIODevice *>();
        peer.id = newConnectionSpy.at(0).at(1).toULongLong();
    }
    return peer;
}

// Announces the two debug lines that one disconnect() call logs. They give the state before the
// client is removed: dropping the sole client 7 logs count 1 and "(7)". Must run before the drop,
// and a line that then fails to appear fails the test.
void expectDisconnectLines(int count, const QByteArray &idList)
{
    QTest::ignoreMessage(QtDebugMsg, QByteArray("client count is:  " + QByteArray::number(count)).constData());
    QTest::ignoreMessage(QtDebugMsg, QByteArray("list of client ids:  " + idList).constData());
}

// The same for two clients. The order in which the manager lists its ids is not fixed, so either
// one is accepted: ids 5 and 9 match "(5, 9)" as well as "(9, 5)".
void expectDisconnectLines(int count, quint64 id1, quint64 id2)
{
    const QString first = QString::number(id1);
    const QString second = QString::number(id2);
    QTest::ignoreMessage(QtDebugMsg, QByteArray("client count is:  " + QByteArray::number(count)).constData());
    // Anchored at both ends, so that a list with a third id does not match.
    QTest::ignoreMessage(
        QtDebugMsg,
        QRegularExpression(QStringLiteral("^list of client ids:  \\((%1, %2|%2, %1)\\)$").arg(first, second)));
}

// The id list as it is logged for a single client, 7 giving "(7)". An empty list is "()", which
// callers write out themselves.
QByteArray idList(quint64 id)
{
    return '(' + QByteArray::number(id) + ')';
}

// Expected where a socket's late disconnected() leads to a second disconnect() for a client that
// is already removed.
void expectUnknownID()
{
    QTest::ignoreMessage(QtWarningMsg, "MvQtAbstractConnectionManager::disconnect: client ID not in use");
}

// Makes createSocket() callable from a test, which can then pass a descriptor that no real
// connection would deliver.
class ExposedManager : public MvQtTcpConnectionManager
{
public:
    using MvQtTcpConnectionManager::createSocket;
};

} // namespace

// Holds no state: each test builds its own manager, so none depends on what another left behind.
// Qt Test runs the private slots in order of declaration and takes a slot ending in _data as the
// table for the slot of the same name.
class tst_TcpConnectionManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listenAndStop();
    void listenOnUsedPortFails();
    void acceptsClients_data();
    void acceptsClients();
    void peerClosing();
    void managerDropsClient();
    void droppedClientReceivesPendingData();
    void stalledPeerIsLetGo();
    void peerLeavesWhileBeingAnnounced();
    void stopListeningKeepsClients();
    void destroyWhileListening();
    void destroyedFromReceiver_data();
    void destroyedFromReceiver();
    void createSocketRejectsUnusableDescriptor();
};

// Takes one manager through idle, listening, a second listen() and two stops, checking that
// isListening() and serverPort() agree at each stage.
void tst_TcpConnectionManager::listenAndStop()
{
    MvQtTcpConnectionManager manager;
    QVERIFY(!manager.isListening());
    QCOMPARE(manager.serverPort(), quint16(0));

    // Port 0 lets the system pick a free port, so tests do not collide with other programs or each
    // other.
    QVERIFY(manager.listen(QHostAddress::LocalHost, 0));
    QVERIFY(manager.isListening());
    const quint16 port = manager.serverPort();
    QVERIFY(port != 0);

    // The warning is Qt's own. The refused second call must leave the first one in force, hence
    // the check for the same port below.
    QTest::ignoreMessage(QtWarningMsg, "QTcpServer::listen() called when already listening");
    QVERIFY(!manager.listen(QHostAddress::LocalHost, 0));
    QVERIFY(manager.isListening());
    QCOMPARE(manager.serverPort(), port);

    manager.stopListening();
    QVERIFY(!manager.isListening());
    QCOMPARE(manager.serverPort(), quint16(0));
    // Port 0 alone would not prove that the listening socket is closed, so the old port is tried
    // as well.
    QVERIFY(connectionRefused(port));

    // Stopping an idle manager is allowed and does no more than warn.
    QTest::ignoreMessage(QtWarningMsg, "MvQtTcpConnectionManager: Not listening");
    manager.stopListening();
}

void tst_TcpConnectionManager::listenOnUsedPortFails()
{
    // Keeps the port taken for the whole test.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    MvQtTcpConnectionManager manager;
    // A failed listen() is reported by its return value alone, so nothing may be logged from here
    // on.
    LogRecorder log;

    QVERIFY(!manager.listen(QHostAddress::LocalHost, holder.serverPort()));
    QVERIFY(!manager.isListening());
    QCOMPARE(log.texts(), QStringList());
}

void tst_TcpConnectionManager::acceptsClients_data()
{
    QTest::addColumn<QString>("addressText");
    QTest::newRow("IPv4") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6") << QStringLiteral("::1");
}

void tst_TcpConnectionManager::acceptsClients()
{
    QFETCH(QString, addressText);
    const QHostAddress address(addressText);
    MvQtTcpConnectionManager manager;
    // A machine may lack IPv6, which skips that row. IPv4 loopback is taken for granted, so there
    // the same failure fails the test.
    if (!manager.listen(address, 0)) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            QSKIP("No IPv6 loopback on this machine");
        QFAIL("Cannot listen on the IPv4 loopback");
    }

    const Peer first = connectPeer(manager, address);
    const Peer second = connectPeer(manager, address);
    QVERIFY(first.device);
    QVERIFY(second.device);

    QVERIFY(first.id != second.id);
    // Sorted on both sides of the comparison, because the manager promises no order.
    QList<quint64> ids = manager.clientIDs();
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, (QList<quint64> {std::min(first.id, second.id), std::max(first.id, second.id)}));
    for (const Peer *peer : {&first, &second}) {
        QCOMPARE(peer->id, quint64(quintptr(peer->device)));
        QCOMPARE(manager.clientDevice(peer->id), peer->device);
        auto *socket = qobject_cast<QTcpSocket *>(peer->device);
        QVERIFY(socket);
        // As a child of the manager the socket is deleted along with it, which
        // destroyWhileListening() relies on.
        QCOMPARE(socket->parent(), &manager);
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    }

    // Written on the second connection and looked for on both: 4 bytes there and none at the first
    // show that the devices are not mixed up.
    second.socket->write("ping");
    QTRY_COMPARE_WITH_TIMEOUT(second.device->bytesAvailable(), qint64(4), 5000);
    QCOMPARE(second.device->readAll(), QByteArray("ping"));
    QCOMPARE(first.device->bytesAvailable(), qint64(0));
}

void tst_TcpConnectionManager::peerClosing()
{
    MvQtTcpConnectionManager manager;
    QVERIFY(manager.listen(QHostAddress::LocalHost, 0));
    const Peer peer = connectPeer(manager);
    QVERIFY(peer.device);
    // Turns null when the socket is deleted, which shows the deletion without touching a dangling
    // pointer.
    const QPointer<QIODevice> device = peer.device;
    struct Announcement
    {
        QIODevice *device;
        quint64 id;
        // Read while the signal is delivered, since the device may be gone by the time the test
        // looks. It must still be open then, so that a receiver can read what is left.
        bool open;
    };
    QList<Announcement> announced;
    // Created inside the first announcement, so the two lines logged before it stay out and
    // whatever comes later is caught.
    std::unique_ptr<LogRecorder> afterAnnouncement;
    QObject::connect(&manager, &MvQtAbstractConnectionManager::disconnected, [&](QIODevice *lost, qulonglong id) {
        announced.append({lost, id, lost->isOpen()});
        // A second announcement must not replace the recorder, as that would throw away the very
        // lines the test looks for.
        if (!afterAnnouncement)
            afterAnnouncement = std::make_unique<LogRecorder>();
    });

    expectDisconnectLines(1, idList(peer.id));
    peer.socket->disconnectFromHost();

    QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, 5000);
    QCOMPARE(announced.at(0).device, peer.device);
    QCOMPARE(announced.at(0).id, peer.id);
    QVERIFY(announced.at(0).open);
    QCOMPARE(manager.clientCount(), 0);
    // Waiting for the deletion gives a second report every chance to arrive before the counts are
    // checked again.
    QTRY_VERIFY_WITH_TIMEOUT(device.isNull(), 5000);
    // The report that did not drive the drop (error() or disconnected()) was
    // cut off, so disconnect() ran once: nothing was logged after it.
    QCOMPARE(announced.size(), 1);
    QVERIFY(afterAnnouncement);
    QCOMPARE(afterAnnouncement->texts(), QStringList());
}

void tst_TcpConnectionManager::managerDropsClient()
{
    MvQtTcpConnectionManager manager;
    QVERIFY(manager.listen(QHostAddress::LocalHost, 0));
    const Peer dropped = connectPeer(manager);
    const Peer kept = connectPeer(manager);
    QVERIFY(dropped.device);
    QVERIFY(kept.device);
    const QPointer<QIODevice> device = dropped.device;
    QSignalSpy disconnectedSpy(&manager, &MvQtAbstractConnectionManager::disconnected);

    // The outer disconnect() still sees both clients. The nested one described next sees the kept
    // client alone.
    expectDisconnectLines(2, dropped.id, kept.id);
    // closeDevice() makes the socket emit disconnected() at once, which is
    // still routed and so comes back for an id that is gone.
    expectDisconnectLines(1, idList(kept.id));
    expectUnknownID();
    manager.disconnect(dropped.id);

    // disconnect() ran twice but announced once: the nested call found no such id and stopped
    // there.
    QCOMPARE(disconnectedSpy.size(), 1);
    QCOMPARE(disconnectedSpy.at(0).at(1).toULongLong(), dropped.id);
    // Closed but not yet deleted when disconnect() returns, so a caller that holds the device does
    // not have a dangling pointer at once. The deletion needs the event loop, which runs below.
    QVERIFY(!device.isNull());
    QVERIFY(!device->isOpen());

    // The dropped socket goes without another word.
    LogRecorder afterDrop;
    QTRY_VERIFY_WITH_TIMEOUT(device.isNull(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(dropped.socket->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(disconnectedSpy.size(), 1);
    QCOMPARE(afterDrop.texts(), QStringList());
    // The other client must keep both its entry and its connection.
    QCOMPARE(manager.clientIDs(), QList<quint64> {kept.id});
    QCOMPARE(qobject_cast<QTcpSocket *>(kept.device)->state(), QAbstractSocket::ConnectedState);
}

// A drop right after a write, as when a last message goes out before the
// client is let go.
void tst_TcpConnectionManager::droppedClientReceivesPendingData()
{
    MvQtTcpConnectionManager manager;
    QVERIFY(manager.listen(QHostAddress::LocalHost, 0));
    const Peer peer = connectPeer(manager);
    QVERIFY(peer.device);
    const QPointer<QIODevice> device = peer.device;
    QByteArray received;
    QObject::connect(peer.socket.get(), &QIODevice::readyRead, [&] { received += peer.socket->readAll(); });
    // 1048576 bytes. write() on a QTcpSocket queues them and the event loop sends them, so the
    // drop that follows at once finds them still unsent.
    const QByteArray payload(1 << 20, 'x');

    expectDisconnectLines(1, idList(peer.id));
    // The socket reports its disconnection once it has sent everything.
    expectDisconnectLines(0, "()");
    expectUnknownID();
    // Nothing is logged from the drop until the socket has sent everything.
    std::unique_ptr<LogRecorder> whileSending;
    QStringList loggedWhileSending;
    auto *serverSide = qobject_cast<QAbstractSocket *>(peer.device);
    QVERIFY(serverSide);
    // QAbstractSocket emits stateChanged() before disconnected(). The recorder is therefore gone
    // before the late disconnect() logs the lines expected above.
    QObject::connect(serverSide, &QAbstractSocket::stateChanged, serverSide, [&](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState && whileSending) {
            loggedWhileSending = whileSending->texts();
            whileSending.reset();
        }
    });
    // From a running event loop, which handles deferred deletions before it
    // polls the sockets again.
    QEventLoop loop;
    QTimer::singleShot(0, &manager, [&] {
        peer.device->write(payload);
        manager.disconnect(peer.id);
        // Starts after disconnect() has returned, so the lines of the drop itself are not counted.
        whileSending = std::make_unique<LogRecorder>();
    });
    // The client's view ends the wait: it sees the close after the last byte. The timer keeps a
    // lost connection from hanging the test.
    QObject::connect(peer.socket.get(), &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    received += peer.socket->readAll();
    // Still set if the server's socket never became unconnected. Read before the reset below,
    // which clears it.
    const bool stillSending = bool(whileSending);
    whileSending.reset();

    QVERIFY(!stillSending);
    QCOMPARE(loggedWhileSending, QStringList());
    QCOMPARE(peer.socket->state(), QAbstractSocket::UnconnectedState);
    // All 1048576 bytes must arrive; a drop that aborted the socket would lose some.
    QCOMPARE(received.size(), payload.size());
    LogRecorder afterwards;
    QTRY_VERIFY_WITH_TIMEOUT(device.isNull(), 5000);
    QCOMPARE(afterwards.texts(), QStringList());
}

// A dropped client that never reads must not keep its socket and what it
// still holds once the drain time is over.
void tst_TcpConnectionManager::stalledPeerIsLetGo()
{
    MvQtTcpConnectionManager manager;
    QVERIFY(manager.listen(QHostAddress::LocalHost, 0));
    const Peer peer = connectPeer(manager);
    QVERIFY(peer.device);
    peer.socket->setReadBufferSize(1); // stops taking bytes from the kernel
    const QPointer<QIODevice> device = peer.device;
    // Set up before the write, so that progress after the drop can be seen.
    QSignalSpy written(peer.device, &QIODevice::bytesWritten);
    expectDisconnectLines(1, idList(peer.id));
    // When the drain time ends the socket disconnects, and its report comes back for an id that is
    // already removed.
    expectDisconnectLines(0, "()");
    expectUnknownID();
    // 67108864 bytes, far more than the kernel usually buffers for a connection, so the socket
    // cannot finish sending to a client that does not read.
    peer.device->write(QByteArray(64 << 20, 'x'));
    manager.disconnect(peer.id);
    // Still sending after the drop, and still there once deferred deletions
    // have run: it goes when the drain time is over.
    QVERIFY(written.wait(5000));
    // Forces deletions that are already scheduled. A socket given a plain deleteLater() on the
    // drop would vanish here, with its data unsent.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(device);
    // The 3000 ms on top leave room for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(device.isNull(), MvQtTcpConnectionManager::DrainTimeoutMs + 3000);
}

// A receiver of newConnection that runs an event loop may let the peer go
// before its report is routed; the client must still be dropped, once.
void tst_TcpConnectionManager::peerLeavesWhileBeingAnnounced()
{
    MvQtTcpConnectionManager manager;
    QVERIFY(manager.listen(QHostAddress::LocalHost, 0));
    // Connected by hand, not with connectPeer(), because the receiver below needs the socket while
    // the announcement is still being delivered.
    QTcpSocket peer;
    QSignalSpy disconnectedSpy(&manager, &MvQtAbstractConnectionManager::disconnected);
    QPointer<QIODevice> announcedDevice;
    bool leftDuringAnnouncement = false;
    QObject::connect(&manager, &MvQtAbstractConnectionManager::newConnection, &manager, [&](QIODevice *device) {
        announcedDevice = device;
        // The nested wait lets the device emit disconnected() before newConnection has returned. A
        // manager that relied on that signal after the announcement would miss it and keep the
        // client for good.
        QSignalSpy left(qobject_cast<QAbstractSocket *>(device), &QAbstractSocket::disconnected);
        peer.disconnectFromHost();
        leftDuringAnnouncement = left.wait(5000);
    });
    std::unique_ptr<LogRecorder> afterDrop;
    QObject::connect(&manager, &MvQtAbstractConnectionManager::disconnected, &manager, [&] {
        if (!afterDrop)
            afterDrop = std::make_unique<LogRecorder>();
    });
    QTest::ignoreMessage(QtDebugMsg, "client count is:  1");
    // The id is not known before the client connects, so any single number is accepted.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^list of client ids:  \\(\\d+\\)$")));
    peer.connectToHost(QHostAddress::LocalHost, manager.serverPort());
    QVERIFY(disconnectedSpy.wait(5000));
    // Without this the test could pass although the peer left later, in the ordinary way.
    QVERIFY(leftDuringAnnouncement);
    // Once the socket is deleted, nothing can report the client again.
    QTRY_VERIFY_WITH_TIMEOUT(announcedDevice.isNull(), 5000);
    QCOMPARE(disconnectedSpy.size(), 1);
    QCOMPARE(manager.clientCount(), 0);
    QVERIFY(afterDrop);
    QCOMPARE(afterDrop->texts(), QStringList());
}

void tst_TcpConnectionManager::stopListeningKeepsClients()
{
    MvQtTcpConnectionManager manager;
    QVERIFY(manager.listen(QHostAddress::LocalHost, 0));
    // Kept because serverPort() is 0 once listening stops.
    const quint16 port = manager.serverPort();
    const Peer peer = connectPeer(manager);
    QVERIFY(peer.device);

    manager.stopListening();

    QVERIFY(!manager.isListening());
    QVERIFY(connectionRefused(port));
    QCOMPARE(manager.clientIDs(), QList<quint64> {peer.id});
    peer.socket->write("still here");
    // 10 bytes towards the manager, then 8 back: the connection must work in both directions
    // without the listening server.
    QTRY_COMPARE_WITH_TIMEOUT(peer.device->bytesAvailable(), qint64(10), 5000);
    QCOMPARE(peer.device->readAll(), QByteArray("still here"));
    peer.device->write("and here");
    QTRY_COMPARE_WITH_TIMEOUT(peer.socket->bytesAvailable(), qint64(8), 5000);
}

void tst_TcpConnectionManager::destroyWhileListening()
{
    // On the heap, so that the test decides when it is destroyed.
    auto *manager = new MvQtTcpConnectionManager;
    QVERIFY(manager->listen(QHostAddress::LocalHost, 0));
    const quint16 port = manager->serverPort();
    const Peer first = connectPeer(*manager);
    const Peer second = connectPeer(*manager);
    QVERIFY(first.device);
    QVERIFY(second.device);
    const QPointer<QIODevice> firstDevice = first.device;
    const QPointer<QIODevice> secondDevice = second.device;
    QSignalSpy disconnectedSpy(manager, &MvQtAbstractConnectionManager::disconnected);
    LogRecorder log;

    delete manager;

    // Checked with no event loop in between: the sockets must go with the manager, not by a
    // deferred deletion.
    QVERIFY(firstDevice.isNull());
    QVERIFY(secondDevice.isNull());
    // Destruction is silent: receivers hear of no lost clients while the manager is going away.
    QCOMPARE(disconnectedSpy.size(), 0);
    QVERIFY(connectionRefused(port));
    QTRY_COMPARE_WITH_TIMEOUT(first.socket->state(), QAbstractSocket::UnconnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(second.socket->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(log.texts(), QStringList());
}

// The signal delivery during which the receiver deletes the manager.
enum class DestroyedWhen { PeerCloses, ManagerDropsClient, ClientArrives };
// Lets addColumn() and QFETCH carry the enum in a QVariant.
Q_DECLARE_METATYPE(DestroyedWhen)

void tst_TcpConnectionManager::destroyedFromReceiver_data()
{
    QTest::addColumn<DestroyedWhen>("when");
    QTest::newRow("peer closes") << DestroyedWhen::PeerCloses;
    QTest::newRow("manager drops the client") << DestroyedWhen::ManagerDropsClient;
    QTest::newRow("client arrives") << DestroyedWhen::ClientArrives;
}

// A receiver deleting the manager outright: the socket, server and mapper
// whose signal is being delivered must survive that delivery.
void tst_TcpConnectionManager::destroyedFromReceiver()
{
    QFETCH(DestroyedWhen, when);
    // Turns null once the receiver has deleted the manager, which is what the test waits for.
    QPointer<MvQtTcpConnectionManager> manager = new MvQtTcpConnectionManager;
    QVERIFY(manager->listen(QHostAddress::LocalHost, 0));
    const quint16 port = manager->serverPort();
    const auto destroyManager = [&] { delete manager.data(); };

    Peer peer;
    QPointer<QIODevice> device;
    // connectPeer() does not fit here, as the manager is gone before it could return, so the
    // receiver stores the device itself.
    if (when == DestroyedWhen::ClientArrives) {
        QObject::connect(manager, &MvQtAbstractConnectionManager::newConnection, [&](QIODevice *arrived) {
            device = arrived;
            destroyManager();
        });
        peer.socket = std::make_unique<QTcpSocket>();
        peer.socket->connectToHost(QHostAddress::LocalHost, port);
    } else {
        peer = connectPeer(*manager);
        QVERIFY(peer.device);
        device = peer.device;
        QObject::connect(manager, &MvQtAbstractConnectionManager::disconnected, destroyManager);
        // One pair of lines and no warning about an unknown id, unlike managerDropsClient(): the
        // manager no longer exists when the socket reports its disconnection. In the
        // ManagerDropsClient case disconnect() is still running while its object is deleted.
        expectDisconnectLines(1, idList(peer.id));
        if (when == DestroyedWhen::PeerCloses)
            peer.socket->disconnectFromHost();
        else
            manager->disconnect(peer.id);
    }

    QTRY_VERIFY_WITH_TIMEOUT(manager.isNull(), 5000);
    QVERIFY(connectionRefused(port));
    QTRY_COMPARE_WITH_TIMEOUT(peer.socket->state(), QAbstractSocket::UnconnectedState, 5000);
    // The device may outlive the manager until its signal has been delivered, so its deletion is
    // waited for.
    QTRY_VERIFY_WITH_TIMEOUT(device.isNull(), 5000);
}

void tst_TcpConnectionManager::createSocketRejectsUnusableDescriptor()
{
    ExposedManager manager;

    QTest::ignoreMessage(QtWarningMsg, "MvQtTcpConnectionManager::createSocket: cannot take over the connection");
    QCOMPARE(manager.createSocket(-1), nullptr);
    // A null result is not enough: a socket left behind as a child would stay until the manager is
    // destroyed.
    QVERIFY(manager.findChildren<QTcpSocket *>().isEmpty());
}

// Creates a QCoreApplication, so the tests have an event loop but need no display.
QTEST_GUILESS_MAIN(tst_TcpConnectionManager)
#include "tst_tcpconnectionmanager.moc"
