// SPDX-License-Identifier: BSD-3-Clause
#include "metaobject/mvqtboundfunction.h"
#include "metaobject/mvqtclasscache.h"
#include "metaobject/mvqtmetaobject.h"
#include "service/mvqtbindingregistry.h"
#include "service/mvqtrpcserviceintrospector.h"

#include <QtCore/QMetaProperty>
#include <QtCore/QPointer>
#include <QtQml/QQmlPropertyMap>
#include <QtTest/QtTest>

#include <memory>

// Every user of the class cache meets a meta-object at an address that an
// earlier class had: QML gives each object a meta-object of its own, which
// dies with it, and the next object's may get the same address. Here the
// address is reused on purpose, so that it happens on every run and under
// AddressSanitizer too: each probe answers metaObject() with one shared
// QMetaObject, into which its constructor copies its own class, as the
// allocator would hand the freed block to the next object.

namespace {

QMetaObject reusedAddress;
QStringList trace;

QStringList takeTrace()
{
    QStringList taken;
    taken.swap(trace);
    return taken;
}

} // namespace

// What the two classes at the reused address share, as two QML components
// share the C++ type they are written on.
class Base : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void changed();

public Q_SLOTS:
    void bar(int value) { trace << QStringLiteral("Base::bar %1").arg(value); }
};

class First : public Base
{
    Q_OBJECT
    Q_PROPERTY(QString level READ level NOTIFY changed)

public:
    QString level() const { return QStringLiteral("First"); }

Q_SIGNALS:
    void ping(const QVariant &value);
    // As many signals as Second declares, so that the slots line up.
    void started();
    void stopped();

public Q_SLOTS:
    void bar(const QVariant &value) { trace << QStringLiteral("First::bar ") + value.toString(); }
};

// Other members at First's indexes, and First's members at others.
class Second : public Base
{
    Q_OBJECT
    Q_PROPERTY(QString other READ other NOTIFY changed)
    Q_PROPERTY(QString level READ level NOTIFY levelChanged)

public:
    QString other() const { return QStringLiteral("Second other"); }
    QString level() const { return QStringLiteral("Second"); }

Q_SIGNALS:
    void pong(const QVariant &value);
    void ping(const QVariant &value);
    void levelChanged();

public Q_SLOTS:
    void other(const QVariant &value) { trace << QStringLiteral("Second::other ") + value.toString(); }
    void bar(const QVariant &value) { trace << QStringLiteral("Second::bar ") + value.toString(); }
};

// First's members where First has them, each declared once more: a lookup
// finds the later one, as it finds a QML function that a derived component
// writes again.
class Third : public First
{
    Q_OBJECT

Q_SIGNALS:
    void ping(const QVariant &value);

public Q_SLOTS:
    void bar(const QVariant &value) { trace << QStringLiteral("Third::bar ") + value.toString(); }
};

template<typename Class>
class AtReusedAddress : public Class
{
public:
    AtReusedAddress() { reusedAddress = Class::staticMetaObject; }
    const QMetaObject *metaObject() const override { return &reusedAddress; }
};

class Emitter : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void fire();
};

// The users of the cache, alive across both objects of a row.
struct CacheUsers : MvQtRPCServiceIntrospector::Sender
{
    MvQtBindingRegistry registry;
    const std::unique_ptr<MvQtRPCServiceIntrospector> introspector =
        std::make_unique<MvQtRPCServiceIntrospector>(nullptr, &registry, this);
    Emitter emitter;
    QObject keeper;
    QPointer<MvQtBoundFunction> boundSlot;

    void sendMessage(const QString &name, const QByteArray &, const QVariant *values) override
    {
        trace << name + QLatin1Char(' ') + values[0].toString();
    }
};

typedef QObject *(*Make)();
typedef QStringList (*Use)(CacheUsers &users, QObject *object);
Q_DECLARE_METATYPE(Make)
Q_DECLARE_METATYPE(Use)

namespace {

template<typename Class>
QObject *make()
{
    return new AtReusedAddress<Class>;
}

QStringList deliverToSlot(CacheUsers &users, QObject *object)
{
    users.registry.bindSlot(QStringLiteral("bar"), object, "bar(int)", Qt::AutoConnection);
    MvQtValues values;
    values[0] = QStringLiteral("message");
    users.registry.deliver({false, 0}, QStringLiteral("bar"), values);
    return takeTrace();
}

QStringList forwardLevel(CacheUsers &users, QObject *object)
{
    const QMetaObject *meta = object->metaObject();
    users.registry.forwardProperty(meta, meta->indexOfProperty("level"));
    QStringList forwarded;
    for (const char *signal : {"changed()", "levelChanged()"}) {
        const int index = meta->indexOfSignal(signal);
        const QMetaProperty property = index >= 0 ? users.registry.forwardedProperty(object, index) : QMetaProperty();
        if (property.isValid())
            forwarded << QLatin1String(property.name()) + QLatin1Char(' ') + property.read(object).toString();
    }
    return forwarded;
}

QStringList emitSignals(CacheUsers &users, QObject *object)
{
    users.introspector->connectSignal(object, "ping(QVariant)", QStringLiteral("ping"));
    for (const char *signal : {"ping", "pong"}) {
        const QByteArray signature = QByteArray(signal) + "(QVariant)";
        if (object->metaObject()->indexOfSignal(signature.constData()) >= 0)
            QMetaObject::invokeMethod(object, signal, Q_ARG(QVariant, QString::fromLatin1(signal)));
    }
    return takeTrace();
}

// The bound slot goes from one target to the next, as setParent() moves it.
QStringList callBoundSlot(CacheUsers &users, QObject *object)
{
    if (!users.boundSlot) {
        users.boundSlot = MvQtMetaObject::bind(object, "bar(QVariant)", Q_ARG(QVariant, QStringLiteral("bound")));
        MvQtMetaObject::connect(&users.emitter, SIGNAL(fire()), users.boundSlot);
    } else {
        users.boundSlot->setParent(object);
    }
    Q_EMIT users.emitter.fire();
    users.boundSlot->setParent(&users.keeper);
    return takeTrace();
}

} // namespace

class tst_ClassCache : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void secondClassAtReusedAddress_data();
    void secondClassAtReusedAddress();
    void propertyCheckLeavesOpenMetaObjectAlone();
};

void tst_ClassCache::initTestCase()
{
    // The fixtures line up as the rows need them.
    const QMetaObject &first = First::staticMetaObject;
    const QMetaObject &second = Second::staticMetaObject;
    QCOMPARE(first.indexOfSlot("bar(QVariant)"), second.indexOfSlot("other(QVariant)"));
    QCOMPARE(first.indexOfSignal("ping(QVariant)"), second.indexOfSignal("pong(QVariant)"));
    QCOMPARE(first.indexOfProperty("level"), second.indexOfProperty("other"));
    QVERIFY(Third::staticMetaObject.indexOfSlot("bar(QVariant)") > first.indexOfSlot("bar(QVariant)"));
    QVERIFY(Third::staticMetaObject.indexOfSignal("ping(QVariant)") > first.indexOfSignal("ping(QVariant)"));
}

void tst_ClassCache::init()
{
    trace.clear();
}

void tst_ClassCache::secondClassAtReusedAddress_data()
{
    QTest::addColumn<Use>("use");
    QTest::addColumn<QStringList>("firstResult");
    QTest::addColumn<Make>("makeSecond");
    QTest::addColumn<QStringList>("secondResult");

    const QStringList firstBar {QStringLiteral("First::bar message")};
    QTest::newRow("registry, invoked slot: other method at its index")
        << &deliverToSlot << firstBar << &make<Second> << QStringList {QStringLiteral("Second::bar message")};
    QTest::newRow("registry, invoked slot: declared again further down")
        << &deliverToSlot << firstBar << &make<Third> << QStringList {QStringLiteral("Third::bar message")};

    // The second class never had its changed() forwarded.
    QTest::newRow("registry, forwarded property: other property at its index")
        << &forwardLevel << QStringList {QStringLiteral("level First")}
        << &make<Second> << QStringList {QStringLiteral("level Second")};

    const QStringList firstPing {QStringLiteral("ping ping")};
    QTest::newRow("introspector, bound signal: other signal at its index")
        << &emitSignals << firstPing << &make<Second> << firstPing;
    QTest::newRow("introspector, bound signal: declared again further down")
        << &emitSignals << firstPing << &make<Third> << firstPing;

    const QStringList firstBound {QStringLiteral("First::bar bound")};
    QTest::newRow("bound slot, resolved method: other method at its index")
        << &callBoundSlot << firstBound << &make<Second> << QStringList {QStringLiteral("Second::bar bound")};
    QTest::newRow("bound slot, resolved method: declared again further down")
        << &callBoundSlot << firstBound << &make<Third> << QStringList {QStringLiteral("Third::bar bound")};
}

void tst_ClassCache::secondClassAtReusedAddress()
{
    QFETCH(Use, use);
    QFETCH(QStringList, firstResult);
    QFETCH(Make, makeSecond);
    QFETCH(QStringList, secondResult);

    CacheUsers users;
    std::unique_ptr<QObject> first(make<First>());
    const QMetaObject *address = first->metaObject();
    QCOMPARE(use(users, first.get()), firstResult);
    first.reset();

    const std::unique_ptr<QObject> second(makeSecond());
    QCOMPARE(second->metaObject(), address);
    QCOMPARE(use(users, second.get()), secondResult);
}

// A property map makes every property that its meta-object is looked up for.
void tst_ClassCache::propertyCheckLeavesOpenMetaObjectAlone()
{
    QQmlPropertyMap map;
    map.insert(QStringLiteral("a"), 1);
    const QMetaObject &first = First::staticMetaObject;
    const MvQtClassMember level = MvQtClassMember::ofProperty(&first, first.indexOfProperty("level"));
    QVERIFY(!level.isIn(map.metaObject()));
    QCOMPARE(map.keys(), QStringList {QStringLiteral("a")});
}

QTEST_GUILESS_MAIN(tst_ClassCache)
#include "tst_classcache.moc"
