// SPDX-License-Identifier: BSD-3-Clause
// Calls as a C++ host and a peer of its own see them: the frames an endpoint
// writes and answers, byte for byte against the golden files, C++ slots that
// return a value, and the pending call of a caller in C++.
#include "servicefixture.h"

#include "common/goldenframes.h"
#include "service/morvaneendpoint.h"
#include "service/morvanependingcall.h"
#include "service/morvaneplugin_p.h"

#include <memory>

// The slots cover the result kinds a remote call can meet: a plain int, nothing at all, a QVariant
// passed through, a string list, and a QObject pointer that cannot go over the wire. A void slot
// leaves no result to compare, so nothing() counts its runs in nothings, and the tests read that
// counter to prove a call ran exactly once.
class Calculator : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    int add(int a, int b) { return a + b; }
    void nothing() { ++nothings; }
    QVariant echo(const QVariant &value) { return value; }
    QObject *self() { return this; }
    QStringList words(const QString &text) { return text.split(QLatin1Char(' ')); }

public:
    int nothings = 0;
};

namespace {

// The chain stops at the first binding that fails, so false can leave the later names unbound;
// callers wrap it in QVERIFY and go no further. The signatures are written in Qt's normalized
// form, which is why echo(const QVariant &) is named "echo(QVariant)".
bool bindCalculator(MorvaneEndpoint &endpoint, Calculator *calculator)
{
    return endpoint.connectSlot(QStringLiteral("add"), calculator, "add(int,int)", Qt::AutoConnection) &&
        endpoint.connectSlot(QStringLiteral("nothing"), calculator, "nothing()", Qt::AutoConnection) &&
        endpoint.connectSlot(QStringLiteral("echo"), calculator, "echo(QVariant)", Qt::AutoConnection) &&
        endpoint.connectSlot(QStringLiteral("self"), calculator, "self()", Qt::AutoConnection) &&
        endpoint.connectSlot(QStringLiteral("words"), calculator, "words(QString)", Qt::AutoConnection);
}

// The frames of a golden file that one side sends, in order.
QList<QByteArray> framesOf(const GoldenFrames &golden, char side)
{
    // sides and frames run in parallel: sides.at(i) tells who sent frames.at(i), '>' for the
    // client and '<' for the server. A side that sends nothing gives an empty list, and callers
    // take value(0), which then yields an empty array instead of an assertion.
    QList<QByteArray> frames;
    for (int i = 0; i < golden.frames.size(); ++i) {
        if (golden.sides.at(i) == side)
            frames.append(golden.frames.at(i));
    }
    return frames;
}

} // namespace

class tst_Calls : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init() and cleanup() around each data row as well as each plain test. By the
    // time cleanup() runs, the locals of the test function have been destroyed, so what it still
    // finds has outlived its test.
    void init() { MVQT_VERIFY_NO_LEFTOVERS(); }
    void cleanup() { MVQT_VERIFY_NO_LEFTOVERS(); }

    void goldenExchange();
    void pendingCall_data();
    void pendingCall();
    void pendingCallDeletedBeforeTheAnswer();
    void rejectionDeletesTheEndpoint();
    void protocolNamesAreNotBound_data();
    void protocolNamesAreNotBound();
};

// A raw client plays the client's side of hello.hex and calls.hex; what the
// endpoint writes back is the server's side, byte for byte.
void tst_Calls::goldenExchange()
{
    GoldenFrames hello;
    GoldenFrames calls;
    QVERIFY(readGoldenFrames(QStringLiteral("hello"), &hello));
    QVERIFY(readGoldenFrames(QStringLiteral("calls"), &calls));

    MorvaneEndpoint endpoint;
    Calculator calculator;
    QVERIFY(bindCalculator(endpoint, &calculator));
    // Port 0 lets the system pick a free port, which port() then reports, so tests running side by
    // side do not collide.
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    RawPeer client;
    QVERIFY(client.connectTo(quint16(endpoint.port())));
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.clientCount(), 1, FixtureTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(client.received, framesOf(hello, '<').value(0), FixtureTimeoutMs);
    client.send(framesOf(hello, '>').value(0));

    // expected holds the whole stream so far and grows by one server frame at a time. Because
    // everything received is compared, a stray, repeated or early frame fails the next comparison,
    // not just a wrong one.
    QByteArray expected = client.received;
    std::unique_ptr<MorvanePendingCall> echo;
    // The file's order is the script. Client frames are sent without waiting, and each server
    // frame must have arrived before the loop moves on, so an answer is checked before the next
    // request goes out.
    for (int i = 0; i < calls.frames.size(); ++i) {
        const QByteArray &frame = calls.frames.at(i);
        if (calls.sides.at(i) == '>') {
            client.send(frame);
            continue;
        }
        // The server's own call, echo("hi"), is the C++ host's.
        if (frame.contains("@call:echo"))
            echo.reset(endpoint.startCallTo(endpoint.clientIdList().value(0).toULongLong(), QStringLiteral("echo"),
                                            {QStringLiteral("hi")}));
        expected += frame;
        QTRY_COMPARE_WITH_TIMEOUT(client.received.toHex(' '), expected.toHex(' '), FixtureTimeoutMs);
    }
    // echo stays null if the golden file holds no server frame with "@call:echo", so this check
    // has to come before the pointer is used.
    QVERIFY(echo);
    // The client's answer to this call is itself one of the '>' frames, and the endpoint may not
    // have read it yet when the loop ends.
    QTRY_VERIFY_WITH_TIMEOUT(echo->isFinished(), FixtureTimeoutMs);
    QCOMPARE(echo->result(), QVariant(QStringLiteral("hi")));
    QCOMPARE(calculator.nothings, 1);
    // slow() is bound to nothing: answered before its cancel came, which the
    // endpoint then ignores.
    const auto answeredSlow = [&client] {
        // The emptiness test comes first because last() needs an element. value(0) and value(1)
        // give an invalid QVariant when the frame carries fewer values, so a short frame simply
        // does not match.
        return !client.protocolFrames.isEmpty() && client.protocolFrames.last().first == QLatin1String("@error") &&
            client.protocolFrames.last().second.value(0) == QVariant(4);
    };
    QTRY_VERIFY_WITH_TIMEOUT(answeredSlow(), FixtureTimeoutMs);
    QCOMPARE(client.protocolFrames.last().second.value(1).toString(), QStringLiteral("unbound"));
    QVERIFY(client.isConnected());
}

void tst_Calls::pendingCall_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QVariant>("result");
    QTest::addColumn<QString>("code"); // empty: finished

    QTest::newRow("int slot") << QStringLiteral("add") << QVariantList {2, 3} << QVariant(5) << QString();
    // The arguments are converted to the slot's parameter types: "2" becomes 2 and 3.0 becomes 3,
    // so the sum is 5 as in the row above.
    QTest::newRow("arguments converted") << QStringLiteral("add") << QVariantList {QStringLiteral("2"), 3.0}
                                         << QVariant(5) << QString();
    // A void slot still answers. The caller sees finished() with an invalid QVariant, which is how
    // success without a value looks.
    QTest::newRow("void slot") << QStringLiteral("nothing") << QVariantList() << QVariant() << QString();
    QTest::newRow("QVariant slot") << QStringLiteral("echo") << QVariantList {QVariantMap {{QStringLiteral("k"), 1}}}
                                   << QVariant(QVariantMap {{QStringLiteral("k"), 1}}) << QString();
    QTest::newRow("string list") << QStringLiteral("words") << QVariantList {QStringLiteral("a b")}
                                 << QVariant(QStringList {QStringLiteral("a"), QStringLiteral("b")}) << QString();
    // "x" does not convert to int. The call must fail with "invalid" and not run as add(0, 1),
    // which would return 1.
    QTest::newRow("not convertible") << QStringLiteral("add") << QVariantList {QStringLiteral("x"), 1} << QVariant()
                                     << QStringLiteral("invalid");
    QTest::newRow("nothing bound") << QStringLiteral("missing") << QVariantList() << QVariant()
                                   << QStringLiteral("unbound");
    QTest::newRow("a QObject result") << QStringLiteral("self") << QVariantList() << QVariant()
                                      << QStringLiteral("unsendable");
    QTest::newRow("a protocol name") << QStringLiteral("@hello") << QVariantList() << QVariant()
                                     << QStringLiteral("invalid");
}

// Server and client are endpoints; the client calls from C++.
void tst_Calls::pendingCall()
{
    QFETCH(QString, name);
    QFETCH(QVariantList, arguments);
    QFETCH(QVariant, result);
    QFETCH(QString, code);

    // Locals are destroyed in reverse order, so the pending call and the client go before the
    // calculator, and the server goes last.
    MorvaneEndpoint server;
    Calculator calculator;
    QVERIFY(bindCalculator(server, &calculator));
    QVERIFY(server.listen(QStringLiteral("127.0.0.1"), 0));
    MorvaneEndpoint client;
    client.connect(QStringLiteral("127.0.0.1"), server.port());
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), FixtureTimeoutMs);

    // The expected warning has to be registered before the call starts. It also acts as a check,
    // since Qt Test fails the test if the message does not come.
    if (code == QLatin1String("unsendable"))
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("the result of \"self\" cannot be sent: a value of type "
                                                               "QObject\\* cannot be sent")));
    std::unique_ptr<MorvanePendingCall> call(client.startCall(name, arguments));
    QSignalSpy finished(call.get(), &MorvanePendingCall::finished);
    QSignalSpy failed(call.get(), &MorvanePendingCall::failed);
    // Never from inside startCall(), where nobody could have connected yet.
    QVERIFY(!call->isFinished());
    QTRY_VERIFY_WITH_TIMEOUT(call->isFinished(), FixtureTimeoutMs);
    QCOMPARE(call->isError(), !code.isEmpty());
    if (code.isEmpty()) {
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0), result);
        QCOMPARE(call->result(), result);
    } else {
        QCOMPARE(failed.size(), 1);
        QCOMPARE(call->errorCode(), code);
        QVERIFY(!call->errorMessage().isEmpty());
    }
    // A failed call is an answer like any other: in every row both ends must still be connected
    // afterwards.
    QVERIFY(client.isConnected());
    QCOMPARE(server.clientCount(), 1);
}

void tst_Calls::pendingCallDeletedBeforeTheAnswer()
{
    MorvaneEndpoint server;
    Calculator calculator;
    QVERIFY(bindCalculator(server, &calculator));
    QVERIFY(server.listen(QStringLiteral("127.0.0.1"), 0));
    MorvaneEndpoint client;
    client.connect(QStringLiteral("127.0.0.1"), server.port());
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), FixtureTimeoutMs);

    // Deleted before the event loop has run. This drops the caller's interest but not the call:
    // the server still runs nothing() once, as the counter shows at the end. The answer then finds
    // no pending call, and the add() that follows on the same connection must still get its own
    // result, 2.
    delete client.startCall(QStringLiteral("nothing"));
    std::unique_ptr<MorvanePendingCall> later(client.startCall(QStringLiteral("add"), {1, 1}));
    QTRY_VERIFY_WITH_TIMEOUT(later->isFinished(), FixtureTimeoutMs);
    QCOMPARE(later->result(), QVariant(2));
    QCOMPARE(calculator.nothings, 1);
}

// A call that waited for the greeting is rejected from inside the read of the
// peer's first frame, an ordinary message; its handler may destroy the
// endpoint there, which must touch nothing afterwards.
void tst_Calls::rejectionDeletesTheEndpoint()
{
    // A plain TCP server sends no greeting by itself, so the endpoint counts as connected while
    // its call is still waiting to learn what the peer supports.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QPointer<MorvaneEndpoint> endpoint = new MorvaneEndpoint;
    Calculator calculator;
    QVERIFY(endpoint->connectSlot(QStringLiteral("echo"), &calculator, "echo(QVariant)", Qt::AutoConnection));
    endpoint->connect(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(server.waitForNewConnection(FixtureTimeoutMs));
    RawPeer peer(server.nextPendingConnection());
    QTRY_VERIFY_WITH_TIMEOUT(endpoint->isConnected(), FixtureTimeoutMs);
    MorvanePendingCall *call = endpoint->startCall(QStringLiteral("add"), {1, 2});
    QString code;
    // The code is stored before the delete, so the handler reads nothing from its argument once
    // the endpoint is gone. The QPointer turns null with the delete, which is what the wait below
    // looks for.
    QObject::connect(call, &MorvanePendingCall::failed, [&](const QString &failure) {
        code = failure;
        delete endpoint.data();
    });
    MvQtDataStreamSignalSerializer serializer;
    // Both messages go out in one write. The first causes the rejection that destroys the
    // endpoint; the second is there to be left undispatched.
    peer.send(serializer.serialize(QStringLiteral("echo"), 1) + serializer.serialize(QStringLiteral("echo"), 2));
    QTRY_VERIFY_WITH_TIMEOUT(!endpoint, FixtureTimeoutMs);
    QCOMPARE(code, QStringLiteral("unsupported"));
    QTRY_VERIFY_WITH_TIMEOUT(!peer.protocolFrames.isEmpty(), FixtureTimeoutMs);
    // The greeting is the only frame that ever left the endpoint: the rejected add() was not
    // written to the peer.
    QCOMPARE(peer.protocolFrames.size(), 1);
    QCOMPARE(peer.protocolFrames.first().first, QStringLiteral("@hello"));
    QVERIFY(peer.messages.isEmpty());
}

void tst_Calls::protocolNamesAreNotBound_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("connectSlot") << QStringLiteral("slot");
    QTest::newRow("connectProperty") << QStringLiteral("property");
    QTest::newRow("connectSignal") << QStringLiteral("signal");
}

// A binding under "@reply" would let a peer's answers reach application
// code, or make the application's signals look like protocol frames.
void tst_Calls::protocolNamesAreNotBound()
{
    QFETCH(QString, how);
    MorvaneEndpoint endpoint;
    Calculator calculator;
    // All three ways must give this same text. It ties the refusal to the name: Calculator has no
    // property "@reply", so a false result alone could also mean that the property was not found.
    QTest::ignoreMessage(QtWarningMsg,
                         "MorvaneEndpoint: refusing to bind the message name \"@reply\" - names that "
                         "start with \"@\" are the protocol's");
    // Starting from true means that only a call which reports refusal can pass the check below.
    bool bound = true;
    if (how == QLatin1String("slot"))
        bound = endpoint.connectSlot(QStringLiteral("@reply"), &calculator, "echo(QVariant)", Qt::AutoConnection);
    else if (how == QLatin1String("property"))
        bound = endpoint.connectProperty(&calculator, "@reply", Qt::AutoConnection);
    else
        bound = MorvanePluginPrivate::get(&endpoint)->introspector->connectSignal(&calculator, "destroyed()",
                                                                                  QStringLiteral("@reply"));
    QVERIFY(!bound);
    // The false result is not enough; the registry must also be free of a binding left behind by
    // the attempt.
    QCOMPARE(MorvanePluginPrivate::get(&endpoint)->registry.hasBindings(QStringLiteral("@reply")), false);
}

QTEST_GUILESS_MAIN(tst_Calls)
#include "tst_calls.moc"
