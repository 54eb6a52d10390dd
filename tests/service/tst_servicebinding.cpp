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

struct Unregistered
{
};

class Awkward : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void nine(int, int, int, int, int, int, int, int, int);
    void eight(int, int, int, int, int, int, int, int);
    void strange(Unregistered *);
    void fine(int);
public Q_SLOTS:
    void takesStrange(Unregistered *) { }
};

// An element listening on loopback with one raw client attached.
class ServerWithPeer
{
public:
    MorvanePlugin service;
    RawPeer peer;

    bool start()
    {
        const quint16 port = listenOnFreePort(service);
        QSignalSpy connected(&service, &MorvanePlugin::clientConnected);
        return port && peer.connectTo(port) && (connected.size() > 0 || connected.wait(5000));
    }
    // Lets the element's frames arrive and returns the names seen so far.
    QStringList namesAfter(int waitMs = 100)
    {
        QTest::qWait(waitMs);
        QStringList names;
        for (const MvQtMessage &message : qAsConst(peer.messages))
            names << message.first;
        return names;
    }
};

class tst_ServiceBinding : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { qunsetenv("MVQT_RPCSERVICE_DEBUG"); }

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

void tst_ServiceBinding::namingRules()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    Probe probe;
    QVERIFY(fixture.service.autoConnect(&probe));

    Q_EMIT probe.started(1, QStringLiteral("x"));
    Q_EMIT probe.somethingchanged(5); // only the exact ending "Changed" excludes
    probe.setLevel(3); // sent as a property update, never as "levelChanged"
    QVERIFY(fixture.peer.waitForMessages(3));
    QCOMPARE(fixture.namesAfter(),
             QStringList({QStringLiteral("started"), QStringLiteral("somethingchanged"), QStringLiteral("level")}));
    QCOMPARE(fixture.peer.messages.at(0).second, QVariantList({1, QStringLiteral("x")}));
    QCOMPARE(fixture.peer.messages.at(1).second, QVariantList({5}));
    QCOMPARE(fixture.peer.messages.at(2).second, QVariantList({3}));

    // Incoming: slots by name, readable properties with or without notify.
    fixture.peer.sendMessage(QStringLiteral("start"), 7, QStringLiteral("y"));
    fixture.peer.sendMessage(QStringLiteral("plain"), 42);
    QTRY_COMPARE_WITH_TIMEOUT(probe.plain(), 42, 5000);
    QCOMPARE(probe.calls, QList<QVariantList>({{7, QStringLiteral("y")}}));
}

void tst_ServiceBinding::ownMembersOnly()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    QPointer<Probe> probe = new Probe;
    QVERIFY(fixture.service.autoConnect(probe.data()));
    probe->setObjectName(QStringLiteral("renamed"));
    fixture.peer.sendMessage(QStringLiteral("objectName"), QStringLiteral("remote"));
    fixture.peer.sendMessage(QStringLiteral("deleteLater"));
    fixture.peer.sendMessage(QStringLiteral("invokableOnly"), 1);
    fixture.peer.sendMessage(QStringLiteral("one"), 1); // a marker that arrives last
    QTRY_COMPARE_WITH_TIMEOUT(probe->calls.size(), 1, 5000);
    QTest::qWait(20);
    QVERIFY(probe);
    QCOMPARE(probe->objectName(), QStringLiteral("renamed"));
    QCOMPARE(probe->invokableCalls, 0);
    QVERIFY(!fixture.namesAfter().contains(QStringLiteral("objectName")));
    delete probe;
}

void tst_ServiceBinding::autoConnectBeforeListen()
{
    MorvanePlugin service;
    Probe probe;
    QVERIFY(service.autoConnect(&probe)); // neither role yet: no notify wiring
    QVERIFY(listenOnFreePort(service));
    RawPeer peer;
    QSignalSpy connected(&service, &MorvanePlugin::clientConnected);
    QVERIFY(peer.connectTo(serverPort(service)));
    QVERIFY(connected.wait(5000));

    probe.setLevel(1);
    Q_EMIT probe.noArguments();
    QVERIFY(peer.waitForMessages(1));
    QTest::qWait(50);
    QCOMPARE(peer.messages.size(), 1);
    QCOMPARE(peer.messages.first().first, QStringLiteral("noArguments"));

    // Binding again adds the forwarding and doubles everything else.
    QVERIFY(service.autoConnect(&probe));
    peer.messages.clear();
    probe.setLevel(2);
    Q_EMIT probe.noArguments();
    QVERIFY(peer.waitForMessages(3));
    QTest::qWait(50);
    QCOMPARE(peer.messages.size(), 3);
    QCOMPARE(peer.messages.at(0).first, QStringLiteral("level"));
    peer.sendMessage(QStringLiteral("one"), 9);
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 2, 5000);
}

void tst_ServiceBinding::listForm()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    MorvanePlugin &service = fixture.service;

    QVERIFY(service.autoConnect(QList<QObject *>()));

    Probe lonely;
    Probe unreached;
    QVERIFY(!service.autoConnect(QList<QObject *> {&lonely, &unreached}));
    Q_EMIT lonely.noArguments();
    Q_EMIT unreached.noArguments();

    Probe root;
    auto *child = new Probe(&root);
    auto *grandChild = new Probe(child);
    QVERIFY(service.autoConnect(QList<QObject *> {&root}));
    fixture.peer.sendMessage(QStringLiteral("one"), 5);
    QTRY_COMPARE_WITH_TIMEOUT(grandChild->calls.size(), 1, 5000);
    QCOMPARE(root.calls.size(), 1);
    QCOMPARE(child->calls.size(), 1);
    QCOMPARE(lonely.calls.size(), 1); // the lonely object stayed bound
    QCOMPARE(unreached.calls.size(), 0);
    QCOMPARE(fixture.namesAfter(), QStringList {QStringLiteral("noArguments")});
}

void tst_ServiceBinding::nullObjects()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::autoConnect: cannot bind a null object");
    QVERIFY(!fixture.service.autoConnect(static_cast<QObject *>(nullptr)));

    // A null entry is skipped with a warning; the others are still bound.
    Probe root;
    new Probe(&root);
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::autoConnect: skipping a null object in the list");
    QVERIFY(!fixture.service.autoConnect(QList<QObject *> {nullptr, &root}));
    fixture.peer.sendMessage(QStringLiteral("one"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(root.calls.size(), 1, 5000);

    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::connectSignal: cannot bind a null object");
    QVERIFY(!fixture.service.findChild<MvQtRPCServiceIntrospector *>()->connectSignal(nullptr, "2x()", QString()));
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::connectSlot: cannot bind a null object");
    QVERIFY(!fixture.service.connectSlot(QStringLiteral("x"), nullptr, "x()", Qt::AutoConnection));
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::connectProperty: cannot bind a null object");
    QVERIFY(!fixture.service.connectProperty(nullptr, "x", Qt::AutoConnection));
}

void tst_ServiceBinding::elementsAndQObjectMembersAreNotBound()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    // A tree as a QML document makes it: the element declared inside the
    // object that the application binds, and plain QObjects among the children.
    Probe root;
    auto *inner = new MorvanePlugin(&root);
    QPointer<QObject> plain = new QObject(&root);
    QVERIFY(listenOnFreePort(*inner));
    RawPeer innerClient;
    QSignalSpy innerConnected(inner, &MorvanePlugin::clientConnected);
    QVERIFY(innerClient.connectTo(serverPort(*inner)));
    QVERIFY(innerConnected.wait(5000));

    QVERIFY(fixture.service.autoConnect(QList<QObject *> {&root}));
    fixture.peer.sendMessage(QStringLiteral("disconnectAll"));
    fixture.peer.sendMessage(QStringLiteral("stopListening"));
    fixture.peer.sendMessage(QStringLiteral("deleteLater"));
    fixture.peer.sendMessage(QStringLiteral("objectName"), QStringLiteral("remote"));
    fixture.peer.sendMessage(QStringLiteral("one"), 1); // the marker that root received it all
    QTRY_COMPARE_WITH_TIMEOUT(root.calls.size(), 1, 5000);
    QTest::qWait(50);
    QVERIFY(plain);
    QVERIFY(plain->objectName().isEmpty());
    QCOMPARE(inner->clients().size(), 1);
    QVERIFY(inner->isServer());
    QVERIFY(fixture.namesAfter(0).isEmpty()); // nor are the inner element's signals sent

    QTest::ignoreMessage(QtWarningMsg,
                         "MorvanePlugin::autoConnect: an element is not bound; its methods are not for peers");
    QVERIFY(!fixture.service.autoConnect(inner));
}

// Every QML object has a meta-object of its own, freed with it; a later
// object of another type may get the same address and must be validated anew.
void tst_ServiceBinding::slotCacheFollowsReusedMetaObjects()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    QQmlEngine engine;
    QQmlComponent first(&engine);
    first.setData("import QtQml 2.12\nQtObject { function update(x) { } }", QUrl());
    QQmlComponent second(&engine);
    second.setData("import QtQml 2.12\nQtObject { property var got; function update(x, y) { got = [x, y] } }", QUrl());
    QSet<const QMetaObject *> used;
    for (int i = 0; i < 100; ++i) {
        QScopedPointer<QObject> object(first.create());
        QVERIFY(object);
        used.insert(object->metaObject());
        fixture.service.autoConnect(object.data());
    }
    QScopedPointer<QObject> reused;
    for (int i = 0; i < 100 && !reused; ++i) {
        QScopedPointer<QObject> object(second.create());
        if (used.contains(object->metaObject()))
            reused.swap(object);
    }
    if (!reused)
        QSKIP("no meta-object address was reused here");
    fixture.service.autoConnect(reused.data());
    fixture.peer.sendMessage(QStringLiteral("update"), 1, 2);
    QTRY_COMPARE_WITH_TIMEOUT(reused->property("got").toList(), QVariantList({1, 2}), 5000);
}

void tst_ServiceBinding::autoConnectDebugLines()
{
    qputenv("MVQT_RPCSERVICE_DEBUG", "1");
    MorvanePlugin service;
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    Alpha alpha;
    QTest::ignoreMessage(QtDebugMsg, "MorvanePlugin::autoConnect: found property:  \"alpha\"");
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin::connectProperty: connecting  \"alpha\"  "
                                                           "in  Alpha\\(0x[0-9a-f]+\\)$")));
    QVERIFY(service.autoConnect(&alpha));
    Probe probe;
    QTest::ignoreMessage(QtDebugMsg,
                         "MorvanePlugin::autoConnect: found signal:  \"started\"  : using rpc name:  \"started\"");
    QTest::ignoreMessage(QtDebugMsg,
                         "MorvanePlugin::autoConnect: found slot:  \"start\"  : using rpc name:  \"start\"");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    for (int i = 0; i < 2; ++i) {
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("^MorvanePlugin::connectProperty: connecting ")));
    }
    QVERIFY(service.autoConnect(&probe));
}

void tst_ServiceBinding::connectSignalRefusals()
{
    MorvanePlugin service;
    auto *introspector = service.findChild<MvQtRPCServiceIntrospector *>();
    QVERIFY(introspector);
    Awkward awkward;

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin::connectSignal:  Awkward\\(0x[0-9a-f]+\\) "
                                                           ":: 2missing\\( int \\)  does not exist$")));
    QVERIFY(!introspector->connectSignal(&awkward, "2missing( int )", QString()));
    QTest::ignoreMessage(QtWarningMsg,
                         "MorvanePlugin::connectSignal: cannot queue arguments of type  \"Unregistered*\"");
    QVERIFY(!introspector->connectSignal(&awkward, "strange(Unregistered*)", QString()));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin::connectSignal:  Awkward\\(0x[0-9a-f]+\\) "
                                                           ":: nine\\(int,int,int,int,int,int,int,int,int\\)  "
                                                           "has more than 8 parameters$")));
    QVERIFY(!introspector->connectSignal(&awkward, "nine(int,int,int,int,int,int,int,int,int)", QString()));
    // A refusal does not spoil the class for its other signals.
    QVERIFY(introspector->connectSignal(&awkward, "fine(int)", QString()));
    QVERIFY(introspector->connectSignal(&awkward, "eight(int,int,int,int,int,int,int,int)", QString()));

    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::connectSlot: cannot queue arguments of type  \"Unregistered*\"");
    QVERIFY(!service.connectSlot(QStringLiteral("s"), &awkward, "takesStrange(Unregistered*)", Qt::AutoConnection));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin::connectSlot:  Awkward\\(0x[0-9a-f]+\\) "
                                                           ":: \"missing\\(\\)\"  does not exist$")));
    QVERIFY(!service.connectSlot(QStringLiteral("s"), &awkward, "1missing()", Qt::AutoConnection));
}

void tst_ServiceBinding::signalMessageNames()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    auto *introspector = fixture.service.findChild<MvQtRPCServiceIntrospector *>();
    Probe probe;
    // An empty name files the binding under the normalized signature.
    QVERIFY(introspector->connectSignal(&probe, "2started( QVariant , QVariant )", QString()));
    // The same signal twice, and a second object of the class.
    QVERIFY(introspector->connectSignal(&probe, "noArguments()", QStringLiteral("ping")));
    QVERIFY(introspector->connectSignal(&probe, "noArguments()", QStringLiteral("ping")));
    Probe other;
    QVERIFY(introspector->connectSignal(&other, "noArguments()", QStringLiteral("pong")));

    Q_EMIT probe.started(1, 2);
    Q_EMIT probe.noArguments();
    Q_EMIT other.noArguments();
    QVERIFY(fixture.peer.waitForMessages(4));
    QCOMPARE(fixture.namesAfter(),
             QStringList({QStringLiteral("started(QVariant,QVariant)"), QStringLiteral("ping"), QStringLiteral("ping"),
                          QStringLiteral("pong")}));
    // A name written as a signature with its code digit goes out normalized.
    fixture.peer.messages.clear();
    fixture.service.call(QStringLiteral("2moved( int )"), 1);
    QVERIFY(fixture.peer.waitForMessages(1));
    QCOMPARE(fixture.peer.messages.first().first, QStringLiteral("moved(int)"));
}

void tst_ServiceBinding::signalValues()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    auto *introspector = fixture.service.findChild<MvQtRPCServiceIntrospector *>();
    Awkward awkward;
    QVERIFY(introspector->connectSignal(&awkward, "eight(int,int,int,int,int,int,int,int)", QStringLiteral("e")));
    QVERIFY(introspector->connectSignal(&awkward, "fine(int)", QStringLiteral("f")));
    Q_EMIT awkward.eight(1, 2, 3, 4, 5, 6, 7, 8);
    Q_EMIT awkward.fine(9);
    QVERIFY(fixture.peer.waitForMessages(2));
    QCOMPARE(fixture.peer.messages.at(0).second, QVariantList({1, 2, 3, 4, 5, 6, 7, 8}));
    QCOMPARE(fixture.peer.messages.at(1).second, QVariantList({9}));

    // Other meta-calls pass through untouched and send nothing.
    void *argv[] = {nullptr};
    QCOMPARE(introspector->qt_metacall(QMetaObject::ReadProperty, 1000, argv), 1000);
    QCOMPARE(introspector->qt_metacall(QMetaObject::InvokeMetaMethod, 100000, argv), -1); // no such id
    QCOMPARE(fixture.namesAfter(50).size(), 2);
}

void tst_ServiceBinding::connectSlotNamesAndDuplicates()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    Probe probe;
    MorvanePlugin &service = fixture.service;
    QVERIFY(service.connectSlot(QStringLiteral("1one(QVariant)"), &probe, "one(QVariant)", Qt::AutoConnection));
    QVERIFY(service.connectSlot(QStringLiteral("twice"), &probe, "one(QVariant)", Qt::AutoConnection));
    QVERIFY(service.connectSlot(QStringLiteral("twice"), &probe, "one(QVariant)", Qt::AutoConnection));
    QVERIFY(service.connectSlot(QStringLiteral("once"), &probe, "one(QVariant)", Qt::UniqueConnection));
    QVERIFY(service.connectSlot(QStringLiteral("once"), &probe, "one(QVariant)", Qt::UniqueConnection));
    // Once validated for the class, a name binds without a second look.
    QVERIFY(service.connectSlot(QStringLiteral("other"), &probe, "one(QString,int)", Qt::AutoConnection));

    fixture.peer.sendMessage(QStringLiteral("one(QVariant)"), 1);
    fixture.peer.sendMessage(QStringLiteral("twice"), 2);
    fixture.peer.sendMessage(QStringLiteral("once"), 3);
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 4, 5000);
    QCOMPARE(probe.calls, QList<QVariantList>({{1}, {2}, {2}, {3}}));
}

void tst_ServiceBinding::connectPropertyWithoutProperty()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    Probe probe;
    QVERIFY(fixture.service.connectProperty(&probe, "missing", Qt::AutoConnection));
    fixture.peer.sendMessage(QStringLiteral("missing"), 5);
    QTRY_COMPARE_WITH_TIMEOUT(probe.property("missing"), QVariant(5), 5000); // a dynamic property
}

void tst_ServiceBinding::disconnectSender()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    MorvanePlugin &service = fixture.service;
    Probe probe;
    Probe bystander;
    QVERIFY(service.autoConnect(&probe));
    QVERIFY(service.connectSlot(QStringLiteral("level"), &bystander, "one(QVariant)", Qt::AutoConnection));

    // A property name never reaches a slot, and only the first value counts.
    fixture.peer.sendMessage(QStringLiteral("level"), 1, 2);
    QTRY_COMPARE_WITH_TIMEOUT(probe.level(), QVariant(1), 5000);
    QVERIFY(bystander.calls.isEmpty());

    QVERIFY(fixture.peer.waitForMessages(1)); // the echo of the value just set
    QObject::connect(&probe, &Probe::levelChanged, &service, &MorvanePlugin::disconnectSender);
    probe.setLevel(2); // still forwarded, then unbound
    QVERIFY(fixture.peer.waitForMessages(2));
    fixture.peer.messages.clear();

    Q_EMIT probe.started(1, 2);
    fixture.peer.sendMessage(QStringLiteral("start"), 1, 2);
    fixture.peer.sendMessage(QStringLiteral("level"), 5);
    fixture.peer.sendMessage(QStringLiteral("one"), 6);
    QTest::qWait(100);
    QVERIFY(probe.calls.isEmpty());
    QCOMPARE(probe.level(), QVariant(2));
    QVERIFY(bystander.calls.isEmpty()); // the emptied property name still shadows the slot

    // The notify wiring stays: property changes are still sent.
    QObject::disconnect(&probe, &Probe::levelChanged, &service, &MorvanePlugin::disconnectSender);
    probe.setLevel(3);
    QVERIFY(fixture.peer.waitForMessages(1));
    QCOMPARE(fixture.namesAfter(50), QStringList {QStringLiteral("level")});

    // Binding again works and takes a fresh id: one emission, one message.
    fixture.peer.messages.clear();
    auto *introspector = service.findChild<MvQtRPCServiceIntrospector *>();
    QVERIFY(introspector->connectSignal(&probe, "started(QVariant,QVariant)", QStringLiteral("again")));
    Q_EMIT probe.started(1, 2);
    QVERIFY(fixture.peer.waitForMessages(1));
    QCOMPARE(fixture.namesAfter(50), QStringList {QStringLiteral("again")});
}

void tst_ServiceBinding::disconnectSenderWithoutSender()
{
    MorvanePlugin service;
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::disconnectSender: no sender; nothing to unbind");
    service.disconnectSender();
}

void tst_ServiceBinding::destroyedObjectIsForgotten()
{
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    // The next object lives at the very address of the first, as it may
    // after any delete; it must inherit none of the first one's bindings.
    alignas(Probe) unsigned char storage[sizeof(Probe)];
    auto *first = new (storage) Probe;
    QVERIFY(fixture.service.autoConnect(first));
    first->~Probe();
    auto *second = new (storage) Probe;
    fixture.peer.sendMessage(QStringLiteral("start"), 1, 2);
    fixture.peer.sendMessage(QStringLiteral("level"), 3);
    Q_EMIT second->noArguments();
    QTest::qWait(100);
    QVERIFY(second->calls.isEmpty());
    QVERIFY(!second->level().isValid());
    QVERIFY(fixture.namesAfter(0).isEmpty());
    second->~Probe();
}

void tst_ServiceBinding::notifyKeysKeepClassesApart()
{
    QCOMPARE(Alpha::staticMetaObject.indexOfSignal("alphaChanged()"),
             Beta::staticMetaObject.indexOfSignal("betaChanged()"));
    ServerWithPeer fixture;
    QVERIFY(fixture.start());
    Alpha alpha;
    Beta beta;
    Alpha secondAlpha;
    QVERIFY(fixture.service.autoConnect(&alpha));
    QVERIFY(fixture.service.autoConnect(&beta));
    QVERIFY(fixture.service.autoConnect(&secondAlpha));
    alpha.setAlpha(7);
    beta.setBeta(QStringLiteral("b"));
    secondAlpha.setAlpha(8);
    QVERIFY(fixture.peer.waitForMessages(3));
    QCOMPARE(fixture.namesAfter(50),
             QStringList({QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("alpha")}));
    QCOMPARE(fixture.peer.messages.at(0).second, QVariantList {7});
    QCOMPARE(fixture.peer.messages.at(1).second, QVariantList {QStringLiteral("b")});
    QCOMPARE(fixture.peer.messages.at(2).second, QVariantList {8});
}

QTEST_GUILESS_MAIN(tst_ServiceBinding)
#include "tst_servicebinding.moc"
