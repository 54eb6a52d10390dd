// SPDX-License-Identifier: BSD-3-Clause
#include "boundfunctionfixtures.h"

#include "metaobject/mvqtboundfunction.h"
#include "metaobject/mvqtmetaobject.h"

#include <QtTest/QtTest>

namespace {

// Turns a table row's values into bind() arguments; they point into values,
// which must outlive the call.
MvQtBoundFunction *bindValues(QObject *object, const char *method, const QVariantList &values)
{
    // Entries past values.size() stay default-constructed, and all ten are handed to bind() below.
    // The row may hold no more values than the array has places, since the loop does not check the
    // size.
    QGenericArgument arguments[MvQtBoundFunctionBase::MaximumArguments];
    for (int i = 0; i < values.size(); ++i) {
        // This has to be a reference: constData() points into the variant itself or its shared
        // data, so a copy local to the loop body could leave arguments[i] dangling before bind()
        // runs.
        const QVariant &value = values.at(i);
        // A PlaceholderAt is unwrapped into a real placeholder. Any other value goes in under its
        // own type name, so a QVariant of 5 becomes an "int" argument even where the method wants
        // a QString, which the mismatch rows rely on.
        arguments[i] = value.userType() == qMetaTypeId<PlaceholderAt>()
            ? MvQtMetaObject::placeholder(value.value<PlaceholderAt>().position)
            : QGenericArgument(value.typeName(), value.constData());
    }
    return MvQtMetaObject::bind(object, method, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                                arguments[5], arguments[6], arguments[7], arguments[8], arguments[9]);
}

// Wraps a position so that one QVariantList can mix fixed values and placeholders; bindValues()
// unwraps it. The position is not checked here, so rows can carry 0 or -1 as far as connect().
QVariant placeholderAt(int position)
{
    return QVariant::fromValue(PlaceholderAt {position});
}

} // namespace

// Tests the life of a bound function from bind() through connect() to the call. Each test makes
// its own Target and Emitter, binds a slot of the target with fixed values or placeholders,
// connects a signal to it and then reads what the target recorded. Rejections are checked twice:
// by the exact warning text, and by the absence of a leftover child object or connection. The
// functions ending in _data fill the rows for the test of the same name.
class tst_BoundFunction : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void fixedValueReachesMethod_data();
    void fixedValueReachesMethod();
    void bindRejects_data();
    void bindRejects();
    void bindRejectsNullObject();
    void bindRejectsUnknownType();

    void fixedValuesOutliveCallersData();
    void fixedValuesAreDestroyedWithFunction();
    void targetDeletionDeletesFunction();
    void functionDeletedByItsOwnCall_data();
    void functionDeletedByItsOwnCall();

    void missingArgumentsFailTheCall_data();
    void missingArgumentsFailTheCall();

    void placeholderPassesSignalArgument_data();
    void placeholderPassesSignalArgument();
    void connectRejectsPlaceholder_data();
    void connectRejectsPlaceholder();
    void connectRejects_data();
    void connectRejects();
};

void tst_BoundFunction::initTestCase()
{
    // The takeCounted(CountedValue) tests need this before they bind, because arguments are
    // described by type name. UnknownValue is not registered here, and bindRejectsUnknownType()
    // expects its copy to be refused.
    qRegisterMetaType<CountedValue>();
}

void tst_BoundFunction::fixedValueReachesMethod_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<Qt::ConnectionType>("type");

    QTest::newRow("without code digit") << QByteArray("clientData(quint64)") << Qt::AutoConnection;
    // SLOT() puts the code digit 1 in front of the signature, so bind() has to take the text both
    // with and without it.
    QTest::newRow("with code digit") << QByteArray(SLOT(clientData(quint64))) << Qt::AutoConnection;
    QTest::newRow("queued") << QByteArray("clientData(quint64)") << Qt::QueuedConnection;
}

void tst_BoundFunction::fixedValueReachesMethod()
{
    QFETCH(QByteArray, method);
    QFETCH(Qt::ConnectionType, type);
    Target target;
    Emitter emitter;
    // The value needs more than 32 bits, so a copy cut to an int anywhere on the way would compare
    // unequal.
    const quint64 id = Q_UINT64_C(0x1234567890abcdef);

    MvQtBoundFunction *function = MvQtMetaObject::bind(&target, method.constData(), Q_ARG(quint64, id));
    QVERIFY(function);
    // The target owns the function through the QObject tree. targetDeletionDeletesFunction() and
    // the checks for empty children() build on this.
    QCOMPARE(function->parent(), static_cast<QObject *>(&target));
    QCOMPARE(function->metaObject()->className(), "MvQtBoundFunction");

    QVERIFY(MvQtMetaObject::connect(&emitter, SIGNAL(readyRead()), function, type));
    // Two emissions show that the bound value is still there after the first call.
    emit emitter.readyRead();
    emit emitter.readyRead();
    // The queued row is delivered only when events are processed, which QTRY_COMPARE does while it
    // waits. The other rows match at the first look.
    QTRY_COMPARE(target.clientIds, (QList<quint64> {id, id}));
}

void tst_BoundFunction::bindRejects_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QByteArray>("warning");

    const QVariant id = QVariant::fromValue(quint64(1));
    // ignoreMessage() compares the whole text, so the double spaces in the expected warnings
    // count.
    QTest::newRow("misspelt") << QByteArray("clientDatta(quint64)") << QVariantList {id}
                              << QByteArray("MvQtMetaObject::bind: no such method  \"clientDatta(quint64)\"");
    // The warning shows the normalized signature, without the inner blanks, but keeps the code
    // digit that was passed.
    QTest::newRow("misspelt with code digit")
        << QByteArray("1clientDatta( quint64 )") << QVariantList {id}
        << QByteArray("MvQtMetaObject::bind: no such method  \"1clientDatta(quint64)\"");
    QTest::newRow("no parameter list") << QByteArray("clientData") << QVariantList {id}
                                       << QByteArray("MvQtMetaObject::bind: no such method  \"clientData\"");
    // Three values meet two parameters. This warning repeats the method text as it was given, with
    // "const QString &" not normalized.
    QTest::newRow("too many values")
        << QByteArray("numberAndText(int, const QString &)") << QVariantList {1, QStringLiteral("a"), 2}
        << QByteArray("MvQtMetaObject::bind: too many arguments passed to  numberAndText(int, const QString &)");
    // An int is not converted to a QString: the types have to agree when binding. The warning
    // lists the types that were passed.
    QTest::newRow("value of another type")
        << QByteArray("setText(QString)") << QVariantList {5}
        << QByteArray("MvQtMetaObject::bind: provided parameters  \"(int)\"  is incompatible with  setText(QString)");
    // The first value fits and the second does not, so a check that stopped after the first value
    // would miss this row.
    QTest::newRow("second value of another type")
        << QByteArray("1numberAndText(int,QString)") << QVariantList {1, 2}
        << QByteArray("MvQtMetaObject::bind: provided parameters  \"(int,int)\"  is incompatible with  "
                      "1numberAndText(int,QString)");
    // The placeholder has no type of its own yet. It is listed with the type of the parameter it
    // stands for, so (placeholder, 2) reads as "(int,int)" and only the second value is wrong.
    QTest::newRow("value of another type after a placeholder")
        << QByteArray("numberAndText(int,QString)") << QVariantList {placeholderAt(1), 2}
        << QByteArray("MvQtMetaObject::bind: provided parameters  \"(int,int)\"  is incompatible with  "
                      "numberAndText(int,QString)");
}

void tst_BoundFunction::bindRejects()
{
    QFETCH(QByteArray, method);
    QFETCH(QVariantList, values);
    QFETCH(QByteArray, warning);
    Target target;

    // This must come before the call that warns. The test also fails if the message never arrives.
    QTest::ignoreMessage(QtWarningMsg, warning.constData());
    QVERIFY(!bindValues(&target, method.constData(), values));
    // A bound function is a child of its target, so an empty list shows that the failed bind()
    // left no object behind.
    QVERIFY(target.children().isEmpty());
}

void tst_BoundFunction::bindRejectsNullObject()
{
    QTest::ignoreMessage(QtWarningMsg, "MvQtMetaObject::bind: cannot connect to null QObject");
    QVERIFY(!MvQtMetaObject::bind(nullptr, "clientData(quint64)", Q_ARG(quint64, 1)));
}

void tst_BoundFunction::bindRejectsUnknownType()
{
    Target target;
    const UnknownValue value;

    QTest::ignoreMessage(QtWarningMsg, "MvQtMetaObject::bind: cannot copy argument of unknown type  UnknownValue");
    // Q_ARG passes only a type name and a pointer. To keep the value, bind() has to copy it by
    // that name, and it must refuse when the name leads to no known type.
    QVERIFY(!MvQtMetaObject::bind(&target, "takeUnknown(UnknownValue)", Q_ARG(UnknownValue, value)));
    QVERIFY(target.children().isEmpty());
}

void tst_BoundFunction::fixedValuesOutliveCallersData()
{
    Target target;
    Emitter emitter;
    MvQtBoundFunction *function = nullptr;
    {
        // The block ends the life of both the value and its type name before the signal is
        // emitted.
        QString text = QStringLiteral("bound text");
        QByteArray typeName("QString");
        // The argument is built by hand because Q_ARG would pass a string literal as the type
        // name, which outlives everything and could not show whether the name is still needed.
        function = MvQtMetaObject::bind(&target, "setText(QString)", QGenericArgument(typeName.constData(), &text));
        QVERIFY(function);
        // Both are overwritten as well as destroyed. A function that kept the pointers would
        // deliver "changed" or look for a type named "xxxxxxx".
        text = QStringLiteral("changed");
        typeName.fill('x');
    }

    QVERIFY(MvQtMetaObject::connect(&emitter, SIGNAL(readyRead()), function));
    emit emitter.readyRead();
    QCOMPARE(target.texts, QStringList {QStringLiteral("bound text")});
}

void tst_BoundFunction::fixedValuesAreDestroyedWithFunction()
{
    // The counter is static and shared by the tests, so the checks compare with its value at the
    // start and not with zero.
    const int liveBefore = CountedValue::live;
    Target target;
    Emitter emitter;
    MvQtBoundFunction *function = nullptr;
    {
        const CountedValue original(7);
        function = MvQtMetaObject::bind(&target, "takeCounted(CountedValue)", Q_ARG(CountedValue, original));
        QVERIFY(function);
    }
    // The original died with the block, so the one extra live object is the copy that the function
    // holds.
    QCOMPARE(CountedValue::live, liveBefore + 1);

    QVERIFY(MvQtMetaObject::connect(&emitter, SIGNAL(readyRead()), function));
    emit emitter.readyRead();
    emit emitter.readyRead();
    QCOMPARE(target.countedValues, (QList<int> {7, 7}));
    // The count is the same after two calls: whatever copies a call makes are destroyed again, and
    // the bound one is kept.
    QCOMPARE(CountedValue::live, liveBefore + 1);

    delete function;
    QCOMPARE(CountedValue::live, liveBefore);
}

void tst_BoundFunction::targetDeletionDeletesFunction()
{
    const int liveBefore = CountedValue::live;
    Emitter emitter;
    // The target lives on the heap so that the test can delete it while the emitter is still
    // there.
    auto *target = new Target;
    // The temporary CountedValue(3) dies at the end of this statement, which leaves only the
    // function's copy. The QPointer turns null when the function is destroyed.
    QPointer<MvQtBoundFunction> function =
        MvQtMetaObject::bind(target, "takeCounted(CountedValue)", Q_ARG(CountedValue, CountedValue(3)));
    QVERIFY(function);
    QVERIFY(MvQtMetaObject::connect(&emitter, SIGNAL(readyRead()), function));

    delete target;
    QVERIFY(function.isNull());
    QCOMPARE(CountedValue::live, liveBefore);
    // The connection has to go with its receiver; otherwise a later readyRead() would reach a
    // deleted object.
    QCOMPARE(emitter.receiverCount(SIGNAL(readyRead())), 0);
}

void tst_BoundFunction::functionDeletedByItsOwnCall_data()
{
    QTest::addColumn<bool>("throughSignal");

    QTest::newRow("through a signal") << true;
    QTest::newRow("called directly") << false;
}

void tst_BoundFunction::functionDeletedByItsOwnCall()
{
    QFETCH(bool, throughSignal);
    Target target;
    Emitter emitter;
    MvQtBoundFunction *function =
        MvQtMetaObject::bind(&target, "deleteFunctionWith(QString)", Q_ARG(QString, QStringLiteral("last words")));
    QVERIFY(function);
    // The slot needs this pointer to delete the function while that function's call is still
    // running.
    target.function = function;
    QVERIFY(MvQtMetaObject::connect(&emitter, SIGNAL(readyRead()), function));

    // Both ways in must survive the deletion. The signal delivers the bound text, while call() is
    // given its argument explicitly; the text is the same, so one expectation serves both rows.
    if (throughSignal)
        emit emitter.readyRead();
    else
        QVERIFY(function->call(Qt::DirectConnection, QGenericReturnArgument(),
                               Q_ARG(QString, QStringLiteral("last words"))));

    QVERIFY(target.function.isNull());
    // A second emission must find no receiver, so texts keeps its single entry.
    emit emitter.readyRead();
    QCOMPARE(target.texts, QStringList {QStringLiteral("last words")});
}

void tst_BoundFunction::missingArgumentsFailTheCall_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<bool>("succeeds");

    // With no value bound, the call looks for a method of that name without parameters.
    // needsArgument has only the int form, so the call fails; overloaded also exists without
    // parameters, so that one is called.
    QTest::newRow("no overload without parameters") << QByteArray("needsArgument(int)") << false;
    QTest::newRow("overload without parameters") << QByteArray("overloaded(int)") << true;
}

void tst_BoundFunction::missingArgumentsFailTheCall()
{
    QFETCH(QByteArray, method);
    QFETCH(bool, succeeds);
    Target target;
    Emitter emitter;
    // Binding fewer values than the method has parameters is accepted. The lack shows only when
    // the function is called.
    MvQtBoundFunction *function = MvQtMetaObject::bind(&target, method.constData());
    QVERIFY(function);
    QVERIFY(MvQtMetaObject::connect(&emitter, SIGNAL(readyRead()), function));

    // A failed call changes nothing: every later attempt fails the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Each failed call gives two warnings, one from Qt's invokeMethod() and one from the bound
        // function, so both are expected anew on every attempt.
        if (!succeeds) {
            QTest::ignoreMessage(QtWarningMsg,
                                 "QMetaObject::invokeMethod: No such method Target::needsArgument()\n"
                                 "Candidates are:\n    needsArgument(int)");
            QTest::ignoreMessage(QtWarningMsg, "MvQtBoundFunction: call to \"needsArgument(int)\" failed");
        }
        // The first attempt comes through the signal, which can report nothing back. The second
        // uses call(), whose return value must agree with the row.
        if (attempt == 0)
            emit emitter.readyRead();
        else
            QCOMPARE(function->call(Qt::DirectConnection, QGenericReturnArgument()), succeeds);
    }
    QCOMPARE(target.calls, succeeds ? 2 : 0);
}

void tst_BoundFunction::placeholderPassesSignalArgument_data()
{
    QTest::addColumn<Qt::ConnectionType>("type");

    QTest::newRow("direct") << Qt::DirectConnection;
    QTest::newRow("queued") << Qt::QueuedConnection;
}

void tst_BoundFunction::placeholderPassesSignalArgument()
{
    QFETCH(Qt::ConnectionType, type);
    Emitter emitter;
    Target numberTarget;
    Target mixedTarget;
    Target secondArgumentTarget;

    // Placeholder positions count the signal's arguments from 1.
    MvQtBoundFunction *number = MvQtMetaObject::bind(&numberTarget, "takeNumber(int)", MvQtMetaObject::placeholder(1));
    MvQtBoundFunction *mixed =
        MvQtMetaObject::bind(&mixedTarget, "numberAndText(int,QString)", MvQtMetaObject::placeholder(1),
                             Q_ARG(QString, QStringLiteral("fixed")));
    // The position names the signal's argument, not the method's parameter: numberAndText(8,
    // "eight") passes its second argument as the only parameter of setText().
    MvQtBoundFunction *secondArgument =
        MvQtMetaObject::bind(&secondArgumentTarget, "setText(QString)", MvQtMetaObject::placeholder(2));
    QVERIFY(number && mixed && secondArgument);
    QVERIFY(MvQtMetaObject::connect(&emitter, SIGNAL(number(int)), number, type));
    QVERIFY(MvQtMetaObject::connect(&emitter, SIGNAL(number(int)), mixed, type));
    QVERIFY(MvQtMetaObject::connect(&emitter, SIGNAL(numberAndText(int, QString)), secondArgument, type));

    // number and mixed listen to the same signal, so 3 and 5 reach both targets, and mixed adds
    // its fixed text each time.
    emit emitter.number(3);
    emit emitter.number(5);
    emit emitter.numberAndText(8, QStringLiteral("eight"));

    QTRY_COMPARE(numberTarget.numbers, (QList<int> {3, 5}));
    QTRY_COMPARE(mixedTarget.numbers, (QList<int> {3, 5}));
    // No wait is needed here: the calls that added the two numbers, awaited above, brought the
    // texts too.
    QCOMPARE(mixedTarget.texts, (QStringList {QStringLiteral("fixed"), QStringLiteral("fixed")}));
    QTRY_COMPARE(secondArgumentTarget.texts, QStringList {QStringLiteral("eight")});
}

void tst_BoundFunction::connectRejectsPlaceholder_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QByteArray>("warning");

    const QByteArray takeNumber("takeNumber(int)");
    QTest::newRow("beyond the signal's arguments")
        << takeNumber << QVariantList {placeholderAt(2)} << QByteArray(SIGNAL(number(int)))
        << QByteArray("MvQtMetaObject::connect: placeholder  2  does not fit  \"number(int)\"");
    QTest::newRow("signal without arguments")
        << takeNumber << QVariantList {placeholderAt(1)} << QByteArray(SIGNAL(readyRead()))
        << QByteArray("MvQtMetaObject::connect: placeholder  1  does not fit  \"readyRead()\"");
    // In Qt's meta-call arrays index 0 holds the return value, so a placeholder there must not be
    // taken for an argument.
    QTest::newRow("return value position")
        << takeNumber << QVariantList {placeholderAt(0)} << QByteArray(SIGNAL(number(int)))
        << QByteArray("MvQtMetaObject::connect: placeholder  0  does not fit  \"number(int)\"");
    QTest::newRow("negative position")
        << takeNumber << QVariantList {placeholderAt(-1)} << QByteArray(SIGNAL(number(int)))
        << QByteArray("MvQtMetaObject::connect: placeholder  -1  does not fit  \"number(int)\"");
    // The signal has an argument at position 1, but it is a QString where takeNumber() wants an
    // int.
    QTest::newRow("type mismatch") << takeNumber << QVariantList {placeholderAt(1)} << QByteArray(SIGNAL(text(QString)))
                                   << QByteArray(
                                          "MvQtMetaObject::connect: placeholder  1  does not fit  \"text(QString)\"");
    // The placeholder stands for the second parameter, a QString, and names the signal's first
    // argument, an int. A check against the method's first parameter would find int for int and
    // wrongly accept it.
    QTest::newRow("type mismatch at the placeholder's own position")
        << QByteArray("numberAndText(int,QString)") << QVariantList {1, placeholderAt(1)}
        << QByteArray(SIGNAL(number(int)))
        << QByteArray("MvQtMetaObject::connect: placeholder  1  does not fit  \"number(int)\"");
}

void tst_BoundFunction::connectRejectsPlaceholder()
{
    QFETCH(QByteArray, method);
    QFETCH(QVariantList, values);
    QFETCH(QByteArray, signal);
    QFETCH(QByteArray, warning);
    Target target;
    Emitter emitter;
    // bind() accepts even impossible positions, because only connect() knows which signal has to
    // supply them.
    MvQtBoundFunction *function = bindValues(&target, method.constData(), values);
    QVERIFY(function);

    QTest::ignoreMessage(QtWarningMsg, warning.constData());
    QVERIFY(!MvQtMetaObject::connect(&emitter, signal.constData(), function));
    // Besides returning false, the refused connect() must leave no connection behind.
    QCOMPARE(emitter.receiverCount(signal.constData()), 0);
}

void tst_BoundFunction::connectRejects_data()
{
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<bool>("nullSender");
    QTest::addColumn<bool>("nullFunction");
    QTest::addColumn<QByteArray>("warning");

    const QByteArray readyRead(SIGNAL(readyRead()));
    QTest::newRow("null sender") << readyRead << true << false << QByteArray("MvQtMetaObject::connect: null sender");
    QTest::newRow("null function") << readyRead << false << true
                                   << QByteArray("MvQtMetaObject::connect: null function");
    // connect() drops the first character as the code digit whatever it is, so the warning names
    // "eadyRead()".
    QTest::newRow("no code digit") << QByteArray("readyRead()") << false << false
                                   << QByteArray("MvQtMetaObject::connect: no such signal:  \"eadyRead()\"");
    // Unlike the warning from bind(), this one shows the text as passed, blank included, after the
    // code digit.
    QTest::newRow("misspelt") << QByteArray("2readyRaed( )") << false << false
                              << QByteArray("MvQtMetaObject::connect: no such signal:  \"readyRaed( )\"");
    QTest::newRow("empty") << QByteArray("") << false << false
                           << QByteArray("MvQtMetaObject::connect: no such signal:  \"\"");
    QTest::newRow("a slot") << QByteArray(SLOT(notASignal())) << false << false
                            << QByteArray("MvQtMetaObject::connect: no such signal:  \"notASignal()\"");
}

void tst_BoundFunction::connectRejects()
{
    QFETCH(QByteArray, signal);
    QFETCH(bool, nullSender);
    QFETCH(bool, nullFunction);
    QFETCH(QByteArray, warning);
    Target target;
    Emitter emitter;
    MvQtBoundFunction *function = MvQtMetaObject::bind(&target, "overloaded()");
    QVERIFY(function);

    QTest::ignoreMessage(QtWarningMsg, warning.constData());
    QVERIFY(!MvQtMetaObject::connect(nullSender ? nullptr : &emitter, signal.constData(),
                                     nullFunction ? nullptr : function));
    // The real emitter fires in every row, even where a null sender was passed, and the target
    // must stay uncalled.
    emit emitter.readyRead();
    QCOMPARE(target.calls, 0);
}

// The test needs an application object for the queued rows, but no GUI.
QTEST_GUILESS_MAIN(tst_BoundFunction)
#include "tst_boundfunction.moc"
