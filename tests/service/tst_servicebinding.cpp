// SPDX-License-Identifier: BSD-3-Clause
#include "servicefixture.h"

#include "service/mvqtrpcserviceintrospector.h"

#include <QtCore/QRegularExpression>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <new>

// Two classes whose notify signals have the same method index.
class Alpha : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int alpha READ alpha WRITE setAlpha NOTIFY alphaChanged)
public:
    int alpha() const { return m_alpha; }
    // Emits on every call, even when the value stays the same, so a test can count one
    // notification for each setAlpha() call.
    void setAlpha(int value)
    {
        m_alpha = value;
        Q_EMIT alphaChanged();
    }
Q_SIGNALS:
    void alphaChanged();

private:
    int m_alpha = 0;
};

// Shaped like Alpha: one property and one signal, so betaChanged() gets the same method index as
// alphaChanged(). Declaring another signal ahead of it in only one of the two classes would shift
// that index and break the precondition that notifyKeysKeepClassesApart() checks first.
class Beta : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString beta READ beta WRITE setBeta NOTIFY betaChanged)
public:
    QString beta() const { return m_beta; }
    void setBeta(const QString &value)
    {
        m_beta = value;
        Q_EMIT betaChanged();
    }
Q_SIGNALS:
    void betaChanged();

private:
    QString m_beta;
};

// Nothing in this file declares or registers this type with the meta-type system.
// connectSignalRefusals() relies on that: a pointer to it is the argument type that cannot be
// queued.
struct Unregistered
{
};

// Signatures at the edge of what can be bound: nine() is one parameter over the limit of 8,
// eight() sits exactly on it, strange() carries a type that is refused, and fine() is the ordinary
// case that must still bind after the others were turned down.
class Awkward : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void nine(int, int, int, int, int, int, int, int, int);
    void eight(int, int, int, int, int, int, int, int);
    void strange(Unregistered *);
    void fine(int);
public Q_SLOTS:
    // The body stays empty because the test expects the binding to be refused, so no call should
    // get this far.
    void takesStrange(Unregistered *) { }
};

class tst_ServiceBinding : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void namingRules();
    void ownMembersOnly();
    void autoConnectBeforeListen();
    void listForm();
    void nullObjects();
    void elementsAndQObjectMembersAreNotBound();
    void slotCacheFollowsReusedMetaObjects();
    void autoConnectDebugLines();

    void connectSignalRefusals();
    void signalMessageNames();
    void signalValues();
    void connectSlotNamesAndDuplicates();
    void connectPropertyWithoutProperty();
    void disconnectSender();
    void disconnectSenderWithoutSender();
    void destroyedObjectIsForgotten();
    void notifyKeysKeepClassesApart();
};

// QtTest runs this before each test function, and cleanup() after each one.
void tst_ServiceBinding::init()
{
    // A value inherited from the shell would add debug output to the elements that the tests
    // create. autoConnectDebugLines() sets the variable itself for the one element that needs it.
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_ServiceBinding::cleanup()
{
    // QtTest calls this once the test function has returned, so the fixtures, services and probes
    // that were its locals are already destroyed when the check runs.
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_ServiceBinding::namingRules()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    Probe probe;
    // The fixture is ready before the binding is made, and that order matters here:
    // autoConnectBeforeListen() shows that a binding made earlier does not forward property
    // changes.
    QVERIFY(fixture.service.autoConnect(&probe));

    Q_EMIT probe.started(1, QStringLiteral("x"));
    Q_EMIT probe.somethingchanged(5); // only the exact ending "Changed" excludes
    probe.setLevel(3); // sent as a property update, never as "levelChanged"
    QVERIFY(fixture.flushToPeer(peer));
    // Compares the whole list in emission order, so an additional "levelChanged" message would
    // fail the test just as a missing one would.
    QCOMPARE(peer->takeMessages(),
             (QList<MvQtMessage> {{QStringLiteral("started"), {1, QStringLiteral("x")}},
                                  {QStringLiteral("somethingchanged"), {5}},
                                  {QStringLiteral("level"), {3}}}));

    // Incoming: slots by name, readable properties with or without notify.
    peer->sendMessage(QStringLiteral("start"), 7, QStringLiteral("y"));
    // Sent after "start", so once plain() reads 42 the earlier call has been handled too, and
    // probe.calls can be compared without a wait of its own.
    peer->sendMessage(QStringLiteral("plain"), 42);
    QTRY_COMPARE_WITH_TIMEOUT(probe.plain(), 42, 5000);
    QCOMPARE(probe.calls, QList<QVariantList>({{7, QStringLiteral("y")}}));
}

void tst_ServiceBinding::ownMembersOnly()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    // Lives on the heap because one of the messages below asks for deleteLater(), which must not
    // hit a stack object if it ever got through. The QPointer turns null on destruction, which is
    // what the later check looks at.
    QPointer<Probe> probe = new Probe;
    QVERIFY(fixture.service.autoConnect(probe.data()));
    // Gives objectName a known value before the peer tries to overwrite it with "remote". It also
    // changes a property that QObject declares, not Probe, so the final check can show that such a
    // change is not forwarded.
    probe->setObjectName(QStringLiteral("renamed"));
    peer->sendMessage(QStringLiteral("objectName"), QStringLiteral("remote"));
    peer->sendMessage(QStringLiteral("deleteLater"));
    peer->sendMessage(QStringLiteral("invokableOnly"), 1);
    peer->sendMessage(QStringLiteral("one"), 1); // a marker that arrives last
    QTRY_COMPARE_WITH_TIMEOUT(probe->calls.size(), 1, 5000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // where a deleteLater() would strike
    QVERIFY(probe);
    QCOMPARE(probe->objectName(), QStringLiteral("renamed"));
    QCOMPARE(probe->invokableCalls, 0);
    QVERIFY(fixture.flushToPeer(peer));
    QCOMPARE(peer->takeNames(), QStringList()); // nor is the renaming sent
    delete probe;
}

void tst_ServiceBinding::autoConnectBeforeListen()
{
    // Constructed apart from the fixture so that the binding can be made while the service is
    // neither server nor client; the fixture then takes over this existing service.
    MorvanePlugin service;
    Probe probe;
    QVERIFY(service.autoConnect(&probe)); // neither role yet: no notify wiring
    ServerFixture fixture(service);
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();

    probe.setLevel(1);
    Q_EMIT probe.noArguments();
    QVERIFY(fixture.flushToPeer(peer));
    // Only the signal arrives. Signals were bound regardless of the role, but the change of level
    // to 1 had no forwarding to carry it.
    QCOMPARE(peer->takeNames(), QStringList {QStringLiteral("noArguments")});

    // Binding again adds the forwarding and doubles everything else.
    QVERIFY(service.autoConnect(&probe));
    probe.setLevel(2);
    Q_EMIT probe.noArguments();
    QVERIFY(fixture.flushToPeer(peer));
    // level appears once because only the second binding wired its notify signal. noArguments
    // appears twice because each of the two autoConnect() calls added a binding of its own.
    QCOMPARE(peer->takeNames(),
             QStringList({QStringLiteral("level"), QStringLiteral("noArguments"), QStringLiteral("noArguments")}));
    peer->sendMessage(QStringLiteral("one"), 9);
    // Slots double as well: the single message "one" reaches the slot through both bindings,
    // giving two recorded calls.
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 2, 5000);
}

void tst_ServiceBinding::listForm()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    MorvanePlugin &service = fixture.service;

    // An empty list counts as success, without any warning.
    QVERIFY(service.autoConnect(QList<QObject *>()));

    Probe lonely;
    Probe unreached;
    // A result of false does not mean that nothing was bound: the checks further down show that
    // lonely, the first entry, was bound, and unreached, the second, was not.
    QVERIFY(!service.autoConnect(QList<QObject *> {&lonely, &unreached}));
    Q_EMIT lonely.noArguments();
    // Emitted by both objects, yet the test ends with a single noArguments message, the one from
    // lonely.
    Q_EMIT unreached.noArguments();

    Probe root;
    auto *child = new Probe(&root);
    auto *grandChild = new Probe(child);
    // Only root is in the list; child and grandChild are reached through the parent-child tree.
    QVERIFY(service.autoConnect(QList<QObject *> {&root}));
    peer->sendMessage(QStringLiteral("one"), 5);
    // Waits on the deepest object, then compares the others directly, since the same message is
    // meant for all of them.
    QTRY_COMPARE_WITH_TIMEOUT(grandChild->calls.size(), 1, 5000);
    QCOMPARE(root.calls.size(), 1);
    QCOMPARE(child->calls.size(), 1);
    QCOMPARE(lonely.calls.size(), 1); // the lonely object stayed bound
    QCOMPARE(unreached.calls.size(), 0);
    QVERIFY(fixture.flushToPeer(peer));
    QCOMPARE(peer->takeNames(), QStringList {QStringLiteral("noArguments")});
}

void tst_ServiceBinding::nullObjects()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    // In QtTest an ignored message is also an expectation: the test function fails if the warning
    // does not appear. Each ignoreMessage() therefore stands directly before the call that must
    // produce it.
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::autoConnect: cannot bind a null object");
    // The cast selects the overload for a single object, because autoConnect() also takes a list.
    QVERIFY(!fixture.service.autoConnect(static_cast<QObject *>(nullptr)));

    // A null entry is skipped with a warning; the others are still bound.
    Probe root;
    new Probe(&root);
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::autoConnect: skipping a null object in the list");
    // Returns false because of the null entry, although root is bound and receives the next
    // message.
    QVERIFY(!fixture.service.autoConnect(QList<QObject *> {nullptr, &root}));
    fixture.peer()->sendMessage(QStringLiteral("one"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(root.calls.size(), 1, 5000);

    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::connectSignal: cannot bind a null object");
    // connectSignal() is a member of the introspector, not of the service, so the test fetches the
    // introspector as a child object of the service.
    QVERIFY(!fixture.service.findChild<MvQtRPCServiceIntrospector *>()->connectSignal(nullptr, "2x()", QString()));
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::connectSlot: cannot bind a null object");
    QVERIFY(!fixture.service.connectSlot(QStringLiteral("x"), nullptr, "x()", Qt::AutoConnection));
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::connectProperty: cannot bind a null object");
    QVERIFY(!fixture.service.connectProperty(nullptr, "x", Qt::AutoConnection));
}

void tst_ServiceBinding::elementsAndQObjectMembersAreNotBound()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    // A tree as a QML document makes it: the element declared inside the
    // object that the application binds, and plain QObjects among the children.
    Probe root;
    auto *inner = new MorvanePlugin(&root);
    QPointer<QObject> plain = new QObject(&root);
    // Gives the inner element a listening role and a connected peer of its own. Without them
    // "disconnectAll" and "stopListening" would have nothing to change, and the checks below could
    // not tell whether the messages had reached it.
    ServerFixture innerFixture(*inner);
    QVERIFY(innerFixture.isReady());

    // Succeeds even though the tree holds an element and a plain QObject. Neither of them turns
    // the result to false, unlike the direct binding of inner at the end of this test.
    QVERIFY(fixture.service.autoConnect(QList<QObject *> {&root}));
    peer->sendMessage(QStringLiteral("disconnectAll"));
    peer->sendMessage(QStringLiteral("stopListening"));
    peer->sendMessage(QStringLiteral("deleteLater"));
    peer->sendMessage(QStringLiteral("objectName"), QStringLiteral("remote"));
    peer->sendMessage(QStringLiteral("one"), 1); // the marker that root received it all
    QTRY_COMPARE_WITH_TIMEOUT(root.calls.size(), 1, 5000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // where a deleteLater() would strike
    QVERIFY(plain);
    QVERIFY(plain->objectName().isEmpty());
    // The one client is the peer of innerFixture. It would be gone if "disconnectAll" had reached
    // inner.
    QCOMPARE(inner->clients().size(), 1);
    QVERIFY(inner->isServer());
    QVERIFY(fixture.flushToPeer(peer));
    QCOMPARE(peer->takeNames(), QStringList()); // nor are the inner element's signals sent

    QTest::ignoreMessage(QtWarningMsg,
                         "MorvanePlugin::autoConnect: an element is not bound; its methods are not for peers");
    // The same element that was passed over without a warning inside the tree is refused with one
    // when it is handed over directly.
    QVERIFY(!fixture.service.autoConnect(inner));
}

// Every QML object has a meta-object of its own, freed with it; a later
// object of another type may get the same address and must be validated anew.
void tst_ServiceBinding::slotCacheFollowsReusedMetaObjects()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    QQmlEngine engine;
    QQmlComponent first(&engine);
    // Here update() takes one argument, in the second type two. A slot signature remembered from
    // this type would therefore not fit an object of the other, which is how a stale cache entry
    // would show.
    first.setData("import QtQml 2.12\nQtObject { function update(x) { } }", QUrl());
    QQmlComponent second(&engine);
    second.setData("import QtQml 2.12\nQtObject { property var got; function update(x, y) { got = [x, y] } }", QUrl());
    QSet<const QMetaObject *> used;
    for (int i = 0; i < 100; ++i) {
        QScopedPointer<QObject> object(first.create());
        QVERIFY(object);
        // Stored as a bare address for comparison only. The meta-object is freed together with its
        // object at the end of the iteration, so the pointers in this set must not be
        // dereferenced.
        used.insert(object->metaObject());
        fixture.service.autoConnect(object.data());
    }
    QScopedPointer<QObject> reused;
    // Creates objects of the second type until one has a meta-object at an address seen before.
    // Those that do not match are deleted at the end of their iteration.
    for (int i = 0; i < 100 && !reused; ++i) {
        QScopedPointer<QObject> object(second.create());
        // The swap moves ownership out of the loop's scoped pointer, which would otherwise delete
        // the object that was just found. It also makes reused non-null and so ends the loop.
        if (used.contains(object->metaObject()))
            reused.swap(object);
    }
    // Address reuse is up to the allocator and cannot be forced, so its absence skips the test and
    // does not fail it.
    if (!reused)
        QSKIP("no meta-object address was reused here");
    fixture.service.autoConnect(reused.data());
    peer->sendMessage(QStringLiteral("update"), 1, 2);
    // update(1, 2) stores [1, 2] in got, so both arguments must have arrived through the
    // two-parameter signature.
    QTRY_COMPARE_WITH_TIMEOUT(reused->property("got").toList(), QVariantList({1, 2}), 5000);
    QVERIFY(fixture.flushToPeer(peer));
    QCOMPARE(peer->takeNames(), QStringList {QStringLiteral("got")}); // a watched property of the server
}

void tst_ServiceBinding::autoConnectDebugLines()
{
    // Set only around the constructor. The debug lines are still expected from the calls that
    // follow, so what counts is the value at the time the element is constructed.
    qputenv("MVQT_RPCSERVICE_DEBUG", "1");
    MorvanePlugin service;
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    Alpha alpha;
    // For Alpha just two lines are announced, one for finding the property and one for connecting
    // it. alphaChanged is not listed as a found signal, in keeping with the "Changed" ending that
    // namingRules() covers.
    QTest::ignoreMessage(QtDebugMsg, "MorvanePlugin::autoConnect: found property:  \"alpha\"");
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin::connectProperty: connecting  \"alpha\"  "
                                                           "in  Alpha\\(0x[0-9a-f]+\\)$")));
    QVERIFY(service.autoConnect(&alpha));
    Probe probe;
    // The two exact lines are registered ahead of the general patterns because QtTest tries
    // expectations in the order of their registration. A pattern placed first could use up an
    // exact line and leave that expectation unmet.
    QTest::ignoreMessage(QtDebugMsg,
                         "MorvanePlugin::autoConnect: found signal:  \"started\"  : using rpc name:  \"started\"");
    QTest::ignoreMessage(QtDebugMsg,
                         "MorvanePlugin::autoConnect: found slot:  \"start\"  : using rpc name:  \"start\"");
    // Six general patterns and the two exact lines above make eight "found" lines for Probe. A new
    // signal, slot or property in Probe that autoConnect() reports changes this number.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    // Two lines, in line with the two properties, level and plain, that namingRules() sets from
    // the peer.
    for (int i = 0; i < 2; ++i) {
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("^MorvanePlugin::connectProperty: connecting ")));
    }
    QVERIFY(service.autoConnect(&probe));
}

void tst_ServiceBinding::connectSignalRefusals()
{
    // No fixture is needed, since bindings are checked and refused without a listening service.
    MorvanePlugin service;
    auto *introspector = service.findChild<MvQtRPCServiceIntrospector *>();
    QVERIFY(introspector);
    Awkward awkward;

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin::connectSignal:  Awkward\\(0x[0-9a-f]+\\) "
                                                           ":: 2missing\\( int \\)  does not exist$")));
    // The warning repeats the signature as it was passed, with its code digit and spaces, while
    // the connectSlot() warning at the end of this test shows its name without the digit.
    QVERIFY(!introspector->connectSignal(&awkward, "2missing( int )", QString()));
    QTest::ignoreMessage(QtWarningMsg,
                         "MorvanePlugin::connectSignal: cannot queue arguments of type  \"Unregistered*\"");
    QVERIFY(!introspector->connectSignal(&awkward, "strange(Unregistered*)", QString()));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin::connectSignal:  Awkward\\(0x[0-9a-f]+\\) "
                                                           ":: nine\\(int,int,int,int,int,int,int,int,int\\)  "
                                                           "has more than 8 parameters$")));
    // Nine parameters against a limit of 8. The signal exists and its types are plain ints, so the
    // count alone causes the refusal.
    QVERIFY(!introspector->connectSignal(&awkward, "nine(int,int,int,int,int,int,int,int,int)", QString()));
    // A refusal does not spoil the class for its other signals.
    QVERIFY(introspector->connectSignal(&awkward, "fine(int)", QString()));
    // Exactly 8 parameters is still accepted, which fixes the limit as inclusive.
    QVERIFY(introspector->connectSignal(&awkward, "eight(int,int,int,int,int,int,int,int)", QString()));

    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::connectSlot: cannot queue arguments of type  \"Unregistered*\"");
    QVERIFY(!service.connectSlot(QStringLiteral("s"), &awkward, "takesStrange(Unregistered*)", Qt::AutoConnection));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin::connectSlot:  Awkward\\(0x[0-9a-f]+\\) "
                                                           ":: \"missing\\(\\)\"  does not exist$")));
    // The leading 1 is the code digit that the SLOT() macro puts in front of a signature. It is
    // removed before the lookup, so the warning names "missing()".
    QVERIFY(!service.connectSlot(QStringLiteral("s"), &awkward, "1missing()", Qt::AutoConnection));
}

void tst_ServiceBinding::signalMessageNames()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    auto *introspector = fixture.service.findChild<MvQtRPCServiceIntrospector *>();
    Probe probe;
    // An empty name files the binding under the normalized signature.
    QVERIFY(introspector->connectSignal(&probe, "2started( QVariant , QVariant )", QString()));
    // The same signal twice, and a second object of the class.
    QVERIFY(introspector->connectSignal(&probe, "noArguments()", QStringLiteral("ping")));
    // Repeating a binding is not merged with the first one: a single emission of noArguments()
    // sends "ping" twice.
    QVERIFY(introspector->connectSignal(&probe, "noArguments()", QStringLiteral("ping")));
    Probe other;
    // The message name belongs to the binding and not to the class, so the same signal of another
    // Probe can go out as "pong".
    QVERIFY(introspector->connectSignal(&other, "noArguments()", QStringLiteral("pong")));

    Q_EMIT probe.started(1, 2);
    Q_EMIT probe.noArguments();
    Q_EMIT other.noArguments();
    QVERIFY(fixture.flushToPeer(peer));
    QCOMPARE(peer->takeNames(),
             QStringList({QStringLiteral("started(QVariant,QVariant)"), QStringLiteral("ping"), QStringLiteral("ping"),
                          QStringLiteral("pong")}));
    // A name written as a signature with its code digit goes out normalized.
    fixture.service.call(QStringLiteral("2moved( int )"), 1);
    QVERIFY(fixture.flushToPeer(peer));
    QCOMPARE(peer->takeNames(), QStringList {QStringLiteral("moved(int)")});
}

void tst_ServiceBinding::signalValues()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    auto *introspector = fixture.service.findChild<MvQtRPCServiceIntrospector *>();
    Awkward awkward;
    QVERIFY(introspector->connectSignal(&awkward, "eight(int,int,int,int,int,int,int,int)", QStringLiteral("e")));
    QVERIFY(introspector->connectSignal(&awkward, "fine(int)", QStringLiteral("f")));
    Q_EMIT awkward.eight(1, 2, 3, 4, 5, 6, 7, 8);
    Q_EMIT awkward.fine(9);
    QVERIFY(fixture.flushToPeer(peer));
    // All eight values arrive in order, and fine() sends just its own single value, with nothing
    // left over from the longer call before it.
    QCOMPARE(peer->takeMessages(),
             (QList<MvQtMessage> {{QStringLiteral("e"), {1, 2, 3, 4, 5, 6, 7, 8}}, {QStringLiteral("f"), {9}}}));

    // Other meta-calls pass through untouched and send nothing.
    void *argv[] = {nullptr};
    // A call that is not a method invocation comes back with its id unchanged, here 1000, so it
    // was not consumed.
    QCOMPARE(introspector->qt_metacall(QMetaObject::ReadProperty, 1000, argv), 1000);
    // By the convention of qt_metacall a negative result means that the call was dealt with. An id
    // that belongs to no binding ends that way, and the empty list below shows that it sent no
    // message.
    QCOMPARE(introspector->qt_metacall(QMetaObject::InvokeMetaMethod, 100000, argv), -1); // no such id
    QVERIFY(fixture.flushToPeer(peer));
    QCOMPARE(peer->takeNames(), QStringList());
}

void tst_ServiceBinding::connectSlotNamesAndDuplicates()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    Probe probe;
    MorvanePlugin &service = fixture.service;
    // The message name may also be a signature with a code digit. "1one(QVariant)" is filed as
    // "one(QVariant)", the name that the peer uses below.
    QVERIFY(service.connectSlot(QStringLiteral("1one(QVariant)"), &probe, "one(QVariant)", Qt::AutoConnection));
    QVERIFY(service.connectSlot(QStringLiteral("twice"), &probe, "one(QVariant)", Qt::AutoConnection));
    QVERIFY(service.connectSlot(QStringLiteral("twice"), &probe, "one(QVariant)", Qt::AutoConnection));
    QVERIFY(service.connectSlot(QStringLiteral("once"), &probe, "one(QVariant)", Qt::UniqueConnection));
    // With Qt::UniqueConnection the repeated binding still reports success but adds nothing.
    QVERIFY(service.connectSlot(QStringLiteral("once"), &probe, "one(QVariant)", Qt::UniqueConnection));
    // Once validated for the class, a name binds without a second look.
    QVERIFY(service.connectSlot(QStringLiteral("other"), &probe, "one(QString,int)", Qt::AutoConnection));

    peer->sendMessage(QStringLiteral("one(QVariant)"), 1);
    peer->sendMessage(QStringLiteral("twice"), 2);
    peer->sendMessage(QStringLiteral("once"), 3);
    // Makes sure that the peer's messages have been handled before the comparison, so a surplus
    // call would be in the list by then.
    QVERIFY(fixture.flushFromPeer(peer));
    // 1 arrives once, 2 twice through the doubled "twice" binding, and 3 once because "once" was
    // bound uniquely.
    QCOMPARE(probe.calls, QList<QVariantList>({{1}, {2}, {2}, {3}}));
}

void tst_ServiceBinding::connectPropertyWithoutProperty()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    Probe probe;
    // Whether the object has such a property is not checked, so this succeeds. The value that
    // arrives later is then stored on the object under the given name.
    QVERIFY(fixture.service.connectProperty(&probe, "missing", Qt::AutoConnection));
    fixture.peer()->sendMessage(QStringLiteral("missing"), 5);
    QTRY_COMPARE_WITH_TIMEOUT(probe.property("missing"), QVariant(5), 5000); // a dynamic property
}

void tst_ServiceBinding::disconnectSender()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    MorvanePlugin &service = fixture.service;
    Probe probe;
    Probe bystander;
    QVERIFY(service.autoConnect(&probe));
    // Files a slot under a name that autoConnect() has already taken for a property of probe. The
    // rest of the test uses it to show which of the two a message reaches.
    QVERIFY(service.connectSlot(QStringLiteral("level"), &bystander, "one(QVariant)", Qt::AutoConnection));

    // A property name never reaches a slot, and only the first value counts.
    peer->sendMessage(QStringLiteral("level"), 1, 2);
    QTRY_COMPARE_WITH_TIMEOUT(probe.level(), QVariant(1), 5000);
    QVERIFY(bystander.calls.isEmpty());

    QVERIFY(peer->waitForMessages(1));
    // The echo of the value just set.
    QCOMPARE(peer->takeMessages(), (QList<MvQtMessage> {{QStringLiteral("level"), {1}}}));
    // disconnectSender() acts on the object whose signal invoked it, so it has to be called
    // through a connection. This one is made after autoConnect() wired the forwarding, and Qt
    // calls receivers in the order of connection, which is why the next change is sent before the
    // unbinding happens.
    QObject::connect(&probe, &Probe::levelChanged, &service, &MorvanePlugin::disconnectSender);
    probe.setLevel(2); // still forwarded, then unbound
    QVERIFY(peer->waitForMessages(1));
    QCOMPARE(peer->takeMessages(), (QList<MvQtMessage> {{QStringLiteral("level"), {2}}}));

    Q_EMIT probe.started(1, 2);
    peer->sendMessage(QStringLiteral("start"), 1, 2);
    peer->sendMessage(QStringLiteral("level"), 5);
    peer->sendMessage(QStringLiteral("one"), 6);
    // The checks below expect that nothing happened. They would also pass if the messages were
    // still on their way, so the messages must be handled first.
    QVERIFY(fixture.flushFromPeer(peer));
    QVERIFY(probe.calls.isEmpty());
    QCOMPARE(probe.level(), QVariant(2));
    QVERIFY(bystander.calls.isEmpty()); // the emptied property name still shadows the slot
    QVERIFY(fixture.flushToPeer(peer));
    QCOMPARE(peer->takeNames(), QStringList()); // nor is the signal sent

    // The notify wiring stays: property changes are still sent.
    QObject::disconnect(&probe, &Probe::levelChanged, &service, &MorvanePlugin::disconnectSender);
    probe.setLevel(3);
    QVERIFY(fixture.flushToPeer(peer));
    QCOMPARE(peer->takeNames(), QStringList {QStringLiteral("level")});

    // Binding again works and takes a fresh id: one emission, one message.
    auto *introspector = service.findChild<MvQtRPCServiceIntrospector *>();
    QVERIFY(introspector->connectSignal(&probe, "started(QVariant,QVariant)", QStringLiteral("again")));
    Q_EMIT probe.started(1, 2);
    QVERIFY(fixture.flushToPeer(peer));
    // Just "again" arrives. A second message named "started" would mean that the removed binding
    // had come back with the new one.
    QCOMPARE(peer->takeNames(), QStringList {QStringLiteral("again")});
}

void tst_ServiceBinding::disconnectSenderWithoutSender()
{
    MorvanePlugin service;
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::disconnectSender: no sender; nothing to unbind");
    // Called directly and not through a signal, so there is no sender. The call must warn and
    // return without touching anything.
    service.disconnectSender();
}

void tst_ServiceBinding::destroyedObjectIsForgotten()
{
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    // The next object lives at the very address of the first, as it may
    // after any delete; it must inherit none of the first one's bindings.
    alignas(Probe) unsigned char storage[sizeof(Probe)];
    auto *first = new (storage) Probe;
    QVERIFY(fixture.service.autoConnect(first));
    // Runs the destructor without releasing the memory. QObject announces its destruction here,
    // and the storage is free for the second object at the same address.
    first->~Probe();
    auto *second = new (storage) Probe;
    peer->sendMessage(QStringLiteral("start"), 1, 2);
    peer->sendMessage(QStringLiteral("level"), 3);
    Q_EMIT second->noArguments();
    // Results are kept in variables up to the destructor call below. A failing QVERIFY returns at
    // once, which would skip that call and leave a live QObject in storage that is going away.
    const bool dispatched = fixture.flushFromPeer(peer);
    const bool sent = fixture.flushToPeer(peer);
    // An invalid QVariant means that level was never set, so neither "start" nor "level" reached
    // the second object.
    const bool untouched = second->calls.isEmpty() && !second->level().isValid();
    second->~Probe();
    QVERIFY(dispatched && sent);
    QVERIFY(untouched);
    QCOMPARE(peer->takeNames(), QStringList());
}

void tst_ServiceBinding::notifyKeysKeepClassesApart()
{
    // The precondition of the whole test: if the two indexes differed, a lookup by index alone
    // would pass unnoticed.
    QCOMPARE(Alpha::staticMetaObject.indexOfSignal("alphaChanged()"),
             Beta::staticMetaObject.indexOfSignal("betaChanged()"));
    ServerFixture fixture;
    QVERIFY(fixture.isReady());
    RawPeer *peer = fixture.peer();
    Alpha alpha;
    Beta beta;
    Alpha secondAlpha;
    QVERIFY(fixture.service.autoConnect(&alpha));
    QVERIFY(fixture.service.autoConnect(&beta));
    // A second object of a class already seen must be forwarded under the same property name as
    // the first.
    QVERIFY(fixture.service.autoConnect(&secondAlpha));
    alpha.setAlpha(7);
    beta.setBeta(QStringLiteral("b"));
    secondAlpha.setAlpha(8);
    QVERIFY(fixture.flushToPeer(peer));
    // If notify signals were told apart by index alone, the change of beta could go out as "alpha"
    // or the other way round. The names and values together rule that out.
    QCOMPARE(peer->takeMessages(),
             (QList<MvQtMessage> {{QStringLiteral("alpha"), {7}},
                                  {QStringLiteral("beta"), {QStringLiteral("b")}},
                                  {QStringLiteral("alpha"), {8}}}));
}

// Supplies a QCoreApplication, which the event-driven waits and sendPostedEvents() depend on,
// without needing a GUI platform.
QTEST_GUILESS_MAIN(tst_ServiceBinding)
#include "tst_servicebinding.moc"
