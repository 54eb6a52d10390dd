// SPDX-License-Identifier: BSD-3-Clause
#include "metaobject/mvqtmetaobject.h"

#include <QtTest/QtTest>

// Checks the three static helpers that take Qt signature text apart: isSignature() accepts text
// with a leading code digit and a parameter list, normalizedMethod() gives the normalized
// signature without that digit, and methodName() gives the bare name. Each is driven by a table of
// input and expected result, passed as a C string. Null pointers have a test of their own, because
// constData() of a QByteArray is not null even when the array is empty.
class tst_Signatures : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void isSignature_data();
    void isSignature();
    void normalizedMethod_data();
    void normalizedMethod();
    void methodName_data();
    void methodName();
    void nullText();
};

void tst_Signatures::isSignature_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("expected");

    QTest::newRow("slot") << QByteArray("1foo()") << true;
    QTest::newRow("signal with parameters") << QByteArray("2readyRead(int,QString)") << true;
    // The digit itself is not judged: 0 passes as well as the 1 of SLOT() and the 2 of SIGNAL().
    QTest::newRow("digit zero") << QByteArray("0foo()") << true;
    QTest::newRow("no code digit") << QByteArray("foo()") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("bare name with digit") << QByteArray("1foo") << false;
    // This row and the next leave out one parenthesis each, so a check for only one of them would
    // fail.
    QTest::newRow("no closing parenthesis") << QByteArray("9x(") << false;
    QTest::newRow("no opening parenthesis") << QByteArray("9x)") << false;
    QTest::newRow("digit inside") << QByteArray("x1()") << false;
    // isSignature() does not skip blanks, whereas normalizedMethod() accepts the same leading
    // blank.
    QTest::newRow("leading blank") << QByteArray(" 1foo()") << false;
}

void tst_Signatures::isSignature()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, expected);

    QCOMPARE(MvQtMetaObject::isSignature(text.constData()), expected);
}

void tst_Signatures::normalizedMethod_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("code digit") << QByteArray("1clientData(qulonglong)") << QByteArray("clientData(qulonglong)");
    QTest::newRow("no code digit") << QByteArray("clientData(qulonglong)") << QByteArray("clientData(qulonglong)");
    // The blank has to go before the digit is looked for; in the other order the text would not
    // start with a digit and the 2 would stay.
    QTest::newRow("normalized first") << QByteArray(" 2setText( const QString & )") << QByteArray("setText(QString)");
    // Only one character is the code: "12foo()" keeps its second digit.
    QTest::newRow("only one digit") << QByteArray("12foo()") << QByteArray("2foo()");
    QTest::newRow("bare name") << QByteArray("name") << QByteArray("name");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void tst_Signatures::normalizedMethod()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);

    QCOMPARE(MvQtMetaObject::normalizedMethod(text.constData()), expected);
}

void tst_Signatures::methodName_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("code digit") << QByteArray("1clientData(quint64)") << QByteArray("clientData");
    QTest::newRow("no parameters") << QByteArray("2readyRead()") << QByteArray("readyRead");
    // The blank before the parenthesis must not end up in the name.
    QTest::newRow("blanks") << QByteArray("numberAndText ( int, const QString & )") << QByteArray("numberAndText");
    QTest::newRow("bare name") << QByteArray("name") << QByteArray("name");
    // The digit is dropped here even without a parameter list, although isSignature() rejects such
    // text.
    QTest::newRow("bare name with digit") << QByteArray("1name") << QByteArray("name");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void tst_Signatures::methodName()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);

    QCOMPARE(MvQtMetaObject::methodName(text.constData()), expected);
}

void tst_Signatures::nullText()
{
    QVERIFY(!MvQtMetaObject::isSignature(nullptr));
    QVERIFY(MvQtMetaObject::normalizedMethod(nullptr).isEmpty());
    QVERIFY(MvQtMetaObject::methodName(nullptr).isEmpty());
}

// The helpers only handle text, so no application object is made.
QTEST_APPLESS_MAIN(tst_Signatures)
#include "tst_signatures.moc"
