// SPDX-License-Identifier: BSD-3-Clause
// The golden frames, byte for byte: each is what the serializer writes for
// the values that QML hands over, and decodes back to those values, through
// the in-place reader and the general one alike. The same files are read by
// the peer's and the dissector's tests, and the encoding table of
// docs/protocol.md shows these bytes.
#include "common/goldenframes.h"
#include "peerjson.h"
#include "serialization/mvqtdatastreamsignalserializer.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtGui/QColor>
#include <QtGui/QMatrix4x4>
#include <QtGui/QQuaternion>
#include <QtGui/QVector2D>
#include <QtGui/QVector3D>
#include <QtGui/QVector4D>
#include <QtTest/QtTest>

#include <ctime>

namespace {

struct Message
{
    QString name;
    QVariantList values;
};

QVariant map(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap result;
    for (const auto &entry : entries)
        result.insert(entry.first, entry.second);
    return result;
}

// What each golden file holds, as the receiver gets it.
QHash<QString, QList<Message>> expectedMessages()
{
    const QString v = QStringLiteral("value");
    auto one = [&v](const QVariant &value) { return QList<Message> {{v, {value}}}; };
    QHash<QString, QList<Message>> expected {
        {QStringLiteral("int"), one(42)},
        {QStringLiteral("int-negative"), one(-7)},
        {QStringLiteral("double"), one(1.5)},
        {QStringLiteral("double-large"), one(3000000000.0)},
        {QStringLiteral("bool"), one(true)},
        {QStringLiteral("string"), one(QString::fromUtf8("h\xc3\xa9"))},
        {QStringLiteral("string-empty"), one(QString())},
        {QStringLiteral("null"), one(QVariant::fromValue(nullptr))},
        {QStringLiteral("undefined"), {{v, {}}}},
        {QStringLiteral("three"), {{QStringLiteral("values"), {1, QStringLiteral("two"), 3.5}}}},
        {QStringLiteral("list"), one(QVariantList {1, QStringLiteral("a")})},
        {QStringLiteral("object"), one(map({{QStringLiteral("a"), true}, {QStringLiteral("k"), 1}}))},
        {QStringLiteral("nested"),
         one(map({{QStringLiteral("list"), QVariantList {QVariantList(), QVariantMap()}},
                  {QStringLiteral("n"), QVariant::fromValue(nullptr)}}))},
        {QStringLiteral("date"), one(QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5, 678), Qt::LocalTime))},
        {QStringLiteral("url"), one(QUrl(QStringLiteral("https://example.org/a%20b?q=1#top")))},
        {QStringLiteral("color"), one(QColor::fromRgbF(1, 0.5, 0, 0.25))},
        {QStringLiteral("point"), one(QPointF(1.5, -2))},
        {QStringLiteral("size"), one(QSizeF(640, 480))},
        {QStringLiteral("rect"), one(QRectF(10, 20, 300.5, 40))},
        {QStringLiteral("vector2d"), one(QVector2D(1, 2))},
        {QStringLiteral("vector3d"), one(QVector3D(1, 2.5, -3))},
        {QStringLiteral("vector4d"), one(QVector4D(1, 2, 3, 4))},
        {QStringLiteral("quaternion"), one(QQuaternion(1, 0, 0.5, 0))},
        {QStringLiteral("matrix4x4"), one(QMatrix4x4(1, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1))},
        {QStringLiteral("bytearray"), one(QByteArray::fromHex("0001feff"))},
        {QStringLiteral("worked-example"), {{QStringLiteral("abc"), {1}}}},
        {QStringLiteral("greeting"),
         {{QStringLiteral("@hello"), {1, map({{QStringLiteral("calls"), true}, {QStringLiteral("keepAlive"), 20}})}}}},
        // The empty frame and the null name decode alike: nothing to dispatch.
        {QStringLiteral("skipped"), {{QString(), {}}, {QString(), {}}, {QString::fromUtf8("\xc3\xa9"), {}}}},
        {QStringLiteral("hello"),
         {{QStringLiteral("@hello"), {1, map({{QStringLiteral("calls"), true}, {QStringLiteral("keepAlive"), 0}})}},
          {QStringLiteral("@hello"), {1, map({{QStringLiteral("calls"), true}})}}}},
        {QStringLiteral("calls"),
         {{QStringLiteral("@call:add"), {1, 2, 3}},
          {QStringLiteral("@reply"), {1, 5}},
          {QStringLiteral("@call:nothing"), {2}},
          {QStringLiteral("@reply"), {2}},
          {QStringLiteral("@call:missing"), {3}},
          {QStringLiteral("@error"),
           {3, QStringLiteral("unbound"), QStringLiteral("nothing callable is bound to \"missing\"")}},
          {QStringLiteral("@call:echo"), {1, QStringLiteral("hi")}},
          {QStringLiteral("@reply"), {1, QStringLiteral("hi")}},
          {QStringLiteral("@call:slow"), {4}},
          {QStringLiteral("@cancel"), {4}}}},
        {QStringLiteral("models"),
         {{QStringLiteral("@model:chat"), {16, -1}},
          {QStringLiteral("@model:chat"),
           {1, 0, QStringList {QStringLiteral("who"), QStringLiteral("text")}, 2,
            QVariantList {QStringLiteral("alice"), QStringLiteral("hi"), QStringLiteral("bob"), 7}}},
          {QStringLiteral("@model:chat"), {3, 1, 2, 1, QVariantList {QStringLiteral("carol"), QStringLiteral("hey")}}},
          {QStringLiteral("@model:chat"), {6, 2, 0, 1, QVariantList {1}, QVariantList {QStringLiteral("hello")}}},
          {QStringLiteral("@model:chat"), {5, 3, 2, 1, 0}},
          {QStringLiteral("@model:chat"), {4, 4, 1, 1}},
          {QStringLiteral("@model:news"), {16, -1}},
          {QStringLiteral("@model:news"), {0, 0}},
          {QStringLiteral("@model:chat"), {17, 4}}}},
        {QStringLiteral("exchange-hello"),
         {{QStringLiteral("hello"), {QStringLiteral("client"), 42}},
          {QStringLiteral("welcome"), {QStringLiteral("hello client"), 1}},
          {QStringLiteral("counter"), {1}},
          {QStringLiteral("counter"), {2}},
          {QStringLiteral("counter"), {3}}}},
    };
    return expected;
}

// The files whose frames hold only what the in-place reader takes: the
// scalars that nearly every message carries, and lists and maps of them.
const QStringList readInPlace {
    QStringLiteral("bool"),           QStringLiteral("bytearray"),    QStringLiteral("calls"),
    QStringLiteral("double"),         QStringLiteral("double-large"), QStringLiteral("exchange-hello"),
    QStringLiteral("greeting"),       QStringLiteral("hello"),        QStringLiteral("int"),
    QStringLiteral("int-negative"),   QStringLiteral("list"),         QStringLiteral("models"),
    QStringLiteral("object"),         QStringLiteral("skipped"),      QStringLiteral("string"),
    QStringLiteral("string-empty"),   QStringLiteral("three"),        QStringLiteral("undefined"),
    QStringLiteral("worked-example"),
};

// One decoded message against what the receiver should get and against its
// line of NAME.json, as morvane-peer wrote it with --typed.
void verifyMessage(const QString &name, const QVariantList &values, const Message &expected, const QByteArray &jsonLine)
{
    QCOMPARE(name, expected.name);
    QCOMPARE(values.size(), expected.values.size());
    for (int i = 0; i < values.size(); ++i) {
        QCOMPARE(values.at(i).userType(), expected.values.at(i).userType());
        QCOMPARE(values.at(i), expected.values.at(i));
    }

    const QJsonObject json = QJsonDocument::fromJson(jsonLine).object();
    QVERIFY2(json.contains(QLatin1String("values")), jsonLine.constData());
    QCOMPARE(name, json.value(QLatin1String("name")).toString());
    QByteArray typed = "[";
    for (int i = 0; i < values.size(); ++i)
        typed += (i ? ", " : "") + PeerJson::write(values.at(i), PeerJson::Typed);
    typed += ']';
    QJsonParseError error;
    const QJsonArray written = QJsonDocument::fromJson(typed, &error).array();
    QVERIFY2(error.error == QJsonParseError::NoError, typed.constData());
    // Compared as documents, so that "1.0" and "1" are the same number; the
    // type is in the tag.
    const QJsonArray expectedValues = json.value(QLatin1String("values")).toArray();
    QCOMPARE(QJsonDocument(written).toJson(QJsonDocument::Compact),
             QJsonDocument(expectedValues).toJson(QJsonDocument::Compact));
}

QByteArray frameOf(const Message &message)
{
    QVariant v[8];
    for (int i = 0; i < message.values.size(); ++i)
        v[i] = message.values.at(i);
    return MvQtDataStreamSignalSerializer().serialize(message.name, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
}

} // namespace

class TestGoldenFrames : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void everyFileIsChecked();
    void encode_data();
    void encode();
    void decode_data() { encode_data(); }
    void decode();
    void protocolDocument();
};

void TestGoldenFrames::initTestCase()
{
    // A QDateTime of local time travels as the sender's wall clock.
    qputenv("TZ", "UTC");
    tzset();
}

void TestGoldenFrames::everyFileIsChecked()
{
    const QStringList names = goldenFrameNames();
    QVERIFY(names.size() >= 20);
    const auto expected = expectedMessages();
    for (const QString &name : names)
        QVERIFY2(expected.contains(name), qPrintable(name + QStringLiteral(".hex has no expected messages here")));
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(names.contains(it.key()), qPrintable(it.key() + QStringLiteral(".hex is missing")));
}

void TestGoldenFrames::encode_data()
{
    QTest::addColumn<QString>("name");
    for (const QString &name : goldenFrameNames())
        QTest::newRow(qPrintable(name)) << name;
}

// What the serializer writes is the file, byte for byte, frame by frame;
// the skipped frames are not something a writer makes, bar the null name.
void TestGoldenFrames::encode()
{
    QFETCH(QString, name);
    GoldenFrames golden;
    QVERIFY(readGoldenFrames(name, &golden));
    const QList<Message> messages = expectedMessages().value(name);
    QCOMPARE(golden.frames.size(), messages.size());
    for (int i = 0; i < messages.size(); ++i) {
        if (name == QLatin1String("skipped") && i != 1)
            continue;
        QCOMPARE(frameOf(messages.at(i)).toHex(' '), golden.frames.at(i).toHex(' '));
    }
}

// The whole file as one stream decodes to the messages, in order, with
// values of the same types, through decodeAt() and deserializeAt(); both
// agree with NAME.json. The frames of common scalars take the in-place reader.
void TestGoldenFrames::decode()
{
    QFETCH(QString, name);
    GoldenFrames golden;
    QVERIFY(readGoldenFrames(name, &golden));
    const QList<Message> messages = expectedMessages().value(name);
    const QList<QByteArray> json = goldenJsonLines(name);
    QCOMPARE(json.size(), messages.size());
    const QByteArray stream = golden.stream();
    MvQtDataStreamSignalSerializer serializer;
    int offset = 0;
    int inPlaceOffset = 0;
    for (int m = 0; m < messages.size(); ++m) {
        QCOMPARE(serializer.frameStatus(stream, offset), MvQtAbstractSignalSerializer::CompleteFrame);
        const MvQtMessage decoded = serializer.deserializeAt(stream, &offset);
        verifyMessage(decoded.first, decoded.second, messages.at(m), json.at(m));
        if (QTest::currentTestFailed())
            return;

        const MvQtDecodedFrame frame = serializer.decodeAt(stream, &inPlaceOffset);
        QCOMPARE(inPlaceOffset, offset);
        const bool skipped = messages.at(m).name.isEmpty();
        QCOMPARE(int(frame.kind), int(skipped ? MvQtDecodedFrame::Nothing : MvQtDecodedFrame::Message));
        const QVariantList values(frame.values.cbegin(), frame.values.cbegin() + frame.valueCount);
        verifyMessage(skipped ? QString() : frame.name, values, messages.at(m), json.at(m));
        if (QTest::currentTestFailed())
            return;
    }
    QCOMPARE(offset, stream.size());
    QCOMPARE(serializer.inPlaceCounts().read, quint64(readInPlace.contains(name) ? messages.size() : 0));
}

// docs/protocol.md shows, for every value a QML program sends, the bytes of
// its golden frame; a peer is written from that table, so it must not drift.
void TestGoldenFrames::protocolDocument()
{
    QFile file(QStringLiteral(MORVANE_DOCS_DIR "/protocol.md"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QRegularExpression row(
        QStringLiteral("^\\|.*\\| `([0-9A-F ]+)`[^|]*\\(\\[(\\S+)\\]\\(\\.\\./tests/data/frames/\\2\\.hex\\)\\)"));
    const QRegularExpression link(QStringLiteral("\\(\\.\\./tests/data/frames/([a-z0-9-]+)\\.hex\\)"));
    QSet<QString> linked;
    QSet<QString> checked;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line);
        for (auto it = link.globalMatch(text); it.hasNext();)
            linked.insert(it.next().captured(1));
        const QRegularExpressionMatch match = row.match(text);
        if (!match.hasMatch())
            continue;
        const QString name = match.captured(2);
        GoldenFrames golden;
        QVERIFY2(readGoldenFrames(name, &golden), qPrintable(name));
        // The whole QVariant: the frame after its length, the name "value" and the count.
        const QByteArray value = golden.frames.first().mid(4 + 4 + 5 + 1);
        QCOMPARE(QByteArray::fromHex(match.captured(1).toLatin1()).toHex(' '), value.toHex(' '));
        checked.insert(name);
    }
    QVERIFY2(checked.size() >= 20, qPrintable(QString::number(checked.size())));
    for (const QString &name : goldenFrameNames()) {
        GoldenFrames golden;
        QVERIFY(readGoldenFrames(name, &golden));
        if (golden.frames.size() == 1 && golden.frames.first().mid(4, 9) == QByteArray::fromHex("0000000576616c7565"))
            QVERIFY2(linked.contains(name), qPrintable(name + QStringLiteral(" is not in docs/protocol.md")));
    }
}

QTEST_GUILESS_MAIN(TestGoldenFrames)
#include "tst_goldenframes.moc"
