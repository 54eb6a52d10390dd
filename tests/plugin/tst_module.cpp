// SPDX-License-Identifier: BSD-3-Clause
#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <QtCore/QMetaMethod>
#include <QtCore/QPluginLoader>
#include <QtCore/QPointer>
#include <QtCore/QScopedPointer>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtTest/QTest>

// The module through the paths a user takes: the engine imports it by its
// qmldir, and Qt's plugin loader opens the library. The element is reached only
// through its meta-object, since this program's own copy of the class is not
// the one inside the plugin.
class tst_Module : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void importCreatesElement();
    void otherVersionsAreRefused_data();
    void otherVersionsAreRefused();
    void endpointOnlyUnder21_data();
    void endpointOnlyUnder21();
    void callsOnlyUnder22_data();
    void callsOnlyUnder22();
    void elementMethods_data();
    void elementMethods();
    void elementHasNothingElse();
    void pluginMetaData();
    void pluginObjectIsShared();
    void deletedPluginObjectIsRecreated();
    void initCreatesAnElementEachTime();

private:
    // Returns null when the document does not compile or the object cannot be created. The caller
    // owns the result, so each caller puts it in a QScopedPointer. When given, errors receives the
    // component's error text on either outcome.
    QObject *createElement(const QByteArray &qml, QString *errors = nullptr);

    // Declared before element, so it is destroyed after it: members go in reverse order, and the
    // element must not outlive its engine.
    QQmlEngine engine;
    // The 2.0 element made once in initTestCase() and read by the tests that inspect the element
    // itself; the version tests create their own objects.
    QScopedPointer<QObject> element;
};

static const char pluginPath[] = MORVANE_MODULE_DIR "/libmorvaneqmlplugin.so";

QObject *tst_Module::createElement(const QByteArray &qml, QString *errors)
{
    QQmlComponent component(&engine);
    // The text is compiled during this call, so isReady() can be asked on the next line with no
    // wait for a status signal.
    component.setData(qml, QUrl());
    QObject *object = component.isReady() ? component.create() : nullptr;
    // Read after create(), so that errors from creating the object are reported as well as those
    // from compiling the document.
    if (errors)
        *errors = component.errorString();
    return object;
}

// QtTest runs this before the other slots and skips them all if it fails, which is why later tests
// use element without a null check.
void tst_Module::initTestCase()
{
    // Must come before the first import, since the engine looks for the module's qmldir in its
    // import paths.
    engine.addImportPath(QStringLiteral(MORVANE_QML_DIR));
    QString errors;
    element.reset(createElement("import Morvane 2.0\nMorvaneQmlPlugin {}\n", &errors));
    QVERIFY2(element, qPrintable(errors));
}

void tst_Module::importCreatesElement()
{
    // The QML name and the C++ class differ: the type imported as MorvaneQmlPlugin is the class
    // MorvanePlugin. The C++ class called MorvaneQmlPlugin is the plugin object checked further
    // down.
    QCOMPARE(element->metaObject()->className(), "MorvanePlugin");

    // Both start as true, the opposite of what is expected, so a call that left them unwritten
    // would fail the checks below.
    bool server = true;
    bool client = true;
    QVERIFY(QMetaObject::invokeMethod(element.data(), "isServer", Q_RETURN_ARG(bool, server)));
    QVERIFY(QMetaObject::invokeMethod(element.data(), "isClient", Q_RETURN_ARG(bool, client)));
    QVERIFY(!server);
    QVERIFY(!client);
}

void tst_Module::otherVersionsAreRefused_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("older major") << QStringLiteral("1.0");
    // 2.2 is the highest minor imported in these tests, so 2.3 is the first one past it.
    QTest::newRow("newer minor") << QStringLiteral("2.3");
    QTest::newRow("newer major") << QStringLiteral("3.0");
}

void tst_Module::otherVersionsAreRefused()
{
    QFETCH(QString, version);
    const QByteArray qml = "import Morvane " + version.toLatin1() + "\nMorvaneQmlPlugin {}\n";
    QString errors;
    QScopedPointer<QObject> object(createElement(qml, &errors));
    QVERIFY(!object);
    // The module itself is found; only the version is missing.
    QVERIFY2(errors.contains(QStringLiteral("version %1 is not installed").arg(version)), qPrintable(errors));
}

void tst_Module::endpointOnlyUnder21_data()
{
    QTest::addColumn<QByteArray>("qml");
    QTest::addColumn<QByteArray>("className");
    // An empty class name marks a row in which creation must fail.
    QTest::newRow("2.0 has no endpoint") << QByteArray("import Morvane 2.0\nMorvaneEndpoint {}\n") << QByteArray();
    QTest::newRow("2.1 endpoint") << QByteArray("import Morvane 2.1\nMorvaneEndpoint {}\n")
                                  << QByteArray("MorvaneEndpoint");
    QTest::newRow("2.1 keeps the 2.0 element")
        << QByteArray("import Morvane 2.1\nMorvaneQmlPlugin {}\n") << QByteArray("MorvanePlugin");
}

void tst_Module::endpointOnlyUnder21()
{
    QFETCH(QByteArray, qml);
    QFETCH(QByteArray, className);
    QString errors;
    QScopedPointer<QObject> object(createElement(qml, &errors));
    if (className.isEmpty()) {
        QVERIFY(!object);
        // Here the import of 2.0 succeeds and only the type is unknown, so the message names the
        // type and not the version.
        QVERIFY2(errors.contains(QStringLiteral("MorvaneEndpoint is not a type")), qPrintable(errors));
        return;
    }
    QVERIFY2(object, qPrintable(errors));
    // The documents in these rows declare no properties of their own. If they did, the engine
    // would give the object a generated class name and this comparison would fail.
    QCOMPARE(QByteArray(object->metaObject()->className()), className);
    // The endpoint is the 2.0 element with more: its methods come first.
    if (className == "MorvaneEndpoint")
        QCOMPARE(object->metaObject()->superClass()->className(), "MorvanePlugin");
}

void tst_Module::callsOnlyUnder22_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("kinds");
    // typeof on an unknown name yields "undefined" instead of throwing, so a hidden member shows
    // up as a word in the result and the object is still created.
    QTest::newRow("2.1 sees what it saw")
        << QByteArray("2.1") << QStringLiteral("undefined undefined undefined undefined undefined");
    // The words follow the order of the array in the document: callServer and callTo are
    // functions, callTimeout a number, webSockets a boolean and allowedOrigins an object.
    QTest::newRow("2.2 sees the calls and WebSockets")
        << QByteArray("2.2") << QStringLiteral("function function number boolean object");
}

// The members of revision 2 are the same class's, hidden from a 2.1 document.
void tst_Module::callsOnlyUnder22()
{
    QFETCH(QByteArray, version);
    QFETCH(QString, kinds);
    const QByteArray qml = "import Morvane " + version +
        "\nMorvaneEndpoint { property string kinds: [typeof callServer, typeof callTo, typeof callTimeout, "
        "typeof webSockets, typeof allowedOrigins].join(' ') }\n";
    QString errors;
    QScopedPointer<QObject> object(createElement(qml, &errors));
    QVERIFY2(object, qPrintable(errors));
    QCOMPARE(object->property("kinds").toString(), kinds);
}

void tst_Module::elementMethods_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<int>("methodType");
    QTest::addColumn<QByteArray>("returnType");
    QTest::addColumn<QList<QByteArray>>("parameterNames");

    const int signal = QMetaMethod::Signal;
    const int slot = QMetaMethod::Slot;
    const int method = QMetaMethod::Method;
    const QByteArray v("void");
    const QByteArray b("bool");
    using Names = QList<QByteArray>;
    int i = 0;
    // The counter is captured by reference, so the position of a row is the index it expects:
    // clientConnected gets 0 and the last autoConnect gets 18. Inserting or moving a row shifts
    // the ones after it. The caller streams in the remaining three columns.
    const auto row = [&i](const char *signature) -> QTestData & {
        return QTest::newRow(signature) << i++ << QByteArray(signature);
    };
    row("clientConnected(qulonglong)") << signal << v << Names {"id"};
    row("clientDisconnected(qulonglong)") << signal << v << Names {"id"};
    row("connectedToServer()") << signal << v << Names {};
    row("disconnectedFromServer()") << signal << v << Names {};
    // One parameter without a name, which the meta-object reports as an empty string. An empty
    // list would mean no parameter at all.
    row("serverError(QAbstractSocket::SocketError)") << signal << v << Names {""};
    row("disconnectClient(qulonglong)") << slot << v << Names {"id"};
    row("disconnectServer()") << slot << v << Names {};
    row("disconnectAll()") << slot << v << Names {};
    row("disconnectSender()") << slot << v << Names {};
    row("isServer()") << method << b << Names {};
    row("isClient()") << method << b << Names {};
    row("connect(QString,int)") << method << v << Names {"addr", "port"};
    row("connect(QString)") << method << v << Names {"addr"};
    row("listen(QString,int)") << method << b << Names {"iface", "port"};
    row("listen(QString)") << method << b << Names {"iface"};
    row("listen()") << method << b << Names {};
    row("stopListening()") << method << v << Names {};
    row("autoConnect(QObject*)") << method << b << Names {"parent"};
    row("autoConnect(QList<QObject*>)") << method << b << Names {"interface"};
}

void tst_Module::elementMethods()
{
    QFETCH(int, index);
    QFETCH(QByteArray, signature);
    QFETCH(int, methodType);
    QFETCH(QByteArray, returnType);
    QFETCH(QList<QByteArray>, parameterNames);

    const QMetaObject *meta = element->metaObject();
    // methodOffset() skips what is inherited from QObject, so index 0 is the class's first own
    // method. An index past the end gives an invalid method, whose empty signature fails the next
    // check.
    const QMetaMethod method = meta->method(meta->methodOffset() + index);
    QCOMPARE(method.methodSignature(), signature);
    QCOMPARE(int(method.methodType()), methodType);
    QCOMPARE(QByteArray(method.typeName()), returnType);
    QCOMPARE(method.parameterNames(), parameterNames);
}

void tst_Module::elementHasNothingElse()
{
    const QMetaObject *meta = element->metaObject();
    // Matches the rows of elementMethods_data(), indexes 0 to 18. Those rows would not notice a
    // method added at the end; this count does, so change both together.
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 19);
    QCOMPARE(meta->propertyCount(), meta->propertyOffset());
}

void tst_Module::pluginMetaData()
{
    QPluginLoader loader(QString::fromLatin1(pluginPath));
    const QJsonObject metaData = loader.metaData();
    QCOMPARE(metaData.value(QStringLiteral("IID")).toString(),
             QStringLiteral("org.qt-project.Qt.QQmlExtensionInterface/1.0"));
    QCOMPARE(metaData.value(QStringLiteral("className")).toString(), QStringLiteral("MorvaneQmlPlugin"));
    // This key would hold the JSON from a file named in the plugin's metadata macro.
    QVERIFY(!metaData.contains(QStringLiteral("MetaData")));
}

void tst_Module::pluginObjectIsShared()
{
    QPluginLoader loader(QString::fromLatin1(pluginPath));
    QObject *plugin = loader.instance();
    QVERIFY2(plugin, qPrintable(loader.errorString()));
    QCOMPARE(loader.instance(), plugin);
    QCOMPARE(plugin->metaObject()->className(), "MorvaneQmlPlugin");

    // No signals, slots or properties of its own; init() is its one method.
    const QMetaObject *meta = plugin->metaObject();
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 1);
    QCOMPARE(meta->indexOfMethod("init()"), meta->methodOffset());
    QCOMPARE(meta->method(meta->methodOffset()).methodType(), QMetaMethod::Method);
    QCOMPARE(meta->propertyCount(), meta->propertyOffset());
}

// The entry point hands out one object and keeps a guarded pointer to it, so deleting that object
// makes the next call build a new one.
void tst_Module::deletedPluginObjectIsRecreated()
{
    // QPluginLoader keeps its own pointer, so the entry point is called directly.
    QLibrary library(QString::fromLatin1(pluginPath));
    using InstanceFunction = QObject *(*)();
    // resolve() loads the library if needed and returns null if loading or the lookup fails.
    const auto instance = reinterpret_cast<InstanceFunction>(library.resolve("qt_plugin_instance"));
    QVERIFY2(instance, qPrintable(library.errorString()));

    QPointer<QObject> first = instance();
    QVERIFY(first);
    QCOMPARE(instance(), first.data());
    // The mark tells the objects apart even if the new one reuses the address.
    first->setObjectName(QStringLiteral("deleted"));
    delete first.data();

    QObject *second = instance();
    QVERIFY(second);
    QVERIFY(second->objectName().isEmpty());
    QCOMPARE(second->metaObject()->className(), "MorvaneQmlPlugin");
    // The replacement is now the shared object, not a fresh one for each call.
    QCOMPARE(instance(), second);
}

void tst_Module::initCreatesAnElementEachTime()
{
    QPluginLoader loader(QString::fromLatin1(pluginPath));
    QObject *plugin = loader.instance();
    QVERIFY2(plugin, qPrintable(loader.errorString()));

    for (int call = 0; call < 2; ++call) {
        // Each expectation covers a single message and must be set before the call that prints it,
        // so it is repeated in the loop. The test fails if the message does not appear.
        QTest::ignoreMessage(QtDebugMsg, "init was called");
        QVERIFY(QMetaObject::invokeMethod(plugin, "init"));
    }
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_Module)

#include "tst_module.moc"
