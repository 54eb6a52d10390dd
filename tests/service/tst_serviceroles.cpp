// SPDX-License-Identifier: BSD-3-Clause
#include "servicefixture.h"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>

#include <algorithm>

// The element's two roles as an application drives them: connecting to a
// server, listening for clients, dropping either, and tearing down.
class tst_ServiceRoles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot and cleanup() around each data row as well as around each plain test,
    // so every row starts and ends with the same checks.
    void init();
    void cleanup();

    void newElementHasNoRole();
    void debugSwitch_data();
    void debugSwitch();

    void clientRelaysConnectionAndLoss();
    void clientFailureDropsSocket();
    void applicationDisconnectEmitsNothing();
    void secondConnectReplacesSocket();
    void connectFromInsideSocketDelivery_data();
    void connectFromInsideSocketDelivery();
    void defaultPortIs80();

    void listen_data();
    void listen();
    void listenRefusesBadAddresses_data();
    void listenRefusesBadAddresses();
    void portTakesLow16Bits();
    void clientsGetIdsAndLeaveOnce();
    void disconnectClientWarnings();
    void disconnectAllDropsBothRoles();
    void stopListeningKeepsClients();
    void destructionClosesEverything();
    void elementDestroyedByItsOwnSignal_data();
    void elementDestroyedByItsOwnSignal();
};

void tst_ServiceRoles::init()
{
    // The constructor of an element reads this variable, so a value inherited from the calling
    // shell would change what the tests log and expect.
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_ServiceRoles::cleanup()
{
    // Runs after the test's locals have been destroyed, also when a failed QVERIFY returned early,
    // so it sees what outlived them.
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_ServiceRoles::newElementHasNoRole()
{
    MorvanePlugin service;
    QVERIFY(!service.isServer());
    QVERIFY(!service.isClient());
    // ignoreMessage is a demand as well as a filter: the test fails if the exact text does not
    // arrive. That makes the warning part of what is tested.
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::clients: not a server");
    QVERIFY(service.clients().isEmpty());
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::disconnectServer: not connected to a server");
    service.disconnectServer();
    service.disconnectAll(); // silent in neither role
}

void tst_ServiceRoles::debugSwitch_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("enabled");
    // A value counts as on when it reads as a decimal integer other than zero. 7 and -1 switch it
    // on, while 0, an empty value, a word and 0x1 leave it off.
    QTest::newRow("1") << QByteArray("1") << true;
    QTest::newRow("7") << QByteArray("7") << true;
    QTest::newRow("-1") << QByteArray("-1") << true;
    QTest::newRow("0") << QByteArray("0") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("word") << QByteArray("yes") << false;
    QTest::newRow("hex") << QByteArray("0x1") << false;
    // A null QByteArray, unlike the empty one in the "empty" row, tells the test to remove the
    // variable instead of setting it.
    QTest::newRow("unset") << QByteArray() << false;
}

void tst_ServiceRoles::debugSwitch()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, enabled);
    {
        // The latest constructor decides for the whole process.
        qputenv("MVQT_RPCSERVICE_DEBUG", enabled ? "0" : "1");
        // Puts the process-wide switch in the opposite state first. For the row "7" this element
        // sees "0" and turns it off, so the later check cannot pass on a state that was already
        // right.
        MorvanePlugin earlier;
        QCOMPARE(MorvanePlugin::debugEnabled(), !enabled);
    }
    // isNull() separates the "unset" row from the "empty" one; isEmpty() would be true for both.
    if (value.isNull())
        qunsetenv("MVQT_RPCSERVICE_DEBUG");
    else
        qputenv("MVQT_RPCSERVICE_DEBUG", value);
    MorvanePlugin service;
    QCOMPARE(MorvanePlugin::debugEnabled(), enabled);
    // A QCOMPARE that fails above returns before this line; init() then clears the variable for
    // the next row.
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
}

void tst_ServiceRoles::clientRelaysConnectionAndLoss()
{
    ClientFixture client;
    QVERIFY(client.isReady());

    // The loss starts at the far end, so the element has to notice it from its own socket and give
    // up the client role without a call from the application.
    client.peer->socket()->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(!client.service.isClient(), 5000);
    // Either report may drive the loss; it reaches QML once and drops the socket.
    QCOMPARE(client.disconnected.size() + client.errors.size(), 1);
    // Still one: losing the server must not bring a second connection report.
    QCOMPARE(client.connected.size(), 1);
    // The role ended with the loss, so an explicit disconnect now finds no server and warns.
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::disconnectServer: not connected to a server");
    client.service.disconnectServer();
}

void tst_ServiceRoles::clientFailureDropsSocket()
{
    // The helper's zero means that it found no port, hence the check before use.
    const quint16 closedPort = closedLoopbackPort();
    QVERIFY(closedPort);

    MorvanePlugin service;
    QSignalSpy errors(&service, &MorvanePlugin::serverError);
    QSignalSpy disconnected(&service, &MorvanePlugin::disconnectedFromServer);
    service.connect(QStringLiteral("127.0.0.1"), closedPort);
    // Taken straight after connect(), before the event loop can report the failure. The socket is
    // a child of the element, and the QPointer turns null when it is deleted.
    const QPointer<QTcpSocket> attempt = service.findChild<QTcpSocket *>();
    QVERIFY(attempt);
    QVERIFY(errors.wait(5000));
    QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(), QAbstractSocket::ConnectionRefusedError);
    // The role is already gone when the error has been reported, before the socket itself is
    // deleted.
    QVERIFY(!service.isClient());
    // Once the failed socket is deleted, it can report nothing more.
    QTRY_VERIFY_WITH_TIMEOUT(attempt.isNull(), 5000);
    QCOMPARE(errors.size(), 1);
    // An attempt that never connected ends in an error and is not also reported as a lost server.
    QCOMPARE(disconnected.size(), 0);
}

void tst_ServiceRoles::applicationDisconnectEmitsNothing()
{
    ClientFixture client;
    QVERIFY(client.isReady());
    // The element is expected to stay silent here, so the far end's signal is what shows that the
    // connection closed.
    QSignalSpy peerGone(client.peer->socket(), &QAbstractSocket::disconnected);

    client.service.disconnectServer();
    QVERIFY(!client.service.isClient());
    QVERIFY(peerGone.wait(5000)); // the connection really closes
    // Checked after the wait above, which ran the event loop, so a report arriving late from the
    // dropped socket would have been counted.
    QCOMPARE(client.disconnected.size(), 0);
    QCOMPARE(client.errors.size(), 0);
}

void tst_ServiceRoles::secondConnectReplacesSocket()
{
    // Two servers on different ports, so that the second connect() really goes elsewhere. Port 0
    // lets the system pick a free one for each.
    QTcpServer first;
    QTcpServer second;
    QVERIFY(first.listen(QHostAddress::LocalHost, 0));
    QVERIFY(second.listen(QHostAddress::LocalHost, 0));
    MorvanePlugin service;
    QSignalSpy connected(&service, &MorvanePlugin::connectedToServer);
    service.connect(QStringLiteral("127.0.0.1"), first.serverPort());
    QVERIFY(connected.wait(5000));
    QPointer<QTcpSocket> old = service.findChild<QTcpSocket *>();
    QVERIFY(old);

    service.connect(QStringLiteral("127.0.0.1"), second.serverPort());
    // No event loop turn lies between connect() and this check, so a deletion put off with
    // deleteLater() would fail it.
    QVERIFY(old.isNull()); // deleted at once
    QVERIFY(service.isClient());
    QVERIFY(connected.wait(5000));
    // The spy counts from the start: one connection to the first server and one to the second.
    QCOMPARE(connected.size(), 2);
    QCOMPARE(service.findChildren<QTcpSocket *>().size(), 1);
}

void tst_ServiceRoles::connectFromInsideSocketDelivery_data()
{
    QTest::addColumn<QString>("signal");
    QTest::newRow("connectedToServer") << QStringLiteral("connected");
    QTest::newRow("serverError") << QStringLiteral("error");
}

void tst_ServiceRoles::connectFromInsideSocketDelivery()
{
    QFETCH(QString, signal);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const quint16 closedPort = closedLoopbackPort();
    QVERIFY(closedPort);

    MorvanePlugin service;
    QSignalSpy connected(&service, &MorvanePlugin::connectedToServer);
    bool reconnected = false;
    QPointer<QTcpSocket> replaced;
    // Runs inside the element's signal. The replacement's own connectedToServer calls it again in
    // the "connected" row, so the flag is set before connect() to stop an endless chain of
    // reconnects.
    auto reconnect = [&] {
        if (reconnected)
            return;
        reconnected = true;
        // The socket that is delivering this signal is replaced under it.
        replaced = service.findChild<QTcpSocket *>();
        service.connect(QStringLiteral("127.0.0.1"), server.serverPort());
    };
    if (signal == QLatin1String("connected")) {
        QObject::connect(&service, &MorvanePlugin::connectedToServer, reconnect);
        service.connect(QStringLiteral("127.0.0.1"), server.serverPort());
    } else {
        // This row starts at a closed port, so the first signal is the error, and the replacement
        // then goes to the listening server.
        QObject::connect(&service, &MorvanePlugin::serverError, reconnect);
        service.connect(QStringLiteral("127.0.0.1"), closedPort);
    }
    QTRY_VERIFY_WITH_TIMEOUT(reconnected, 5000);
    // The replacement survives the rest of the old socket's delivery.
    QVERIFY(service.isClient());
    // In the "connected" row the first socket and its replacement each report once, which makes 2.
    // In the "error" row the first attempt never connects, which leaves 1.
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), signal == QLatin1String("connected") ? 2 : 1, 5000);
    // Once the replaced socket is deleted, the rest of its delivery is over.
    QTRY_VERIFY_WITH_TIMEOUT(replaced.isNull(), 5000);
    QVERIFY(service.isClient());
    // With the old socket deleted, the one child left is the replacement.
    QCOMPARE(service.findChildren<QTcpSocket *>().size(), 1);
}

void tst_ServiceRoles::defaultPortIs80()
{
    QTcpServer http;
    // Many systems let only privileged processes bind ports below 1024, so a failure here says
    // nothing about the element and skips the test.
    if (!http.listen(QHostAddress::LocalHost, 80))
        QSKIP("port 80 on loopback is taken or needs privileges here");
    MorvanePlugin service;
    QSignalSpy connected(&service, &MorvanePlugin::connectedToServer);
    // Calls by name with one argument, as QML can, so the port comes from the default in the
    // declaration as the meta-object exposes it.
    QVERIFY(QMetaObject::invokeMethod(&service, "connect", Q_ARG(QString, QStringLiteral("127.0.0.1"))));
    QVERIFY(service.isClient());
    QVERIFY(connected.wait(5000));
    // The connection may have been taken in during the wait above. waitForNewConnection() alone
    // would then wait for another one and time out.
    QVERIFY(http.hasPendingConnections() || http.waitForNewConnection(5000));
}

void tst_ServiceRoles::listen_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("connectTo");
    QTest::newRow("IPv4 loopback") << QStringLiteral("127.0.0.1") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6 loopback") << QStringLiteral("::1") << QStringLiteral("::1");
    QTest::newRow("any IPv4") << QStringLiteral("0.0.0.0") << QStringLiteral("127.0.0.1");
}

void tst_ServiceRoles::listen()
{
    QFETCH(QString, address);
    QFETCH(QString, connectTo);
    if (address == QLatin1String("::1")) {
        QTcpServer probe;
        // The probe gives up its port at the end of this block; it tells a machine without IPv6
        // from an element that fails to listen on it.
        if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("no IPv6 loopback on this machine");
    }
    MorvanePlugin service;
    const quint16 port = listenOnFreePort(service, address);
    QVERIFY(port != 0);
    QVERIFY(service.isServer());
    QVERIFY(!service.isClient());
    QVERIFY(service.clients().isEmpty());

    QSignalSpy clientConnected(&service, &MorvanePlugin::clientConnected);
    RawPeer peer;
    QVERIFY(peer.connectTo(port, QHostAddress(connectTo)));
    QVERIFY(clientConnected.wait(5000));
    // The id carried by the signal is the same one that clients() lists.
    QCOMPARE(service.clients(), QList<quint64> {clientConnected.first().first().toULongLong()});
    // A second listen on a listening element is refused.
    QTest::ignoreMessage(QtWarningMsg, "QTcpServer::listen() called when already listening");
    // Port 0 asks for any free port, so the refusal cannot come from a port already in use.
    QVERIFY(!service.listen(address, 0));
}

void tst_ServiceRoles::listenRefusesBadAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("empty (the default)") << QString();
    QTest::newRow("word") << QStringLiteral("localhost");
    // 300 does not fit in one part of an IPv4 address, which ends at 255.
    QTest::newRow("bad IPv4") << QStringLiteral("127.0.0.300");
}

void tst_ServiceRoles::listenRefusesBadAddresses()
{
    QFETCH(QString, address);
    MorvanePlugin service;
    QVERIFY(!service.listen(address, 0));
    QVERIFY(!service.isServer());
    // Starts as true, so that an invocation which leaves the result untouched fails the check
    // below.
    bool result = true;
    // Called by name without arguments, which uses the declared defaults for both address and
    // port.
    QVERIFY(QMetaObject::invokeMethod(&service, "listen", Q_RETURN_ARG(bool, result)));
    QVERIFY(!result);
}

void tst_ServiceRoles::portTakesLow16Bits()
{
    const quint16 port = closedLoopbackPort();
    QVERIFY(port);
    MorvanePlugin service;
    // Adding 65536 leaves the low 16 bits alone. With port 50000 the argument is 115536, and
    // 115536 - 65536 gives 50000 again.
    QVERIFY(service.listen(QStringLiteral("127.0.0.1"), int(port) + 65536));
    QCOMPARE(serverPort(service), port);
}

void tst_ServiceRoles::clientsGetIdsAndLeaveOnce()
{
    ServerFixture fixture(2);
    QVERIFY(fixture.isReady());
    MorvanePlugin &service = fixture.service;
    QSignalSpy disconnected(&service, &MorvanePlugin::clientDisconnected);
    const quint64 firstId = fixture.id(0);
    const quint64 secondId = fixture.id(1);
    QVERIFY(firstId != secondId);
    QList<quint64> ids = service.clients();
    // The order in which clients() returns the ids is no part of the test, so both sides are put
    // in ascending order.
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, QList<quint64>({std::min(firstId, secondId), std::max(firstId, secondId)}));

    // Fetched while the id still belongs to a connected client, to watch the device after the
    // client has left.
    const QPointer<QIODevice> firstDevice = service.connectionManager()->clientDevice(firstId);
    // Both lines are expected with the leaving client still included: a count of 2 and two ids,
    // though one client remains afterwards.
    QTest::ignoreMessage(QtDebugMsg, "client count is:  2");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^list of client ids:  \\(\\d+, \\d+\\)$")));
    fixture.peer(0)->socket()->disconnectFromHost();
    QVERIFY(disconnected.wait(5000));
    // Once its socket is deleted, nothing can report the first client again.
    QTRY_VERIFY_WITH_TIMEOUT(firstDevice.isNull(), 5000);
    QCOMPARE(disconnected.size(), 1);
    QCOMPARE(disconnected.first().first().toULongLong(), firstId);
    QCOMPARE(service.clients(), QList<quint64> {secondId});
}

void tst_ServiceRoles::disconnectClientWarnings()
{
    MorvanePlugin service;
    // The role is checked before the id: the same 7 gives this warning without a server and the
    // other one once the element listens.
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::disconnectClient: not operating as a server");
    service.disconnectClient(7);
    QVERIFY(listenOnFreePort(service));
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::disconnectClient: no client with specified ID");
    service.disconnectClient(7);
}

void tst_ServiceRoles::disconnectAllDropsBothRoles()
{
    ServerFixture upstream(0);
    QVERIFY(upstream.isReady());
    QSignalSpy upstreamClients(&upstream.service, &MorvanePlugin::clientConnected);
    QSignalSpy upstreamLost(&upstream.service, &MorvanePlugin::clientDisconnected);
    MorvanePlugin service; // listens and is a client of upstream at once
    service.connect(QStringLiteral("127.0.0.1"), upstream.port);
    QVERIFY(upstreamClients.wait(5000));
    // Gives the same element two clients of its own while it is still a client of upstream.
    ServerFixture fixture(service, 2);
    QVERIFY(fixture.isReady());
    QSignalSpy gone(&service, &MorvanePlugin::clientDisconnected);

    // Expected before the call, because the drops and their log lines happen inside
    // disconnectAll().
    expectClientDropLog();
    expectClientDropLog();
    expectClientDropLog(false); // upstream's, whenever it sees its client go
    service.disconnectAll();
    // Nothing has run the event loop since the call, so both signals were emitted synchronously.
    QCOMPARE(gone.size(), 2); // before disconnectAll returns
    QVERIFY(!service.isClient());
    QVERIFY(service.isServer()); // still listening
    QVERIFY(fixture.peer(0)->waitForDisconnected());
    QVERIFY(fixture.peer(1)->waitForDisconnected());
    // upstream learns of the loss from its own socket, possibly during the two waits above. The
    // size is looked at first, since wait() needs a further signal.
    QVERIFY(upstreamLost.size() > 0 || upstreamLost.wait(5000));
}

void tst_ServiceRoles::stopListeningKeepsClients()
{
    ServerFixture fixture(2);
    QVERIFY(fixture.isReady());
    MorvanePlugin &service = fixture.service;

    service.stopListening();
    // The server role outlasts the listening socket: with two clients connected, the element still
    // counts as a server.
    QVERIFY(service.isServer());
    QCOMPARE(service.clients().size(), 2);
    QVERIFY(connectionRefused(fixture.port));
    QTest::ignoreMessage(QtWarningMsg, "MvQtTcpConnectionManager: Not listening");
    service.stopListening();
}

void tst_ServiceRoles::destructionClosesEverything()
{
    auto *service = new MorvanePlugin;
    QPointer<MorvanePlugin> alive(service);
    // Deletes the element if a check returns early, and does nothing after the delete below, as
    // the QPointer is null by then. Declared before the fixtures, it runs after they are gone, so
    // the element they refer to outlives them on that path.
    const auto deleteIfAlive = qScopeGuard([&] { delete alive.data(); });
    ServerFixture fixture(*service, 2);
    QVERIFY(fixture.isReady());
    QSignalSpy gone(service, &MorvanePlugin::clientDisconnected);
    ClientFixture upstream(*service);
    QVERIFY(upstream.isReady());

    delete service;
    // Destruction drops both clients without emitting clientDisconnected, unlike disconnectAll().
    QCOMPARE(gone.size(), 0);
    QVERIFY(fixture.peer(0)->waitForDisconnected());
    QVERIFY(fixture.peer(1)->waitForDisconnected());
    QVERIFY(upstream.peer->waitForDisconnected());
    QVERIFY(connectionRefused(fixture.port));
}

void tst_ServiceRoles::elementDestroyedByItsOwnSignal_data()
{
    QTest::addColumn<QString>("signal");
    QTest::newRow("connectedToServer") << QStringLiteral("connectedToServer");
    QTest::newRow("serverError") << QStringLiteral("serverError");
    QTest::newRow("clientConnected") << QStringLiteral("clientConnected");
    QTest::newRow("clientDisconnected in disconnectAll") << QStringLiteral("clientDisconnected");
}

// A handler of the element's own signals may destroy the element, as a QML
// document that unloads itself on a lost connection does.
void tst_ServiceRoles::elementDestroyedByItsOwnSignal()
{
    QFETCH(QString, signal);
    auto *service = new MorvanePlugin;
    QPointer<MorvanePlugin> alive(service);
    // The receiver for the handler's connection, which therefore ends with this local and not with
    // the test object.
    QObject context;
    // The sockets that are delivering go at a later turn; they are watched
    // until they have.
    QList<QPointer<QTcpSocket>> sockets;
    // The sockets are collected before the delete, since the parents that list them are gone
    // afterwards.
    auto destroyNow = [service, &sockets] {
        for (QTcpSocket *socket : service->findChildren<QTcpSocket *>())
            sockets.append(socket);
        // Accepted sockets are children of the connection manager, while the client role's socket
        // is a child of the element.
        for (QTcpSocket *socket : service->connectionManager()->findChildren<QTcpSocket *>())
            sockets.append(socket);
        delete service;
    };
    // Generic, because the signals differ in their parameters; destroyNow takes none and so fits
    // each of them.
    auto onSignal = [&](auto pointerToSignal) { QObject::connect(service, pointerToSignal, &context, destroyNow); };

    QTcpServer upstream;
    QVERIFY(upstream.listen(QHostAddress::LocalHost, 0));
    RawPeer a;
    RawPeer b;
    if (signal == QLatin1String("connectedToServer")) {
        onSignal(&MorvanePlugin::connectedToServer);
        service->connect(QStringLiteral("127.0.0.1"), upstream.serverPort());
    } else if (signal == QLatin1String("serverError")) {
        // A peer that closes is reported by error(); disconnected() shares its path.
        onSignal(&MorvanePlugin::serverError);
        service->connect(QStringLiteral("127.0.0.1"), upstream.serverPort());
        QVERIFY(upstream.hasPendingConnections() || upstream.waitForNewConnection(5000));
        upstream.nextPendingConnection()->disconnectFromHost(); // the peer closes
    } else if (signal == QLatin1String("clientConnected")) {
        onSignal(&MorvanePlugin::clientConnected);
        const quint16 port = listenOnFreePort(*service);
        QVERIFY(port);
        QVERIFY(a.connectTo(port));
    } else {
        const quint16 port = listenOnFreePort(*service);
        QVERIFY(port);
        QSignalSpy connected(service, &MorvanePlugin::clientConnected);
        QVERIFY(a.connectTo(port));
        QVERIFY(b.connectTo(port));
        // Both clients must be in before the handler is attached, so that disconnectAll() still
        // has a second one to drop when the first signal destroys the element.
        QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, 5000);
        onSignal(&MorvanePlugin::clientDisconnected);
        // The manager goes with the element inside the first drop, so
        // nothing more is logged.
        expectClientDropLog(false);
        service->disconnectAll();
    }
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 5000);
    // all_of() is true for an empty list, so without this check the wait below could pass with
    // nothing watched.
    QVERIFY(!sockets.isEmpty());
    const auto allGone = [&] {
        return std::all_of(sockets.cbegin(), sockets.cend(), [](const QPointer<QTcpSocket> &s) { return s.isNull(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allGone(), 5000);
    for (RawPeer *peer : {&a, &b}) {
        // Rows that do not use a or b leave them unconnected, and there is no close to wait for.
        if (peer->socket()->state() != QAbstractSocket::UnconnectedState)
            QVERIFY(peer->waitForDisconnected());
    }
}

QTEST_GUILESS_MAIN(tst_ServiceRoles)
#include "tst_serviceroles.moc"
