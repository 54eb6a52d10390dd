// SPDX-License-Identifier: BSD-3-Clause
#include "servicefixture.h"

#include <QtCore/QEasingCurve>
#include <QtCore/QJsonValue>
#include <QtCore/QPointF>

#include <QtCore/QDataStream>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <limits>

// Talks on one side, listens on the other: the same member names.
class Speaker : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void ping(const QVariant &a, const QVariant &b);
};

// Slot with the same name and parameters as the signal in Speaker, so that autoConnect on two
// connected elements links one to the other by the name "ping". Calls are kept as lists, which
// lets a test check the number, the order and the values at once.
class Listener : public QObject
{
    Q_OBJECT
public:
    QList<QVariantList> pings;
    std::function<void()> onPing;
public Q_SLOTS:
    // The call is recorded before the hook runs. A hook may drop the client, connect elsewhere or
    // delete the element, and the test can still count the call that set it off.
    void ping(const QVariant &a, const QVariant &b)
    {
        pings.append({a, b});
        if (onPing)
            onPing();
    }
};

// A property whose setter runs a hook, as a QML binding or handler might.
class Gauge : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant level READ level WRITE setLevel)
public:
    QVariant level() const { return m_level; }
    // Setting the same value again counts too: there is no comparison with the old level. The
    // property has no NOTIFY signal, so this class only serves the incoming direction. As in
    // Listener, the counter goes up before the hook runs.
    void setLevel(const QVariant &level)
    {
        m_level = level;
        ++sets;
        if (onSet)
            onSet();
    }
    int sets = 0;
    std::function<void()> onSet;

private:
    QVariant m_level;
};

// Signals of typed parameters: the common scalars, which the element turns
// into variants by their own constructors, and others, which take Qt's way.
class TypedSpeaker : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void scalars(bool a, int b, uint c, qlonglong d, qulonglong e, double f, const QString &g, const QByteArray &h);
    void others(float a, const QDateTime &b, const QVariant &c, const QStringList &d);
};

// Each test plays the element, MorvanePlugin, against raw peers or a second element on the local
// host. Log lines are announced with QTest::ignoreMessage before the step that causes them, since
// QTest matches only later messages and fails a test whose announced message never comes. Where a
// test must show that something was not sent or dispatched, it first waits for a later event, such
// as a marker message or a closed connection, and only then looks at the result.
class tst_ServiceMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void twoElementsTalkBothWays();
    void propertyEchoesBack();
    void everyClientGetsTheSameBytes();
    void framesOfOneTurnKeepTheirOrder_data();
    void framesOfOneTurnKeepTheirOrder();
    void elementDestroyedWithFramesOfTheTurn();
    void javaScriptValuesTravelAsPlainData();
    void typedSignalArgumentsKeepTheirTypes();
    void bothRolesAndNoRole();
    void callToListedClients();
    void valuesNoReaderTakesAreNotSent_data();
    void valuesNoReaderTakesAreNotSent();
    void outgoingDebugLines();

    void incomingFrames_data();
    void incomingFrames();
    void oversizedOrNegativeLengthDropsClient_data();
    void oversizedOrNegativeLengthDropsClient();
    void invalidDataFromServerDropsIt();
    void slotArgumentsAndFailures();
    void largeBurstInOneRead();
    void slotDropsItsOwnClient();
    void connectFromSlotInvokedByServer();
    void bytesWaitingWhenSocketIsSet();
    void elementDestroyedByDispatch_data();
    void elementDestroyedByDispatch();
    void clientConnectedHandlerRunsEventLoop();
    void clientConnectedHandlerDropsClient();
    void dataSentRightAfterConnecting();
    void incomingDebugLines();
};

void tst_ServiceMessages::init()
{
    // The debug switch must be off at the start of each test, whatever the environment of the test
    // run holds. Otherwise elements would write debug lines that no test announced. The tests that
    // want those lines set the variable themselves around the construction of their element.
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_ServiceMessages::cleanup()
{
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_ServiceMessages::twoElementsTalkBothWays()
{
    MorvanePlugin server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    MorvanePlugin client;
    // Both spies exist before the connection is started, so neither signal can be missed. The two
    // ends learn of the connection independently, which is why each has its own wait before
    // anything is bound or sent.
    QSignalSpy connected(&client, &MorvanePlugin::connectedToServer);
    QSignalSpy accepted(&server, &MorvanePlugin::clientConnected);
    // This is the element's own connect() with host and port, not QObject::connect. Tests that
    // connect a signal to a lambda therefore spell out QObject::connect.
    client.connect(QStringLiteral("127.0.0.1"), port);
    QVERIFY(connected.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, 5000);

    Speaker serverSpeaker, clientSpeaker;
    Listener serverListener, clientListener;
    Probe serverProbe, clientProbe;
    // The list overload returns false here, yet the speaker must be bound all the same: the
    // emission of serverSpeaker further down arrives only if it is. The result therefore cannot be
    // read as "nothing was connected".
    QVERIFY(server.autoConnect(QList<QObject *> {&serverSpeaker}) == false); // no children, still bound
    QVERIFY(server.autoConnect(&serverListener));
    QVERIFY(server.autoConnect(&serverProbe));
    QVERIFY(client.autoConnect(&clientSpeaker));
    QVERIFY(client.autoConnect(&clientListener));
    QVERIFY(client.autoConnect(&clientProbe));

    const QVariantMap map {{QStringLiteral("k"), 1.5}};
    // The accented letter shows that text is not cut down to ASCII on its way, and the nested list
    // that a variant inside a variant keeps its structure. The other direction then takes a map
    // and an invalid QVariant, which must arrive as invalid and not vanish from the argument list.
    Q_EMIT clientSpeaker.ping(QStringLiteral("héllo"), QVariantList {1, QStringLiteral("two")});
    QTRY_COMPARE_WITH_TIMEOUT(serverListener.pings.size(), 1, 5000);
    QCOMPARE(serverListener.pings.first(),
             QVariantList({QStringLiteral("héllo"), QVariantList {1, QStringLiteral("two")}}));
    Q_EMIT serverSpeaker.ping(map, QVariant());
    QTRY_COMPARE_WITH_TIMEOUT(clientListener.pings.size(), 1, 5000);
    QCOMPARE(clientListener.pings.first(), QVariantList({map, QVariant()}));

    // The server forwards its property; the client follows.
    serverProbe.setLevel(QStringLiteral("high"));
    QTRY_COMPARE_WITH_TIMEOUT(clientProbe.level(), QVariant(QStringLiteral("high")), 5000);
}

void tst_ServiceMessages::propertyEchoesBack()
{
    ServerFixture fixture(2);
    QVERIFY(fixture.isReady());
    RawPeer *sender = fixture.peer(0);
    RawPeer *other = fixture.peer(1);
    Probe probe;
    QVERIFY(fixture.service.autoConnect(&probe));
    // One incoming message sets the property, and the change of the property is then sent like any
    // local change. The message from one peer thus becomes a frame for both.
    sender->sendMessage(QStringLiteral("level"), 5);
    QTRY_COMPARE_WITH_TIMEOUT(probe.level(), QVariant(5), 5000);
    // No echo suppression: the sender hears its own value back.
    QVERIFY(sender->waitForMessages(1));
    QVERIFY(other->waitForMessages(1));
    // Comparing the whole list and not just its first entry also shows that the value came back
    // once only. A second echo already received would make the lists differ.
    const QList<MvQtMessage> echo {MvQtMessage(QStringLiteral("level"), {5})};
    QCOMPARE(sender->takeMessages(), echo);
    QCOMPARE(other->takeMessages(), echo);
}

void tst_ServiceMessages::everyClientGetsTheSameBytes()
{
    ServerFixture fixture(2);
    QVERIFY(fixture.isReady());
    RawPeer *a = fixture.peer(0);
    RawPeer *b = fixture.peer(1);
    fixture.service.call(QStringLiteral("abc"), 1);
    QVERIFY(a->waitForMessages(1));
    QVERIFY(b->waitForMessages(1));
    // The wire format, byte by byte. The length comes first in little-endian order and does not
    // count itself: hex 11 is 17, the sum of 4 + 3 + 1 + 4 + 1 + 4. The body is big-endian, as
    // QDataStream writes it: name length 3, "abc", one value, then the variant as type 2 (int), a
    // null flag of 0 and the number 1. The whole frame has 21 bytes. A change here breaks peers
    // that speak the present format.
    QCOMPARE(a->received,
             QByteArray::fromHex("11000000"
                                 "00000003"
                                 "616263"
                                 "01"
                                 "00000002"
                                 "00"
                                 "00000001"));
    QCOMPARE(b->received, a->received);
    QCOMPARE(a->takeNames(), QStringList {QStringLiteral("abc")});
    QCOMPARE(b->takeNames(), QStringList {QStringLiteral("abc")});
}

// The element collects a turn's frames per client and writes them at its
// end, on their own when they are large, ahead of time when they fill a
// batch, and before the client is let go: whatever the mix, each client gets
// every frame once, whole and in the order of the calls.
void tst_ServiceMessages::framesOfOneTurnKeepTheirOrder_data()
{
    // Payload sizes in bytes, one call for each entry. The index of an entry serves as sequence
    // number, so the rows only need to say how large the frames are.
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<bool>("dropFirstClient");

    // The count comes last: repeated(8, 200) is two hundred entries of 8. The result is returned
    // as a plain QList by value, so that a row can append further sizes to it, as the last one
    // does.
    const auto repeated = [](int size, int count) { return QList<int>() << QVector<int>(count, size).toList(); };
    QTest::newRow("a lone frame") << QList<int> {8} << false;
    QTest::newRow("small frames") << repeated(8, 200) << false;
    QTest::newRow("large frames between small ones") << QList<int> {8, 40000, 8, 8, 300000, 8, 40000} << false;
    QTest::newRow("more than one batch holds") << repeated(150, 600) << false;
    // The kernel takes only part of what goes to a peer that does not read
    // meanwhile: the rest waits in the socket, and later batches behind it.
    QTest::newRow("more than the kernel takes at once") << repeated(200, 50000) << false;
    // Fifty small frames, a large one and two more small ones make 53 calls before the client is
    // let go. The large frame in the middle must neither overtake the small ones before it nor be
    // lost with the two after it.
    QTest::newRow("client let go after the turn's frames") << (repeated(8, 50) << 40000 << 8 << 8) << true;
}

void tst_ServiceMessages::framesOfOneTurnKeepTheirOrder()
{
    QFETCH(QList<int>, sizes);
    QFETCH(bool, dropFirstClient);

    ServerFixture fixture(2);
    QVERIFY(fixture.isReady());
    // No event is handled between the calls: they all belong to one turn.
    for (int i = 0; i < sizes.size(); ++i)
        fixture.service.call(QStringLiteral("seq"), i, QByteArray(sizes.at(i), char('a' + i % 26)));
    // The client is let go in the same turn as the calls, before the event loop had a chance to
    // run. Frames still collected for it must therefore be written before its connection closes,
    // and the second client must not notice any of this.
    if (dropFirstClient) {
        expectClientDropLog();
        fixture.service.disconnectClient(fixture.id(0));
    }

    for (RawPeer *peer : {fixture.peer(0), fixture.peer(1)}) {
        // Both peers are held to the same list, the dropped one included. The sequence number
        // catches frames that are lost, doubled or swapped; the payload catches frames that are
        // cut or mixed. Its letter follows from the index, so call 27 carries only 'b', since 27 %
        // 26 is 1.
        QVERIFY(peer->waitForMessages(sizes.size()));
        const QList<MvQtMessage> received = peer->takeMessages();
        QCOMPARE(received.size(), sizes.size());
        for (int i = 0; i < sizes.size(); ++i) {
            QCOMPARE(received.at(i).second.value(0).toInt(), i);
            QCOMPARE(received.at(i).second.value(1).toByteArray(), QByteArray(sizes.at(i), char('a' + i % 26)));
        }
    }
    // Only after all frames were read is the close awaited: the connection has to end, but not at
    // the expense of data sent before.
    if (dropFirstClient)
        QVERIFY(fixture.peer(0)->waitForDisconnected());
}

// Frames still waiting for the end of the turn go with the element; nothing
// touches the batch, the connections or their sockets afterwards.
void tst_ServiceMessages::elementDestroyedWithFramesOfTheTurn()
{
    // On the heap, because the element has to die in the middle of the test while the fixture with
    // its peers lives on. The peers are needed afterwards to see that the connections were closed.
    auto *element = new MorvanePlugin;
    QPointer<MorvanePlugin> guard(element);
    {
        ServerFixture fixture(*element, 3);
        QVERIFY(fixture.isReady());
        for (int i = 0; i < 20; ++i)
            element->call(QStringLiteral("seq"), i);
        expectClientDropLog(false);
        // This leaves the batch in a mixed state: twenty frames were called for three clients, one
        // of which is now gone, and the next call adds a frame for the remaining two. Deleting the
        // element right after that must cope with both kinds of client.
        element->disconnectClient(fixture.id(2));
        element->call(QStringLiteral("seq"), 20);
        delete element;
        QVERIFY(!guard);
        for (int i = 0; i < 2; ++i)
            QVERIFY(fixture.peer(i)->waitForDisconnected());
        // Gives anything that was queued for the end of the turn its chance to run with the
        // element already deleted. A callback that still held a pointer to it would show up here.
        QCoreApplication::processEvents();
        // What arrived is taken without looking at it. How many of the frames reach a peer is left
        // open here; the test only asks for an orderly end.
        for (int i = 0; i < 3; ++i)
            fixture.peer(i)->takeMessages();
    }
}

void tst_ServiceMessages::javaScriptValuesTravelAsPlainData()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The var parameters matter: QML hands the array and the object literal over as JavaScript
    // values, not as a QVariantList and a QVariantMap. That makes this the case where the element
    // has to convert before it writes.
    component.setData("import QtQml 2.12\n"
                      "QtObject {\n"
                      "    signal sent(var list, var object, var number)\n"
                      "    function go() { sent([1, 'two', [3]], {k: 'v'}, 4) }\n"
                      "}\n",
                      QUrl());
    QScopedPointer<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    QVERIFY(fixture.service.autoConnect(object.data()));
    QVERIFY(QMetaObject::invokeMethod(object.data(), "go"));
    QVERIFY(peer->waitForMessages(1));
    const QVariantList values = peer->takeFirst().second;
    QCOMPARE(values.size(), 3);
    // Readable by a peer without a QML engine: no QJSValue on the wire.
    QCOMPARE(values.at(0).userType(), int(QMetaType::QVariantList));
    QCOMPARE(values.at(0), QVariant(QVariantList {1, QStringLiteral("two"), QVariantList {3}}));
    QCOMPARE(values.at(1), QVariant(QVariantMap {{QStringLiteral("k"), QStringLiteral("v")}}));
    QCOMPARE(values.at(2), QVariant(4));
}

// Each argument arrives as the type that the signal declares, with its value,
// as QVariant(type, argument) would make it; a QVariant parameter is the value
// itself.
void tst_ServiceMessages::typedSignalArgumentsKeepTheirTypes()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    TypedSpeaker speaker;
    QVERIFY(fixture.service.autoConnect(&speaker));
    const QDateTime when(QDate(2024, 2, 29), QTime(13, 14, 15), Qt::UTC);
    const QStringList texts {QStringLiteral("a"), QString()};
    // The numbers sit where a detour through a narrower type would show. 4000000000 does not fit
    // an int and would turn into -294967296; the two 64-bit limits would not survive a double. The
    // byte array is built with an explicit length, since it starts with a zero byte that would
    // otherwise end it.
    Q_EMIT speaker.scalars(true, -2, 4000000000u, std::numeric_limits<qlonglong>::min(),
                           std::numeric_limits<qulonglong>::max(), -0.5, QStringLiteral("seven"), QByteArray("\0x", 2));
    Q_EMIT speaker.others(1.5f, when, QVariant(QStringLiteral("inner")), texts);

    // Variants of different number types can compare equal, for example an int and a qlonglong
    // that both hold 5. With the type name put in front of the text, a signal argument that
    // arrives as another type fails the comparison.
    const auto typed = [](const QVariantList &values) {
        QStringList described;
        for (const QVariant &value : values)
            described << QString::fromLatin1(value.typeName()) + QLatin1Char(' ') + value.toString();
        return described;
    };
    RawPeer *peer = fixture.peer();
    QVERIFY(peer->waitForMessages(2));
    const QList<MvQtMessage> received = peer->takeMessages();
    QCOMPARE(received.at(0).first, QStringLiteral("scalars"));
    QCOMPARE(
        typed(received.at(0).second),
        typed({true, -2, 4000000000u, QVariant(std::numeric_limits<qlonglong>::min()),
               QVariant(std::numeric_limits<qulonglong>::max()), -0.5, QStringLiteral("seven"), QByteArray("\0x", 2)}));
    // The QVariant parameter is expected as a plain string, not as a variant wrapped in a variant.
    QCOMPARE(received.at(1).first, QStringLiteral("others"));
    QCOMPARE(typed(received.at(1).second), typed({1.5f, when, QStringLiteral("inner"), texts}));
}

void tst_ServiceMessages::bothRolesAndNoRole()
{
    {
        // The variable is set only while the element is constructed. Tests that do the same still
        // get debug lines later, so the element must pick the setting up by then. Here it is on to
        // make the check strict: an element without any role has to stay silent even when it is
        // allowed to talk.
        qputenv("MVQT_RPCSERVICE_DEBUG", "1");
        MorvanePlugin idle;
        qunsetenv("MVQT_RPCSERVICE_DEBUG");
        LogRecorder log;
        idle.call(QStringLiteral("nowhere"), 1);
        QVERIFY2(log.isEmpty(), qPrintable(log.describe())); // not even a debug line
    }
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *client = fixture.peer();
    // Attaches the element that already serves a client to an upstream server as well, so that it
    // holds both roles at once. A single call then has to go out in both directions with the same
    // content.
    ClientFixture upstream(fixture.service);
    QVERIFY(upstream.isReady());
    fixture.service.call(QStringLiteral("both"), 2);
    QVERIFY(client->waitForMessages(1));
    QVERIFY(upstream.peer->waitForMessages(1));
    QCOMPARE(upstream.peer->takeMessages(), client->takeMessages());
}

void tst_ServiceMessages::callToListedClients()
{
    ServerFixture fixture(2);
    QVERIFY(fixture.isReady());
    RawPeer *a = fixture.peer(0);
    RawPeer *b = fixture.peer(1);
    // 5 stands for an ID that no client has. It comes first in the list on purpose: the warning
    // must not end the call, and the connected client after it still gets its message.
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::call: client ID not connected");
    fixture.service.call(QList<quint64> {5, fixture.id(1)}, QStringLiteral("only"), 1);
    QVERIFY(b->waitForMessages(1));
    QCOMPARE(b->takeNames(), QStringList {QStringLiteral("only")});
    // An empty list proves something only once anything sent to this peer would have arrived,
    // hence the flush before the look.
    QVERIFY(fixture.flushToPeer(a));
    QVERIFY(a->messages.isEmpty());

    // A message no receiver would accept is not sent at all.
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::call: message too large to send: \"huge\"");
    // The payload alone already fills the largest frame allowed, so the name and the headers push
    // it over the limit. The small call that follows is the proof for both peers: had the large
    // one gone out in any form, "after" would not be the only name received.
    fixture.service.call(QStringLiteral("huge"), QByteArray(int(MvQtAbstractSignalSerializer::MaximumFrameSize), 'x'));
    fixture.service.call(QStringLiteral("after"));
    for (RawPeer *peer : {a, b}) {
        QVERIFY(peer->waitForMessages(1));
        QCOMPARE(peer->takeNames(), QStringList {QStringLiteral("after")});
    }
}

void tst_ServiceMessages::valuesNoReaderTakesAreNotSent_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("warning"); // empty: it is sent

    // Static because the rows outlive this function: the variant holds only the pointer, and the
    // test function uses it after the data function has returned.
    static QObject object;
    QVariantMap entries;
    // The loop runs up to and including the maximum, which gives one entry too many. With the 1500
    // named in the warning, the keys "0" to "1500" are 1501 entries, the smallest map that has to
    // be refused.
    for (int i = 0; i <= MvQtAbstractSignalSerializer::MaximumMapEntries; ++i)
        entries.insert(QString::number(i), i);
    const QString refused = QStringLiteral("MorvanePlugin::call: not sending \"m\", which every receiver would refuse: "
                                           "refusing a value of type %1");
    QTest::newRow("a point is read by every peer") << QVariant(QPointF(1.5, 2)) << QString();
    QTest::newRow("QObject*") << QVariant::fromValue(&object)
                              << QStringLiteral("MorvanePlugin::call: not sending \"m\": it holds a value of type "
                                                "QObject*, which cannot be sent");
    QTest::newRow("map entries") << QVariant(entries)
                                 << QStringLiteral("MorvanePlugin::call: not sending \"m\": it holds more than 1500 "
                                                   "map entries, the most a receiver takes");
    QTest::newRow("QJsonValue") << QVariant::fromValue(QJsonValue(1)) << refused.arg(int(QMetaType::QJsonValue));
    // The unsendable value hides inside a list whose first entry is fine. The warning names the
    // type of the inner value, not of the list, so the check has to look into containers.
    QTest::newRow("QEasingCurve in a list") << QVariant(QVariantList {1, QVariant(QEasingCurve(QEasingCurve::InQuad))})
                                            << refused.arg(int(QMetaType::QEasingCurve));
}

// The 2.0 element too: a frame that no reader takes is corrupted data to
// every peer, so it stays home with one warning, and the next one goes.
void tst_ServiceMessages::valuesNoReaderTakesAreNotSent()
{
    QFETCH(QVariant, value);
    QFETCH(QString, warning);
    ServerFixture fixture(1);
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer(0);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    fixture.service.call(QStringLiteral("m"), value);
    fixture.service.call(QStringLiteral("after"));
    // Exactly these names may arrive. Waiting for "after" makes sure that a refused "m" was really
    // held back and is not just late; the open connection at the end shows that the peer was not
    // sent anything it had to reject.
    const QStringList expected = warning.isEmpty() ? QStringList {QStringLiteral("m"), QStringLiteral("after")}
                                                   : QStringList {QStringLiteral("after")};
    QVERIFY(peer->waitForMessages(expected.size()));
    QCOMPARE(peer->takeNames(), expected);
    QVERIFY(peer->isConnected());
}

void tst_ServiceMessages::outgoingDebugLines()
{
    qputenv("MVQT_RPCSERVICE_DEBUG", "1");
    ServerFixture fixture(2);
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    QVERIFY(fixture.isReady());
    // The two clients appear as a pair of IDs. The parameter that was not given is printed as an
    // invalid variant, and the pattern is left open at its end, so the remaining unused parameters
    // need not be spelled out.
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin: calling \"x\" on \\(\\d+, \\d+\\) with "
                                                           "parameters QVariant\\(int, 1\\) QVariant\\(Invalid\\)")));
    fixture.service.call(QStringLiteral("x"), 1);

    Probe probe;
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    // Together with the line announced above this makes ten lines for the one object. A member
    // added to Probe that autoConnect finds changes the number, and this count has to follow it.
    for (int i = 0; i < 9; ++i) // the other members' found-lines and the two connecting-lines
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("^MorvanePlugin::(autoConnect|connectProperty)")));
    fixture.service.autoConnect(&probe);
    // A property change is logged twice: once as the property being sent and once more as an
    // ordinary call, because it leaves by the same route. The double spaces are those that qDebug
    // puts between its pieces.
    QTest::ignoreMessage(QtDebugMsg,
                         "MorvanePlugin::propertyValueChanged: Server sending property:  level on channel  "
                         "\"level\"  with value  QVariant(int, 4)");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin: calling \"level\" on ")));
    probe.setLevel(4);
    for (RawPeer *peer : {fixture.peer(0), fixture.peer(1)}) {
        QVERIFY(peer->waitForMessages(2));
        QCOMPARE(peer->takeNames(), QStringList({QStringLiteral("x"), QStringLiteral("level")}));
    }
}

// Every row says what is written, which first arguments must reach the slot "one", and whether the
// client is dropped. A frame before a bad one still counts and one after it does not, which is why
// rows such as "body of one zero byte" expect only the 1.
void tst_ServiceMessages::incomingFrames_data()
{
    MvQtDataStreamSignalSerializer s;
    const QByteArray first = s.serialize(QStringLiteral("one"), 1);
    const QByteArray second = s.serialize(QStringLiteral("one"), 2);
    const QByteArray emptyNameWithValue = s.serialize(QString(), 9);

    // Each write is read by the element before the next one is sent.
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QVariantList>("dispatched");
    QTest::addColumn<bool>("dropped");

    QTest::newRow("two frames in one read") << QList<QByteArray> {first + second} << QVariantList {1, 2} << false;
    // One write for each byte makes the reader stop at every possible place: within the length,
    // the name, the value count and the value. It must keep what it has and go on from there each
    // time.
    QList<QByteArray> bytewise;
    for (char c : first + second)
        bytewise.append(QByteArray(1, c));
    QTest::newRow("split byte by byte") << bytewise << QVariantList {1, 2} << false;
    QTest::newRow("empty frame skipped") << QList<QByteArray> {QByteArray::fromHex("00000000") + first}
                                         << QVariantList {1} << false;
    QTest::newRow("name without values skipped")
        << QList<QByteArray> {s.serialize(QString()) + first} << QVariantList {1} << false;
    QTest::newRow("body of one zero byte")
        << QList<QByteArray> {first + frameOf(QByteArray(1, '\0')) + second} << QVariantList {1} << true;
    QTest::newRow("empty name with values")
        << QList<QByteArray> {first + emptyNameWithValue + second} << QVariantList {1} << true;
    // Seven bytes are the four of the length and the first three of the body. The length of the
    // second frame is thus known while its body is not complete, and the reader has to remember
    // that between two reads.
    QTest::newRow("unfinished frame waits for its rest")
        << QList<QByteArray> {first + second.left(7), second.mid(7)} << QVariantList {1, 2} << false;
}

void tst_ServiceMessages::incomingFrames()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QVariantList, dispatched);
    QFETCH(bool, dropped);
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    Probe probe;
    QVERIFY(fixture.service.autoConnect(&probe));
    QSignalSpy gone(&fixture.service, &MorvanePlugin::clientDisconnected);
    if (dropped) {
        QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin: Invalid data received; disconnecting");
        expectClientDropLog();
    }
    QIODevice *device = fixture.service.connectionManager()->clientDevice(fixture.id());
    QVERIFY(device);
    for (const QByteArray &bytes : qAsConst(writes)) {
        // A fresh spy for each write, connected after the element's own reader. Slots run in the
        // order of their connection, so once the spy has counted a signal the element has already
        // read these bytes, and the next write cannot be merged with them.
        QSignalSpy arrived(device, &QIODevice::readyRead);
        peer->send(bytes);
        if (writes.size() > 1) // the element's reader runs before the spy
            QVERIFY(arrived.wait(FixtureTimeoutMs));
    }
    if (dropped) {
        // The drop takes the buffer along: once the connection is closed,
        // nothing that followed the bad frame can be dispatched any more.
        QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, FixtureTimeoutMs);
        QVERIFY(peer->waitForDisconnected());
    } else {
        // Without a drop there is no signal to wait for. The flush takes its place, so that a
        // message too many would be seen by the comparison below.
        QVERIFY(fixture.flushFromPeer(peer));
    }
    QVariantList values;
    for (const QVariantList &call : qAsConst(probe.calls))
        values.append(call.first());
    QCOMPARE(values, dispatched);
    QCOMPARE(gone.size(), dropped ? 1 : 0);
}

void tst_ServiceMessages::oversizedOrNegativeLengthDropsClient_data()
{
    QTest::addColumn<QByteArray>("prefix");
    // Read as a signed number, four bytes of ff are -1. It must be refused as such and not be
    // taken for a very large or an empty frame.
    QTest::newRow("negative") << QByteArray::fromHex("ffffffff");
    QTest::newRow("above the maximum") << QByteArray::fromHex("01000001"); // 16 MiB + 1, little-endian
}

void tst_ServiceMessages::oversizedOrNegativeLengthDropsClient()
{
    QFETCH(QByteArray, prefix);
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    QSignalSpy gone(&fixture.service, &MorvanePlugin::clientDisconnected);
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin: Invalid data received; disconnecting");
    expectClientDropLog();
    // Only 64 bytes follow, far fewer than the second prefix announces. The drop must therefore
    // come from the length alone: an element that waited for the complete frame would let this
    // test run into its timeout.
    peer->send(prefix + QByteArray(64, 'x'));
    QVERIFY(gone.wait(5000));
    QVERIFY(peer->waitForDisconnected());
}

void tst_ServiceMessages::invalidDataFromServerDropsIt()
{
    MorvanePlugin service;
    Probe probe;
    service.autoConnect(&probe);
    ClientFixture upstream(service);
    QVERIFY(upstream.isReady());
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin: Invalid data received; disconnecting");
    MvQtDataStreamSignalSerializer s;
    // A good frame, a bad one and another good one in a single send. The first is dispatched, the
    // second ends the connection, and the third must go with it: the slot is expected to have seen
    // the value 1 and nothing else.
    upstream.peer->send(s.serialize(QStringLiteral("one"), 1) + frameOf(QByteArray(1, '\0')) +
                        s.serialize(QStringLiteral("one"), 2));
    QTRY_VERIFY_WITH_TIMEOUT(!service.isClient(), 5000);
    QCOMPARE(probe.calls, QList<QVariantList> {{1}});
    QVERIFY(upstream.peer->waitForDisconnected());
    QCOMPARE(upstream.disconnected.size(), 0); // dropped by us, not lost
}

void tst_ServiceMessages::slotArgumentsAndFailures()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    Probe probe;
    QVERIFY(fixture.service.autoConnect(&probe));
    MvQtDataStreamSignalSerializer s;
    QVariant ten[10];
    for (int i = 0; i < 10; ++i)
        ten[i] = i;
    // Ten values: the frame writer stops at eight, so write it by hand.
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    // The hand-made body follows the same layout as the regular frames: the name as a byte array
    // with its length, the number of values in one byte, then the values as variants.
    stream << QByteArray("start") << qint8(10);
    for (const QVariant &value : ten)
        stream << value;
    peer->send(frameOf(body));
    peer->sendMessage(QStringLiteral("start"), 1, 2, 3);
    peer->sendMessage(QStringLiteral("start"), 1);
    // The slot takes two parameters, whatever the message brings. Of ten values it gets 0 and 1,
    // of (1, 2, 3) it gets 1 and 2, and a single 1 is filled up with an invalid variant. Neither
    // surplus nor missing values stop the call.
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 3, 5000);
    QCOMPARE(probe.calls.at(0), QVariantList({0, 1}));
    QCOMPARE(probe.calls.at(1), QVariantList({1, 2}));
    QCOMPARE(probe.calls.at(2), QVariantList({1, QVariant()}));

    // A slot with other parameter types than QVariant cannot be reached.
    QTest::ignoreMessage(QtWarningMsg,
                         "QMetaObject::invokeMethod: No such method Probe::typed(QVariant)\n"
                         "Candidates are:\n    typed(int)");
    // The second of two warnings for one failed call: the first comes from Qt and lists the
    // candidates, this one from the element and names the receiver. The address differs from run
    // to run, hence the pattern.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin: invokeMethod for  Probe\\(0x[0-9a-f]+\\) "
                                                           ":: \"typed\"  failed$")));
    peer->sendMessage(QStringLiteral("typed"), 1);
    // The marker shows two things at once: a failed invocation does not cost the peer its
    // connection, and the total of four calls means that the unreachable slot added none.
    peer->sendMessage(QStringLiteral("one"), QStringLiteral("marker"));
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 4, 5000);
    QCOMPARE(probe.calls.last(), QVariantList {QStringLiteral("marker")});
}

void tst_ServiceMessages::largeBurstInOneRead()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    Probe probe;
    QVERIFY(fixture.service.autoConnect(&probe));
    MvQtDataStreamSignalSerializer s;
    // At 21 bytes for each frame this is about 420 kB, enough for many frames to be waiting in the
    // buffer at the same time. The values count upwards, so a frame that is skipped or read twice
    // shifts all that follow.
    const int count = 20000;
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += s.serialize(QStringLiteral("one"), i);
    peer->send(burst);
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), count, 20000);
    for (int i = 0; i < count; ++i)
        QCOMPARE(probe.calls.at(i).first().toInt(), i);
}

void tst_ServiceMessages::slotDropsItsOwnClient()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    Listener listener;
    QVERIFY(fixture.service.autoConnect(&listener));
    const quint64 id = fixture.id();
    // Runs inside the delivery of the first message, while the second one from the same send may
    // already lie in the buffer. The element has to notice after the slot returns that the client
    // is gone and must not go on with its data.
    listener.onPing = [&] { fixture.service.disconnectClient(id); };
    QSignalSpy gone(&fixture.service, &MorvanePlugin::clientDisconnected);
    MvQtDataStreamSignalSerializer s;
    expectClientDropLog();
    peer->send(s.serialize(QStringLiteral("ping"), 1) + s.serialize(QStringLiteral("ping"), 2));
    QVERIFY(gone.wait(5000));
    // The client took the rest of its read along; with its connection closed
    // nothing more of it can be dispatched.
    QVERIFY(peer->waitForDisconnected());
    QCOMPARE(listener.pings.size(), 1);
}

void tst_ServiceMessages::connectFromSlotInvokedByServer()
{
    MorvanePlugin service;
    Listener listener;
    QVERIFY(service.autoConnect(&listener));
    ClientFixture first(service);
    QVERIFY(first.isReady());
    QTcpServer second;
    QVERIFY(second.listen(QHostAddress::LocalHost, 0));
    // The slot replaces the connection whose message it is just handling. The element has to leave
    // the old socket alone from then on, even though the dispatch that called the slot has not
    // finished.
    listener.onPing = [&] { service.connect(QStringLiteral("127.0.0.1"), second.serverPort()); };
    MvQtDataStreamSignalSerializer s;
    // The rest of the read belongs to the old server and is not dispatched.
    first.peer->send(s.serialize(QStringLiteral("ping"), 1) + s.serialize(QStringLiteral("ping"), 2));
    QTRY_COMPARE_WITH_TIMEOUT(listener.pings.size(), 1, 5000);
    QVERIFY(first.peer->waitForDisconnected()); // the old connection is closed
    // The connection may have been accepted already while the event loop ran in the waits above.
    // waitForNewConnection would then wait for yet another one, so the pending ones are looked at
    // first.
    QVERIFY((second.hasPendingConnections() || second.waitForNewConnection(5000)));
    RawPeer peer(second.nextPendingConnection());
    // Without this the next ping would make the slot connect again and replace the very connection
    // that is being tested. The count of two afterwards stands for the values 1 and 3; the 2 from
    // the old server must be missing.
    listener.onPing = nullptr;
    peer.sendMessage(QStringLiteral("ping"), 3);
    QTRY_COMPARE_WITH_TIMEOUT(listener.pings.size(), 2, 5000);
    QCOMPARE(listener.pings.last().first(), QVariant(3));
    QVERIFY(service.isClient());
}

void tst_ServiceMessages::bytesWaitingWhenSocketIsSet()
{
    QTcpServer upstream;
    QVERIFY(upstream.listen(QHostAddress::LocalHost, 0));
    QTcpServer second;
    QVERIFY(second.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, upstream.serverPort());
    QVERIFY(socket->waitForConnected(5000));
    QVERIFY(upstream.hasPendingConnections() || upstream.waitForNewConnection(5000));
    MvQtDataStreamSignalSerializer s;
    QTcpSocket *sender = upstream.nextPendingConnection();
    sender->write(s.serialize(QStringLiteral("ping"), 1));
    QVERIFY(sender->waitForBytesWritten(5000));
    // The message is now in the socket's own buffer, and its readyRead has been emitted before the
    // element knows the socket. No further signal will announce these bytes, so setServerSocket
    // has to look for them itself.
    QVERIFY(socket->waitForReadyRead(5000));

    MorvanePlugin service;
    Listener listener;
    QVERIFY(service.autoConnect(&listener));
    // The waiting message replaces the socket that is being set.
    listener.onPing = [&] { service.connect(QStringLiteral("127.0.0.1"), second.serverPort()); };
    service.setServerSocket(socket);
    // Checked without any wait: the message is delivered inside setServerSocket, and the hook has
    // by then already replaced the socket that was passed in.
    QCOMPARE(listener.pings.size(), 1);
    QVERIFY(socket); // released later, not under its own delivery
    QTRY_VERIFY_WITH_TIMEOUT(socket.isNull(), 5000);
    QVERIFY(service.isClient());
}

void tst_ServiceMessages::elementDestroyedByDispatch_data()
{
    QTest::addColumn<bool>("fromServer");
    QTest::addColumn<bool>("bySetter");
    QTest::newRow("slot, message from a client") << false << false;
    QTest::newRow("setter, message from a client") << false << true;
    QTest::newRow("slot, message from the server") << true << false;
    QTest::newRow("setter, message from the server") << true << true;
}

// Application code that a message runs may destroy the element itself; the
// rest of the read must then not be touched.
void tst_ServiceMessages::elementDestroyedByDispatch()
{
    QFETCH(bool, fromServer);
    QFETCH(bool, bySetter);
    auto *service = new MorvanePlugin;
    QPointer<MorvanePlugin> alive(service);
    // Covers the early return of a failed QVERIFY, where nothing has deleted the element yet. In
    // the normal course the QPointer is null by then, and deleting null does nothing.
    const auto deleteIfAlive = qScopeGuard([&] { delete alive.data(); });
    Listener listener;
    Listener second; // bound under the same name after the first
    Gauge gauge;
    Gauge secondGauge;
    listener.onPing = [&] { delete service; };
    gauge.onSet = [&] { delete service; };
    // Bound one by one and not with autoConnect, because the order counts: the first receiver
    // deletes the element, and the second, registered under the same name, must then not be called
    // any more.
    QVERIFY(service->connectSlot(QStringLiteral("ping"), &listener, "ping(QVariant,QVariant)", Qt::AutoConnection));
    QVERIFY(service->connectSlot(QStringLiteral("ping"), &second, "ping(QVariant,QVariant)", Qt::AutoConnection));
    QVERIFY(service->connectProperty(&gauge, "level", Qt::AutoConnection));
    QVERIFY(service->connectProperty(&secondGauge, "level", Qt::AutoConnection));

    MvQtDataStreamSignalSerializer s;
    const QString name = bySetter ? QStringLiteral("level") : QStringLiteral("ping");
    // Two equal messages in one send give the element two ways to go wrong after its deletion:
    // going on to the next receiver of this message, and going on to the next message of this
    // read.
    const QByteArray frames = s.serialize(name, 1) + s.serialize(name, 2);
    std::unique_ptr<ClientFixture> upstream;
    std::unique_ptr<ServerFixture> server;
    RawPeer *peer = nullptr;
    if (fromServer) {
        upstream = std::make_unique<ClientFixture>(*service);
        QVERIFY(upstream->isReady());
        peer = upstream->peer;
    } else {
        server = std::make_unique<ServerFixture>(*service);
        QVERIFY(server->isReady());
        peer = server->peer();
    }
    peer->send(frames);
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 5000);
    // With the element gone nothing is left that could dispatch the rest of
    // the read; its connection closing comes after.
    QVERIFY(peer->waitForDisconnected());
    // The first receiver ran once, so the second message was not dispatched. The second receiver
    // never ran, so the list of receivers was left at once.
    QCOMPARE(bySetter ? gauge.sets : listener.pings.size(), 1);
    QCOMPARE(bySetter ? secondGauge.sets : second.pings.size(), 0);
}

void tst_ServiceMessages::clientConnectedHandlerRunsEventLoop()
{
    ServerFixture fixture(0);
    QVERIFY(fixture.isReady());
    MorvanePlugin &service = fixture.service;
    Probe probe;
    QVERIFY(service.autoConnect(&probe));
    MvQtDataStreamSignalSerializer s;
    const QByteArray frames = s.serialize(QStringLiteral("one"), 1) + s.serialize(QStringLiteral("one"), 2);
    RawPeer peer;
    bool firstBytesArrived = false;
    bool handlerReturned = false;
    // The handler runs an event loop, as a dialog would, until the client's
    // first bytes have come in; they must not be lost when it returns.
    QObject::connect(&service, &MorvanePlugin::clientConnected, &service, [&](qulonglong id) {
        QSignalSpy arrived(service.connectionManager()->clientDevice(id), &QIODevice::readyRead);
        // Seven bytes are less than one frame. The nested event loop can therefore take them in
        // without anything to dispatch, and the frame can only be completed if they are still
        // there after the handler.
        peer.send(frames.left(7));
        firstBytesArrived = arrived.wait(FixtureTimeoutMs);
        handlerReturned = true;
    });
    QVERIFY(peer.connectTo(fixture.port));
    QTRY_VERIFY_WITH_TIMEOUT(handlerReturned, FixtureTimeoutMs);
    QVERIFY(firstBytesArrived);
    // Sent only after the handler has returned. The rest completes the first frame and brings the
    // whole second one; if the first seven bytes were lost or counted twice, neither would be read
    // correctly.
    peer.send(frames.mid(7));
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 2, 5000);
    QCOMPARE(probe.calls, QList<QVariantList>({{1}, {2}}));
    QCOMPARE(service.clients().size(), 1);
}

void tst_ServiceMessages::clientConnectedHandlerDropsClient()
{
    ServerFixture fixture(0);
    QVERIFY(fixture.isReady());
    MorvanePlugin &service = fixture.service;
    Probe probe;
    QVERIFY(service.autoConnect(&probe));
    QSignalSpy gone(&service, &MorvanePlugin::clientDisconnected);
    QPointer<QIODevice> dropped;
    QObject::connect(&service, &MorvanePlugin::clientConnected, &service, [&](qulonglong id) {
        // The device is fetched while the client is still registered. The QPointer then tells when
        // the socket is really deleted, which happens later than the call that lets the client go.
        dropped = service.connectionManager()->clientDevice(id);
        service.disconnectClient(id);
    });
    // The socket's own report is not routed yet while it is being announced,
    // so the drop is logged once.
    expectClientDropLog(false);
    RawPeer peer;
    QVERIFY(peer.connectTo(fixture.port));
    // A message for a connection that the element gives up as soon as it is announced. It may
    // arrive before the socket is closed, and still it must not reach the probe.
    peer.sendMessage(QStringLiteral("one"), 1);
    QVERIFY(gone.wait(5000));
    QVERIFY(peer.waitForDisconnected());
    // Once the dropped socket is deleted, nothing can report it or be read
    // from it any more.
    QTRY_VERIFY_WITH_TIMEOUT(dropped.isNull(), FixtureTimeoutMs);
    QCOMPARE(gone.size(), 1);
    QVERIFY(probe.calls.isEmpty());
    QVERIFY(!service.isServer() || service.clients().isEmpty());
}

void tst_ServiceMessages::dataSentRightAfterConnecting()
{
    ServerFixture fixture(0);
    QVERIFY(fixture.isReady());
    Probe probe;
    QVERIFY(fixture.service.autoConnect(&probe));
    MvQtDataStreamSignalSerializer s;
    // A plain socket with blocking waits, so that no event loop runs between connecting and
    // writing. The element gets to accept the connection only in the final wait, when the bytes
    // can already be there, and it must read them without a further write to wake it.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, fixture.port);
    QVERIFY(socket.waitForConnected(5000));
    socket.write(s.serialize(QStringLiteral("one"), 1));
    QVERIFY(socket.waitForBytesWritten(5000));
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 1, 5000);
}

void tst_ServiceMessages::incomingDebugLines()
{
    qputenv("MVQT_RPCSERVICE_DEBUG", "1");
    ServerFixture fixture;
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    Listener listener;
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found slot")));
    fixture.service.autoConnect(&listener);
    const QString id = QString::number(fixture.id());
    QTest::ignoreMessage(QtDebugMsg,
                         qPrintable(QStringLiteral("MorvanePlugin::dispatching from:  %1   \"ping\"").arg(id)));
    QTest::ignoreMessage(QtDebugMsg,
                         qPrintable(QStringLiteral("MorvanePlugin::dispatch from client  %1  with name  "
                                                   "\"ping\"  and value  QVariant(int, 1)")
                                        .arg(id)));
    // Listener has only a slot of this name, so the lookup among the properties finds nothing.
    // That is no error, and the message goes on to the slot.
    QTest::ignoreMessage(QtDebugMsg, "MorvanePlugin::property:  \"ping\"  not found ");
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin: received \"ping\" - invoking "
                                                           "Listener\\(0x[0-9a-f]+\\) ping Qt::AutoConnection %1 "
                                                           "QVariant\\(int, 1\\) QVariant\\(Invalid\\)")
                                                .arg(id)));
    peer->sendMessage(QStringLiteral("ping"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(listener.pings.size(), 1, 5000);
}

// Runs the tests with a QCoreApplication, whose event loop is enough for sockets and the QML
// engine, so no display is needed. The moc output is included below because the classes with
// Q_OBJECT are defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ServiceMessages)
#include "tst_servicemessages.moc"
