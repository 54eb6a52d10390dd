// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtbindingregistry.h"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

// The registry on its own: what a binding records, when a cached class entry
// is trusted, and what delivery does when application code tears things down.

class Target : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant level READ level WRITE setLevel NOTIFY levelChanged)

public:
    using QObject::QObject;

    QVariant level() const { return m_level; }
    void setLevel(const QVariant &level)
    {
        // Stores and emits without comparing, so a repeated value would emit too. The tests check
        // the result by reading level() back, not by counting signals.
        m_level = level;
        Q_EMIT levelChanged();
    }

    QList<QVariantList> calls;
    // Runs inside two(), after the call is recorded. A test can use it to delete or bind things
    // while deliver() is still on the stack, and calls still shows that the slot ran. It stays
    // empty unless a test sets it, hence the check before it is called.
    std::function<void()> onCall;

Q_SIGNALS:
    void levelChanged();

public Q_SLOTS:
    void two(const QVariant &a, const QVariant &b)
    {
        calls.append({a, b});
        if (onCall)
            onCall();
    }
    void typed(int) { }
    // QObject** is not a registered metatype, so this signature exists in the class but its
    // argument can't be queued. The "unregistered type" row depends on that; registering the type
    // would break it.
    void unqueueable(QObject **) { }

private:
    QVariant m_level;
};

// Declares its own notify signal at the same method index as Target's.
class Other : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    int count() const { return 0; }

Q_SIGNALS:
    // moc numbers signals before slots, and both classes derive directly from QObject, so the
    // first signal of each gets the first index after QObject's own methods. Another signal
    // declared above this one would end the match with levelChanged().
    void countChanged();
};

// Qt Test runs the private slots as tests, in the order of their declaration, and a slot with the
// suffix _data supplies the rows for its namesake. Each test builds its own registry, so no
// binding carries over from one to the next.
class tst_BindingRegistry : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bindSlot_data();
    void bindSlot();
    void classMember_data();
    void classMember();
    void forwardedPropertyIsPerClass();
    void destroyedObjectIsForgotten();
    void deliverSurvivesRegistryDestroyedBySlot();
    void deliverSkipsObjectDestroyedByEarlierSlot();
    void propertyNameShadowsSlots();
    void repeatedNameFollowsBindingChanges();
    void bindingMadeBySlotCountsFromNextMessage();
};

void tst_BindingRegistry::bindSlot_data()
{
    // A row binds one signature the given number of times under messageName, then looks the
    // records up under filedUnder, which differs when the registry normalizes the name. An empty
    // warning means that none is announced to Qt Test.
    QTest::addColumn<QString>("messageName");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("times");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("filedUnder");
    QTest::addColumn<int>("records");
    QTest::addColumn<int>("storedType");
    QTest::addColumn<QString>("warning");

    QTest::newRow("plain") << "go" << QByteArray("two(QVariant,QVariant)") << int(Qt::AutoConnection) << 1 << true
                           << "go" << 1 << int(Qt::AutoConnection) << QString();
    QTest::newRow("twice binds twice") << "go" << QByteArray("two(QVariant,QVariant)") << int(Qt::AutoConnection) << 2
                                       << true << "go" << 2 << int(Qt::AutoConnection) << QString();
    // The second call still returns true but adds no record. The unique flag steers the binding
    // and is not stored: the record holds AutoConnection.
    QTest::newRow("unique binds once") << "go" << QByteArray("two(QVariant,QVariant)") << int(Qt::UniqueConnection) << 2
                                       << true << "go" << 1 << int(Qt::AutoConnection) << QString();
    // The leading 1 is the code that the SLOT() macro puts before a signature. It is accepted and
    // dropped, since the recorded method is plain "two".
    QTest::newRow("queued kept") << "go" << QByteArray("1two(QVariant,QVariant)") << int(Qt::QueuedConnection) << 1
                                 << true << "go" << 1 << int(Qt::QueuedConnection) << QString();
    // Here the message name itself has the form of a SLOT() string. The code and the spaces go, so
    // "1two( QVariant , QVariant )" is found under "two(QVariant,QVariant)".
    QTest::newRow("macro name normalized")
        << "1two( QVariant , QVariant )" << QByteArray("two(QVariant,QVariant)") << int(Qt::AutoConnection) << 1 << true
        << "two(QVariant,QVariant)" << 1 << int(Qt::AutoConnection) << QString();
    // With no records expected, the stored type of 0 is never compared. The warning is a regular
    // expression because it contains the target's address, which changes from run to run.
    QTest::newRow("missing method")
        << "go" << QByteArray("three(QVariant)") << int(Qt::AutoConnection) << 1 << false << "go" << 0 << 0
        << "^MorvanePlugin::connectSlot:  Target\\(0x[0-9a-f]+\\) :: \"three\\(QVariant\\)\""
           "  does not exist$";
    // The refusal comes when the binding is made, even with AutoConnection, and not at the first
    // delivery that would have to queue.
    QTest::newRow("unregistered type")
        << "go" << QByteArray("unqueueable(QObject**)") << int(Qt::AutoConnection) << 1 << false << "go" << 0 << 0
        << "^MorvanePlugin::connectSlot: cannot queue arguments of type  \"QObject\\*\\*\"$";
}

void tst_BindingRegistry::bindSlot()
{
    QFETCH(QString, messageName);
    QFETCH(QByteArray, signature);
    QFETCH(int, type);
    QFETCH(int, times);
    QFETCH(bool, result);
    QFETCH(QString, filedUnder);
    QFETCH(int, records);
    QFETCH(int, storedType);
    QFETCH(QString, warning);

    MvQtBindingRegistry registry;
    Target target;
    for (int i = 0; i < times; ++i) {
        // Must come before the call that logs. Each ignoreMessage() covers one message and fails
        // the test if that message never arrives, so it is repeated for every attempt.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        QCOMPARE(registry.bindSlot(messageName, &target, signature.constData(), Qt::ConnectionType(type)), result);
    }
    const QList<SlotBinding> bindings = registry.slotBindings(filedUnder);
    QCOMPARE(bindings.size(), records);
    for (const SlotBinding &binding : bindings) {
        QCOMPARE(binding.object, &target);
        // The name is stored without its parameter list. It is fixed here, so a new row that binds
        // another slot successfully would fail at this line.
        QCOMPARE(binding.method, QByteArray("two"));
        QCOMPARE(binding.connectionType, storedType);
    }
    // A refused binding must leave no trace: the object does not count as bound after a failure.
    QCOMPARE(registry.isBound(&target), result);
    if (result)
        QCOMPARE(registry.slotParameterTypes(target.metaObject(), "two"), QList<QByteArray>({"QVariant", "QVariant"}));
}

void tst_BindingRegistry::classMember_data()
{
    QTest::addColumn<int>("methodIndex");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<bool>("inTarget");
    QTest::addColumn<bool>("inOther");

    // Looked up at run time, since the number depends on how many methods QObject has in the Qt
    // version in use.
    const int notify = Target::staticMetaObject.indexOfSignal("levelChanged()");
    // Other declares countChanged() at the index where Target declares levelChanged().
    QCOMPARE(Other::staticMetaObject.indexOfSignal("countChanged()"), notify);
    QTest::newRow("same class") << notify << QByteArray("levelChanged()") << true << false;
    QTest::newRow("other class, same index") << notify << QByteArray("countChanged()") << false << true;
    // Method indexes of a derived class start after those of its base, so an inherited method has
    // the same index and signature in both classes and matches in both.
    QTest::newRow("inherited member") << QObject::staticMetaObject.indexOfSlot("deleteLater()")
                                      << QByteArray("deleteLater()") << true << true;
    // An index beyond the last method must give false, not a read out of range. The next row does
    // the same for -1, which Qt's index lookups return when they find nothing.
    QTest::newRow("index past the class") << 10000 << QByteArray("levelChanged()") << false << false;
    QTest::newRow("no index") << -1 << QByteArray("levelChanged()") << false << false;
}

// The rule behind every cache keyed by a meta-object's address.
void tst_BindingRegistry::classMember()
{
    QFETCH(int, methodIndex);
    QFETCH(QByteArray, signature);
    QFETCH(bool, inTarget);
    QFETCH(bool, inOther);

    // Index and signature must both match. With the notify index and "countChanged()", Target has
    // levelChanged() at that place, so the answer is false there and true for Other.
    const MvQtClassMember member {methodIndex, signature};
    QCOMPARE(member.isIn(&Target::staticMetaObject), inTarget);
    QCOMPARE(member.isIn(&Other::staticMetaObject), inOther);
}

void tst_BindingRegistry::forwardedPropertyIsPerClass()
{
    MvQtBindingRegistry registry;
    Target target;
    Other other;
    const int notify = Target::staticMetaObject.indexOfSignal("levelChanged()");
    // Registered by property index but looked up below by the index of the notify signal, which is
    // what identifies a property when its signal fires.
    registry.forwardProperty(&Target::staticMetaObject, Target::staticMetaObject.indexOfProperty("level"));

    QCOMPARE(QByteArray(registry.forwardedProperty(&target, notify).name()), QByteArray("level"));
    // The same signal index in a class that was never forwarded reads nothing.
    QVERIFY(!registry.forwardedProperty(&other, notify).isValid());
    // The next index in Target is the slot two(), which notifies for no property, so the lookup
    // must return an invalid property.
    QVERIFY(!registry.forwardedProperty(&target, notify + 1).isValid());
}

void tst_BindingRegistry::destroyedObjectIsForgotten()
{
    MvQtBindingRegistry registry;
    QSignalSpy destroyed(&registry, &MvQtBindingRegistry::objectDestroyed);
    auto *target = new Target;
    QVERIFY(registry.bindSlot(QStringLiteral("go"), target, "two(QVariant,QVariant)", Qt::AutoConnection));
    // Bound twice on purpose: together with the slot that makes three bindings of one object. Its
    // destruction must clear them all yet be reported once.
    registry.bindProperty(target, "level", Qt::AutoConnection);
    registry.bindProperty(target, "level", Qt::AutoConnection);

    delete target;
    QCOMPARE(destroyed.size(), 1);
    // The pointer dangles from here on. The test passes it purely as an address to look up and
    // must not dereference it.
    QVERIFY(!registry.isBound(target));
    QVERIFY(registry.slotBindings(QStringLiteral("go")).isEmpty());
    QVERIFY(registry.propertyBindings(QStringLiteral("level")).isEmpty());
}

void tst_BindingRegistry::deliverSurvivesRegistryDestroyedBySlot()
{
    auto *registry = new MvQtBindingRegistry;
    Target first;
    Target second;
    QVERIFY(registry->bindSlot(QStringLiteral("go"), &first, "two(QVariant,QVariant)", Qt::AutoConnection));
    QVERIFY(registry->bindSlot(QStringLiteral("go"), &second, "two(QVariant,QVariant)", Qt::AutoConnection));
    // Deletes the registry while its own deliver() is running. Once the slot returns, deliver()
    // may not touch a member any more and has to stop, so second gets no call although it was
    // bound before the message.
    first.onCall = [&registry] {
        delete registry;
        registry = nullptr;
    };

    MvQtValues values;
    values[0] = 1;
    registry->deliver({false, 0}, QStringLiteral("go"), values);
    QVERIFY(!registry);
    QCOMPARE(first.calls.size(), 1);
    QVERIFY(second.calls.isEmpty());
}

void tst_BindingRegistry::deliverSkipsObjectDestroyedByEarlierSlot()
{
    MvQtBindingRegistry registry;
    Target first;
    // QPointer turns null when the hook deletes the object, which makes the deletion visible at
    // the end and avoids a dangling pointer.
    QPointer<Target> second = new Target;
    QVERIFY(registry.bindSlot(QStringLiteral("go"), &first, "two(QVariant,QVariant)", Qt::AutoConnection));
    QVERIFY(registry.bindSlot(QStringLiteral("go"), second, "two(QVariant,QVariant)", Qt::AutoConnection));
    first.onCall = [&second] { delete second; };

    MvQtValues values;
    values[0] = QStringLiteral("a");
    values[1] = 2;
    values[2] = 3; // beyond the slot's two parameters
    registry.deliver({true, 7}, QStringLiteral("go"), values);
    // The slot takes two parameters, so of "a", 2 and 3 it receives the first two, and the surplus
    // value is dropped without losing the call.
    QCOMPARE(first.calls, QList<QVariantList>({{QStringLiteral("a"), 2}}));
    QVERIFY(!second);
}

void tst_BindingRegistry::propertyNameShadowsSlots()
{
    MvQtBindingRegistry registry;
    Target target;
    QVERIFY(registry.bindSlot(QStringLiteral("level"), &target, "two(QVariant,QVariant)", Qt::AutoConnection));
    registry.bindProperty(&target, "level", Qt::AutoConnection);
    MvQtValues values;
    values[0] = 5;
    values[1] = 6;
    // The property takes the first value, 5; the 6 is ignored. The slot bound earlier under the
    // same name is not called.
    registry.deliver({false, 0}, QStringLiteral("level"), values);
    QCOMPARE(target.level(), QVariant(5));
    QVERIFY(target.calls.isEmpty());

    // Unbound, the name still belongs to the property: nothing is set or invoked.
    registry.removePropertyBindings(&target);
    values[0] = 9;
    registry.deliver({false, 0}, QStringLiteral("level"), values);
    QCOMPARE(target.level(), QVariant(5));
    QVERIFY(target.calls.isEmpty());
}

// A repeated name reuses what it resolved to until a binding is made or
// removed; each change shows from the next message on, also when the name
// arrives as another string with the same text.
void tst_BindingRegistry::repeatedNameFollowsBindingChanges()
{
    MvQtBindingRegistry registry;
    Target first;
    Target second;
    MvQtValues values;
    // Changes the first value alone. The second stays an invalid QVariant, which is why the
    // expected calls below read {1, QVariant()} and so on.
    const auto deliver = [&](const QString &name, int value) {
        values[0] = value;
        registry.deliver({false, 0}, name, values);
    };
    const QString level = QStringLiteral("level");
    QVERIFY(registry.bindSlot(level, &first, "two(QVariant,QVariant)", Qt::AutoConnection));
    deliver(level, 1);
    deliver(level, 2);
    QVERIFY(registry.bindSlot(level, &second, "two(QVariant,QVariant)", Qt::AutoConnection));
    // This constructor copies the characters, so the text is equal but lies at another address. A
    // lookup that compared addresses instead of text would go wrong here.
    deliver(QString(level.constData(), level.size()), 3);
    registry.removeSlotBindings(&first);
    deliver(level, 4);
    // Messages 1 and 2 reach first, 3 reaches both, and 4 reaches second alone because first was
    // unbound before it.
    QCOMPARE(first.calls, QList<QVariantList>({{1, QVariant()}, {2, QVariant()}, {3, QVariant()}}));
    QCOMPARE(second.calls, QList<QVariantList>({{3, QVariant()}, {4, QVariant()}}));

    // A property of the name takes it over from the slots.
    registry.bindProperty(&second, "level", Qt::AutoConnection);
    deliver(level, 5);
    QCOMPARE(second.level(), QVariant(5));
    QCOMPARE(second.calls.size(), 2);

    // Another name in between, and one bound to nothing, change nothing.
    QVERIFY(registry.bindSlot(QStringLiteral("go"), &first, "two(QVariant,QVariant)", Qt::AutoConnection));
    deliver(QStringLiteral("go"), 6);
    deliver(QStringLiteral("nothing"), 7);
    deliver(level, 8);
    deliver(QStringLiteral("go"), 9);
    QCOMPARE(second.level(), QVariant(8));
    // Three calls from the start plus 6 and 9 under "go" make five. 7 had no binding, and 8 went
    // to the property.
    QCOMPARE(first.calls.size(), 5);
    QCOMPARE(first.calls.last().first(), QVariant(9));
}

void tst_BindingRegistry::bindingMadeBySlotCountsFromNextMessage()
{
    MvQtBindingRegistry registry;
    Target first;
    Target second;
    QVERIFY(registry.bindSlot(QStringLiteral("go"), &first, "two(QVariant,QVariant)", Qt::AutoConnection));
    bool bound = false;
    first.onCall = [&] {
        // The exchange lets the hook bind once; otherwise the second message would add another
        // binding of second. A QVERIFY that fails in here returns from the lambda and not from the
        // test function, though the test is still marked as failed.
        if (!std::exchange(bound, true))
            QVERIFY(registry.bindSlot(QStringLiteral("go"), &second, "two(QVariant,QVariant)", Qt::AutoConnection));
    };
    MvQtValues values;
    values[0] = 1;
    registry.deliver({false, 0}, QStringLiteral("go"), values);
    QCOMPARE(first.calls.size(), 1);
    // The running delivery keeps to the bindings it started with, so second first hears the next
    // message, which then reaches both objects.
    QVERIFY(second.calls.isEmpty());
    registry.deliver({false, 0}, QStringLiteral("go"), values);
    QCOMPARE(first.calls.size(), 2);
    QCOMPARE(second.calls.size(), 1);
}

// Creates a QCoreApplication, so the test needs no display. The moc output is included below
// because the Q_OBJECT classes are declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_BindingRegistry)
#include "tst_bindingregistry.moc"
