// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtdatastreamsignalserializer.h"
#include "serialization/mvqtoutgoingcheck.h"

#include <QtCore/QJsonValue>
#include <QtCore/QPointF>
#include <QtCore/QStringList>
#include <QtTest/QtTest>

// The sender's check and the receiver's loader must draw the line at the same
// place: a frame the check lets through is one the loader takes, and one it
// refuses the loader refuses too. Each row sits just inside or just outside
// one limit, counted the way the loader counts.
class tst_OutgoingCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void agreesWithTheReceiver_data();
    void agreesWithTheReceiver();
};

namespace {

QStringList strings(int count)
{
    QStringList list;
    list.reserve(count);
    for (int i = 0; i < count; ++i)
        list.append(QStringLiteral("s"));
    return list;
}

QVariantMap entries(int count, const QVariant &value)
{
    QVariantMap map;
    for (int i = 0; i < count; ++i)
        map.insert(QString::number(i), value);
    return map;
}

QVariantList copies(int count, const QVariant &value)
{
    QVariantList list;
    for (int i = 0; i < count; ++i)
        list.append(value);
    return list;
}

QVariant nestedLists(int levels)
{
    QVariant value = 1;
    for (int i = 0; i < levels; ++i)
        value = QVariantList {value};
    return value;
}

// The loader's refusals are warnings; here only the verdict counts.
void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

void tst_OutgoingCheck::agreesWithTheReceiver_data()
{
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<bool>("accepted");

    // A string list is one value and one per string.
    QTest::newRow("99,999 strings") << QVariantList {strings(99999)} << true;
    QTest::newRow("100,000 strings") << QVariantList {strings(100000)} << false;
    // Eight arguments share one frame's budget.
    QTest::newRow("8 x 12,499 strings") << copies(8, strings(12499)) << true;
    QTest::newRow("8 x 12,500 strings") << copies(8, strings(12500)) << false;
    // Map entries of every map and hash of the frame together.
    QTest::newRow("750 + 750 entries") << QVariantList {entries(750, 1), entries(750, 1)} << true;
    QTest::newRow("1,500 + 1 entries") << QVariantList {entries(1500, 1), QVariantHash {{QStringLiteral("h"), 1}}}
                                       << false;
    // An entry counts as a value, and its value as another.
    QTest::newRow("1,400 entries of 69 strings") << QVariantList {entries(1400, strings(69))} << true;
    QTest::newRow("1,400 entries of 70 strings") << QVariantList {entries(1400, strings(70))} << false;
    QTest::newRow("64 nested lists") << QVariantList {nestedLists(64)} << true;
    QTest::newRow("65 nested lists") << QVariantList {nestedLists(65)} << false;
    QTest::newRow("a variant in a variant")
        << QVariantList {QVariant::fromValue(QVariant(QStringLiteral("x")))} << true;
    QTest::newRow("a point") << QVariantList {QPointF(1, 2)} << true;
    QTest::newRow("a JSON value") << QVariantList {QVariant::fromValue(QJsonValue(1))} << false;
}

void tst_OutgoingCheck::agreesWithTheReceiver()
{
    QFETCH(QVariantList, values);
    QFETCH(bool, accepted);
    QVariant arguments[MvQtAbstractSignalSerializer::MaximumArguments];
    for (int i = 0; i < values.size(); ++i)
        arguments[i] = values.at(i);

    QString reason;
    const MvQtOutgoingCheck::Verdict verdict = MvQtOutgoingCheck::inspect(arguments, &reason);
    MvQtDataStreamSignalSerializer serializer;
    const QByteArray frame = serializer.serialize(QByteArrayLiteral("m"), arguments);
    const QtMessageHandler previous = qInstallMessageHandler(quiet);
    const bool received = serializer.isAccepted(frame, "receiver:");
    qInstallMessageHandler(previous);

    QCOMPARE(received, accepted);
    // What the check lets through as common is never read back, so it must
    // be what the receiver takes; what it sends for reading back is judged so.
    const bool sent = verdict == MvQtOutgoingCheck::Common || (verdict == MvQtOutgoingCheck::Uncommon && received);
    QVERIFY2(sent == accepted, qPrintable(reason));
    QCOMPARE(reason.isEmpty(), verdict != MvQtOutgoingCheck::Refused);
}

QTEST_GUILESS_MAIN(tst_OutgoingCheck)
#include "tst_outgoingcheck.moc"
