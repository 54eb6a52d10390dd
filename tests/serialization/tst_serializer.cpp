// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtdatastreamsignalserializer.h"
#include "serialization/mvqtframebuffer.h"

#include <QtCore/QDataStream>
#include <QtCore/QtEndian>
#include <QtTest/QtTest>

#include <QtCore/QCborArray>
#include <QtCore/QCborMap>
#include <QtCore/QCborValue>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimeZone>

#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Tests the signal serializer and its frame buffer at the level of bytes. Frames are spelled out
// in hex, written by QDataStream or written by the serializer itself; they then pass through
// serialize(), check(), frameStatus(), the deserialize and decode calls and MvQtFrameBuffer, and
// the outcome is compared with literal values or with QDataStream's own reading. A frame is a
// little-endian 32-bit body length, then the name as a byte array, one count byte and the values
// as variants. initTestCase() has to run first, because later rows stream SensorReading and
// QTimeZone inside variants.
typedef MvQtAbstractSignalSerializer::FrameStatus FrameStatus;
// QFETCH and addColumn carry the status column of incomplete_data() in a metatype-aware container,
// so the enum has to be known to the metatype system. The macro takes the full name; the short
// typedef above is the same type and shares the registration.
Q_DECLARE_METATYPE(MvQtAbstractSignalSerializer::FrameStatus)

// An application type that travels as a user type, by name.
struct SensorReading
{
    // The two members travel in this order. A list in decodeLikeQt_data() holds one reading, so
    // that a type known by name is also met below the top level.
    double celsius = 0;
    QString unit;
};
// Makes QVariant::fromValue() accept the type. Streaming it needs more: the operators below,
// registered under the name "SensorReading" in initTestCase().
Q_DECLARE_METATYPE(SensorReading)
// Not a built-in type in Qt 5; it travels once an application registers it.
Q_DECLARE_METATYPE(QTimeZone)

QDataStream &operator<<(QDataStream &stream, const SensorReading &reading)
{
    // The order and types written here must match the reading operator exactly, since the stream
    // carries no field names. A double takes 8 bytes at the default precision, and the string
    // follows with its own length.
    return stream << reading.celsius << reading.unit;
}

QDataStream &operator>>(QDataStream &stream, SensorReading &reading)
{
    return stream >> reading.celsius >> reading.unit;
}

namespace {

// Spaces are skipped by fromHex, so frames can be written field by field.
QByteArray hex(const char *digits)
{
    return QByteArray::fromHex(digits);
}

// Builds just the 4-byte length that opens a frame, so a test can announce a body that isn't
// there. The argument is 64 bits wide but is cut to 32, so MaximumFrameSize + 1 works only while
// it fits in a qint32. Unlike the numbers inside the body, this one is little-endian: 17 becomes
// 11 00 00 00.
QByteArray lengthPrefix(qint64 length)
{
    QByteArray prefix(4, '\0');
    qToLittleEndian<qint32>(qint32(length), prefix.data());
    return prefix;
}

// Puts the true length in front of a body. The length counts the body alone and not its own four
// bytes, so a one-byte body gives a five-byte frame.
QByteArray frameOf(const QByteArray &body)
{
    return lengthPrefix(body.size()) + body;
}

QByteArray intValue(qint32 value)
{
    // An int as a variant is nine bytes: a 4-byte type, the null flag and a 4-byte big-endian
    // number. The number therefore starts at offset 5, and that is where the placeholder zeros are
    // overwritten.
    QByteArray bytes = hex("00000002 00 00000000");
    qToBigEndian<qint32>(value, bytes.data() + 5);
    return bytes;
}

// The length 0x11 is 17: 4 bytes of name length, 3 of "abc", 1 of count and 9 for the int 1. With
// the prefix the frame is 21 bytes. Many tests put it behind another frame to show that the
// following bytes were left alone, so its size and content are relied on widely.
const QByteArray workedExample = hex("11000000 00000003 616263 01 00000002 00 00000001");
// A name length of FFFFFFFF is how QDataStream marks a null byte array, as opposed to an empty one
// with length 0. The body is that marker and a zero count, 5 bytes, which makes a frame of 9.
const QByteArray nullNameFrame = hex("05000000 FFFFFFFF 00");

// Adapts a list to the overload that takes eight separate values. Shorter lists are filled up with
// invalid variants, which end the argument list, so {1} is sent as one value. Entries after the
// eighth are dropped without a word; longer frames have to be built by hand.
QByteArray serializeList(const MvQtAbstractSignalSerializer &serializer, const QString &name, QVariantList values)
{
    while (values.size() < 8)
        values.append(QVariant());
    return serializer.serialize(name, values.at(0), values.at(1), values.at(2), values.at(3), values.at(4),
                                values.at(5), values.at(6), values.at(7));
}

// Type and null flag of every value: QVariant's operator== converts between
// types, so it alone would let an int come back as a double.
QStringList describe(const QVariantList &values)
{
    QStringList descriptions;
    for (const QVariant &value : values) {
        // An invalid variant has no type name, so a word stands in for it and a failed comparison
        // stays readable. The result for {1, QVariant()} starts with "int" and then shows "invalid
        // null".
        const char *type = value.isValid() ? value.typeName() : "invalid";
        descriptions.append(QLatin1String(type) + (value.isNull() ? QLatin1String(" null") : QLatin1String("")));
    }
    return descriptions;
}

// What QDataStream's own QVariant reader makes of the values of a frame.
QVariantList decodedByQt(const QByteArray &frame, int version)
{
    // The four length bytes aren't part of the stream format and are skipped. Version 0 stands for
    // the stream's own default here and in the other helpers. The frame has to stand alone, for
    // whatever follows it would stay in the stream.
    QDataStream stream(frame.mid(4));
    if (version != 0)
        stream.setVersion(version);
    QByteArray name;
    // Unsigned, so a count byte of 0x80 means 128 values rather than a negative number that would
    // skip the loop.
    quint8 count = 0;
    stream >> name >> count;
    QVariantList values;
    for (int i = 0; i < count; ++i) {
        QVariant value;
        // The stream's status is deliberately not looked at: after a broken value the loop still
        // appends one entry per announced value. Those leftovers are the expected result in the
        // rows of decodeLikeQt_data() that hold damaged values.
        stream >> value;
        values.append(value);
    }
    return values;
}

// The values written again, one hex string each: equal encodings mean equal
// types and null flags at every level, which QVariant's operator== ignores.
QStringList encodings(const QVariantList &values, int version)
{
    // A fresh stream per value keeps the encodings apart, so a mismatch points at one value. The
    // version must be the one the values were read with, because the variant layout depends on it;
    // Qt_4_0, for instance, writes no null flag.
    QStringList encoded;
    for (const QVariant &value : values) {
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        if (version != 0)
            stream.setVersion(version);
        stream << value;
        encoded.append(QString::fromLatin1(bytes.toHex()));
    }
    return encoded;
}

// A frame named "m" whose body goes on with the given values' bytes.
QByteArray frameWithValues(int count, const QByteArray &values)
{
    // The count is stored as a single byte and is independent of the bytes given, which lets a
    // caller announce two values and supply less. The name "m" fills five bytes, so the values
    // start at offset 10 of the frame.
    QByteArray body = hex("00000001 6D");
    body += char(count);
    return frameOf(body + values);
}

QVariant variantHolding(const QVariant &inner)
{
    // Passing a variant to the ordinary constructor would merely copy it. Giving the type id and a
    // pointer makes the inner variant the payload, which is what adds a nesting level on the wire.
    return QVariant(QMetaType::QVariant, &inner);
}

QVariant nestedLists(int depth)
{
    // Depth counts the lists themselves, the innermost one being empty: 1 gives [], 3 gives
    // [[[]]]. A depth below 1 still gives one list.
    QVariant nested = QVariantList();
    for (int i = 1; i < depth; ++i)
        nested = QVariantList {nested};
    return nested;
}

// Lists, maps and variants holding variants in turn around an int.
QVariant mixedNesting(int depth)
{
    // Built from the inside out, so the last kind added is the outermost. A depth of 3 wraps 7 in
    // a list, that in a map under "k", and that in a variant. Mixing the kinds shows that they
    // draw on one common depth limit.
    QVariant nested = 7;
    for (int i = 0; i < depth; ++i) {
        if (i % 3 == 0)
            nested = QVariantList {nested};
        else if (i % 3 == 1)
            nested = QVariantMap {{QStringLiteral("k"), nested}};
        else
            nested = variantHolding(nested);
    }
    return nested;
}

// A QString as QDataStream writes it: byte count, then UTF-16 big-endian.
QByteArray stringBytes(const QString &text)
{
    // Written by QDataStream so that null and empty strings get their proper markers: FFFFFFFF for
    // QString() and 00000000 for an empty one.
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << text;
    return bytes;
}

// Counts inside a body are big-endian, as QDataStream writes them, in contrast to lengthPrefix().
// Taking a number instead of hex text keeps computed sizes such as 15 << 20 readable in the rows.
QByteArray countBytes(quint32 count)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(count, bytes.data());
    return bytes;
}

// A QDateTime value of spec Qt::TimeZone whose zone is written as given.
QByteArray dateTimeInZone(const QByteArray &zone)
{
    // The spec byte 03 closes the fixed part, and a reader then expects a zone. The zone bytes are
    // appended unchecked, so the caller decides whether a plain id, a custom zone or a harmful
    // path follows.
    return hex("00000010 00 0000000000258A98 00A88888 03") + zone;
}

QByteArray registeredTimeZone(const QByteArray &zone)
{
    // A type known by name is written with the generic user id 0x400, the null flag, the name and
    // then the payload. The name is 9 characters long and is given here without a terminating
    // zero. The receiver can match it only after initTestCase() has registered it.
    return hex("00000400 00") + countBytes(9) + "QTimeZone" + zone;
}

QByteArray offsetZone(const QString &id)
{
    // A custom zone starts with the marker "OffsetFromUtc" where a plain one has its id, and the
    // id follows as the second string. 0x0E10 is 3600 seconds, one hour. A check that looked just
    // at the first string would miss the id, which is why the hostile rows use this form too.
    return stringBytes(QStringLiteral("OffsetFromUtc")) + stringBytes(id) + hex("00000E10") +
        stringBytes(QStringLiteral("n")) + stringBytes(QStringLiteral("a")) + hex("00000000") +
        stringBytes(QStringLiteral("c"));
}

// The keys are numbered from firstKey and differ from one another, so the map holds exactly the
// requested number of entries. mapOf(3, 5) has k5, k6 and k7. Repeated keys would replace entries
// and leave limit tests short of their count.
QVariantMap mapOf(int entries, int firstKey = 0)
{
    QVariantMap map;
    for (int i = 0; i < entries; ++i)
        map.insert(QStringLiteral("k%1").arg(firstKey + i), i);
    return map;
}

QVariantHash hashOf(int entries, int firstKey = 0)
{
    QVariantHash hash;
    for (int i = 0; i < entries; ++i)
        hash.insert(QStringLiteral("k%1").arg(firstKey + i), i);
    return hash;
}

// A null string costs just its 4-byte marker, so a list can reach the value limit with few bytes.
// 100 of them take 400 bytes.
QStringList nullStrings(int count)
{
    QStringList strings;
    for (int i = 0; i < count; ++i)
        strings.append(QString());
    return strings;
}

// The numbers start at 1 and go up, so a swapped, skipped or repeated value shows in a comparison;
// equal values would hide it.
QVariantList countingInts(int count)
{
    QVariantList values;
    for (int i = 0; i < count; ++i)
        values.append(i + 1);
    return values;
}

// A frame as QDataStream writes it from end to end, the reference for the
// serializer's own writing of common values.
QByteArray frameWrittenByQt(const QString &name, const QVariantList &values, int version = 0)
{
    // No use is made of the serializer here, which is what makes the result an independent
    // reference. The count goes out as one byte, and the body is finished before its length is
    // known, so the prefix is put on at the end.
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    if (version != 0)
        stream.setVersion(version);
    stream << name.toUtf8() << qint8(values.size());
    for (const QVariant &value : values)
        stream << value;
    return frameOf(body);
}

// A message from deserialize() may carry more values than a decoded frame has room for: the row
// with count 0x80 yields 128, of which the first eight remain to be compared.
QVariantList firstEight(QVariantList values)
{
    while (values.size() > MvQtAbstractSignalSerializer::MaximumArguments)
        values.removeLast();
    return values;
}

// decodeAt() reads the frame at the front of buffer as deserialize() read it
// into message, told by kind instead of by the message's shape.
void verifyDecodeAtAgrees(const MvQtDataStreamSignalSerializer &serializer, const QByteArray &buffer,
                          const MvQtMessage &message)
{
    // The offset must move past the prefix and the whole body, whether or not the content made
    // sense. Note that a failing QCOMPARE leaves this helper alone and the calling test goes on.
    int offset = 0;
    const MvQtDecodedFrame frame = serializer.decodeAt(buffer, &offset);
    QCOMPARE(offset, int(4 + qFromLittleEndian<qint32>(buffer.constData())));
    // Without a name, the values tell the two remaining kinds apart. No values means Nothing, as
    // for an empty frame or a null name with count 0. One or more means InvalidData, and that
    // includes a nameless frame with the sound value 5, which deserialize() still returns as {5}.
    if (message.first.isEmpty()) {
        const bool invalid = !message.second.isEmpty();
        QCOMPARE(int(frame.kind), int(invalid ? MvQtDecodedFrame::InvalidData : MvQtDecodedFrame::Nothing));
        return;
    }
    QCOMPARE(int(frame.kind), int(MvQtDecodedFrame::Message));
    QCOMPARE(frame.name, message.first);
    QCOMPARE(frame.valueCount, message.second.size());
    QVariantList values;
    // valueCount is the number announced in the frame and can exceed the slots: 128 values give a
    // valueCount of 128 with eight of them stored. Without the qMin the loop would read beyond the
    // array.
    for (int i = 0; i < qMin(frame.valueCount, MvQtAbstractSignalSerializer::MaximumArguments); ++i)
        values.append(frame.values[size_t(i)]);
    const QVariantList expected = firstEight(message.second);
    QCOMPARE(describe(values), describe(expected));
    QCOMPARE(encodings(values, 0), encodings(expected, 0));
    // Slots behind the last value must be invalid, since a reader who passes on all eight would
    // otherwise hand over arguments that were not sent.
    for (int i = values.size(); i < MvQtAbstractSignalSerializer::MaximumArguments; ++i)
        QVERIFY(!frame.values[size_t(i)].isValid());
}

} // namespace

// Qt Test calls the private slots in the order of their declaration and fills each test from the
// slot of the same name ending in _data. A new test needs its data slot declared here too, or it
// runs once without rows.
class TestSerializer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void encode_data();
    void encode();
    void encodeLikeQt_data();
    void encodeLikeQt();
    void encodedFramesStayIntact();
    void streamVersion();
    void inPlaceVersions_data();
    void inPlaceVersions();
    void roundTrip_data();
    void roundTrip();
    void incomplete_data();
    void incomplete();
    void largeFrames();
    void decode_data();
    void decode();
    void decodeWithoutCompleteFrame_data();
    void decodeWithoutCompleteFrame();
    void decodeLikeQt_data();
    void decodeLikeQt();
    void keptFrameDecodesLikeFresh();
    void hostileFrames_data();
    void hostileFrames();

    void zoneOnFifoDoesNotBlock();

    void frameBufferCutsPieces_data();
    void frameBufferCutsPieces();
    void frameBufferCompactKeepsTail();
    void frameBufferReentrantReader();
    void frameBufferOversized();

private:
    // One instance serves many rows and tests, so frames are also checked after other frames have
    // been through it. Tests that set a version or read inPlaceCounts() make their own instance,
    // since either would carry over from one row to the next.
    MvQtDataStreamSignalSerializer serializer;
};

void TestSerializer::initTestCase()
{
    // These registrations must come before any row function runs: decodeLikeQt_data() already
    // serializes a SensorReading and time zones while building its rows. Without the QTimeZone
    // entry, the hostile time zone rows would be refused as an unknown type and the check of the
    // id would go untested.
    qRegisterMetaTypeStreamOperators<SensorReading>("SensorReading");
    qRegisterMetaTypeStreamOperators<QTimeZone>("QTimeZone");
}

void TestSerializer::encode_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("worked example") << QStringLiteral("abc") << QVariantList {1} << workedExample;
    QTest::newRow("null name") << QString() << QVariantList() << nullNameFrame;
    QTest::newRow("empty name") << QStringLiteral("") << QVariantList() << hex("05000000 00000000 00");
    // The first invalid value ends the list even if a valid one follows, so the 2 isn't sent. The
    // length is 8: 4 for the name's length, 3 for the name and 1 for the count of 0.
    QTest::newRow("invalid a0 ends the list")
        << QStringLiteral("abc") << QVariantList {QVariant(), 2} << hex("08000000 00000003 616263 00");
    // The same rule in the middle: of {1, invalid, 3} just the 1 goes out, and the frame equals
    // the one for {1} byte for byte.
    QTest::newRow("invalid a1 ends the list")
        << QStringLiteral("abc") << QVariantList {1, QVariant(), 3} << workedExample;

    // The full argument list, where no invalid value is left to end it. The body is 6 bytes of
    // head and 8 times 9 bytes of ints, 78 in total.
    QByteArray eightValues = hex("00000001 6D 08");
    for (int i = 1; i <= 8; ++i)
        eightValues += intValue(i);
    QTest::newRow("eight values") << QStringLiteral("m") << countingInts(8) << frameOf(eightValues);

    // QVariant sets its null flag only when made from a type alone, not from a null value.
    QTest::newRow("null QString value") << QStringLiteral("s") << QVariantList {QVariant(QVariant::String)}
                                        << frameOf(hex("00000001 73 01 0000000A 01 FFFFFFFF"));
    // 1.5 is 3FF8000000000000 as a 64-bit double. A stream set to single precision would write
    // four bytes here and shift everything behind.
    QTest::newRow("double precision") << QStringLiteral("d") << QVariantList {1.5}
                                      << frameOf(hex("00000001 64 01 00000006 00 3FF8000000000000"));
    // The name's length counts UTF-8 bytes and not characters: the one letter in this name takes
    // two.
    QTest::newRow("UTF-8 name") << QString::fromUtf8("\xC3\xA9") << QVariantList() << frameOf(hex("00000002 C3A9 00"));
}

void TestSerializer::encode()
{
    QFETCH(QString, name);
    QFETCH(QVariantList, values);
    QFETCH(QByteArray, frame);

    // Compared as hex text, so a mismatch is printed in a form that can be laid beside the rows.
    QCOMPARE(serializeList(serializer, name, values).toHex(), frame.toHex());
}

// The serializer writes the common value types itself; every byte must be
// what QDataStream writes, also at the edges of each type.
void TestSerializer::encodeLikeQt_data()
{
    QTest::addColumn<QVariantList>("values");

    QTest::newRow("bool") << QVariantList {true, false};
    // The extremes catch a slip in sign or byte order, which small numbers could hide. -1 is the
    // same in either byte order, whereas the minimum, 80000000, is not.
    QTest::newRow("int limits") << QVariantList {std::numeric_limits<int>::min(), -1, 0,
                                                 std::numeric_limits<int>::max()};
    QTest::newRow("uint, qlonglong, qulonglong")
        << QVariantList {std::numeric_limits<uint>::max(), QVariant(std::numeric_limits<qlonglong>::min()),
                         QVariant(std::numeric_limits<qulonglong>::max())};
    // Values whose bits are easily lost on the way through a conversion: the sign of zero, a
    // number too small for normal precision, infinity and NaN. As bytes are compared, NaN can be
    // tested although it is unequal to itself.
    QTest::newRow("doubles") << QVariantList {-0.0, 1e-310, std::numeric_limits<double>::infinity(),
                                              std::numeric_limits<double>::quiet_NaN(), 3.141592653589793};
    // Null and empty strings are written differently, as FFFFFFFF and 00000000. The last string
    // has a character outside the 16-bit range, which is two UTF-16 units and thus four bytes.
    QTest::newRow("strings") << QVariantList {QString(), QStringLiteral(""), QStringLiteral("plain"),
                                              QString::fromUtf8("\xF0\x9F\x98\x80 \xC3\xA9")};
    // The explicit size of 2 is needed, because a constructor that looks for a terminating zero
    // would see an empty array.
    QTest::newRow("byte arrays") << QVariantList {QByteArray(), QByteArray(""), QByteArray("\0\xFF", 2)};
    // Made from a type alone, a variant carries the null flag: the general writer.
    QTest::newRow("null-flagged int and string") << QVariantList {QVariant(QVariant::Int), QVariant(QVariant::String)};
    QTest::newRow("common values beside a map")
        << QVariantList {1, QVariantMap {{QStringLiteral("k"), 2}}, QStringLiteral("x")};
    QTest::newRow("float and long are not common") << QVariantList {QVariant(1.5f), QVariant::fromValue(long(7))};
    QTest::newRow("eight values") << countingInts(8);
    QTest::newRow("long string") << QVariantList {QString(5000, QLatin1Char('x'))};
    // As QML's arrays and objects arrive: maps go last entry first.
    QTest::newRow("lists, string lists and maps") << QVariantList {
        QVariantList(), QVariantList {1, QStringLiteral("two"), QVariantList {3.0, true}},
        QStringList {QStringLiteral("a"), QString(), QStringLiteral("")},
        QVariantMap {
            {QStringLiteral("b"), 1}, {QStringLiteral("a"), QVariantList {2}}, {QString(), QStringLiteral("c")}},
        QVariantMap()};
    // A QVariantMap can hold several entries under one key. Both must be written, and in the order
    // QDataStream gives them; writing by distinct keys would lose one and make the announced count
    // wrong. The warnings are switched off around insertMulti(), which newer Qt 5 releases mark as
    // deprecated.
    QVariantMap repeated;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    repeated.insertMulti(QStringLiteral("k"), 1);
    repeated.insertMulti(QStringLiteral("k"), 2);
    QT_WARNING_POP
    QTest::newRow("map with a repeated key") << QVariantList {repeated};
    // The outer value is an ordinary list and the null flag sits one level down, so looking at the
    // top-level value alone isn't enough to choose how to write it.
    QTest::newRow("list holding a null-flagged value")
        << QVariantList {QVariant(QVariantList {1, QVariant(QVariant::Int)})};
    QTest::newRow("map holding a float") << QVariantList {QVariantMap {{QStringLiteral("f"), QVariant(1.5f)}}};
    QTest::newRow("null-flagged list") << QVariantList {QVariant(QVariant::List)};
    QTest::newRow("lists nested 40 deep") << QVariantList {nestedLists(40)};
}

void TestSerializer::encodeLikeQt()
{
    QFETCH(QVariantList, values);

    const QString name = QString::fromUtf8("n\xC3\xA4me");
    const QByteArray expected = frameWrittenByQt(name, values);
    QCOMPARE(serializeList(serializer, name, values).toHex(), expected.toHex());

    // The second overload takes the name as UTF-8 bytes and the values as an array of fixed size.
    // Slots that aren't filled stay invalid and end the list, so both overloads have to give the
    // same frame.
    QVariant array[MvQtAbstractSignalSerializer::MaximumArguments];
    for (int i = 0; i < values.size(); ++i)
        array[i] = values.at(i);
    QCOMPARE(serializer.serialize(name.toUtf8(), array).toHex(), expected.toHex());
}

// The serializer builds frames in storage that it keeps; a frame that a
// caller still holds must not change when the next one is made.
void TestSerializer::encodedFramesStayIntact()
{
    const QByteArray first = serializeList(serializer, QStringLiteral("a"), {1});
    // Made from pointer and size to force a copy of the bytes. A plain assignment would share the
    // storage of the first frame, and if that were overwritten both would change together and the
    // comparison would still pass.
    const QByteArray firstCopy(first.constData(), first.size());
    const QByteArray second = serializeList(serializer, QStringLiteral("bb"), {QStringLiteral("two")});
    QCOMPARE(first.toHex(), firstCopy.toHex());
    QCOMPARE(second.toHex(), frameWrittenByQt(QStringLiteral("bb"), {QStringLiteral("two")}).toHex());
}

// The version reaches the streams of both directions: before Qt 4.2 a QVariant
// carries no null flag.
void TestSerializer::streamVersion()
{
    MvQtDataStreamSignalSerializer oldSerializer;
    // Set before first use. The expected length 0x1A is 26: 8 bytes up to the count, 8 for the int
    // and 10 for the string, as neither value has a null flag. With flags it would be 28.
    oldSerializer.version = QDataStream::Qt_4_0;

    QByteArray frame = serializeList(oldSerializer, QStringLiteral("abc"), {1, QStringLiteral("x")});
    QCOMPARE(frame.toHex(), hex("1A000000 00000003 616263 02 00000002 00000001 0000000A 00000002 0078").toHex());

    const MvQtMessage message = oldSerializer.deserialize(frame);
    QCOMPARE(message.first, QStringLiteral("abc"));
    QCOMPARE(message.second, (QVariantList {1, QStringLiteral("x")}));
    QVERIFY(frame.isEmpty());
}

// Common values are written and read in place for the stream versions that
// give them the bytes of the default one; any version gives QDataStream's
// bytes and values, in place or not.
void TestSerializer::inPlaceVersions_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("inPlace");

    QTest::newRow("default") << 0 << true;
    QTest::newRow("Qt_5_0") << int(QDataStream::Qt_5_0) << true;
    QTest::newRow("Qt_5_12") << int(QDataStream::Qt_5_12) << true;
    QTest::newRow("the library's own") << int(QDataStream::Qt_DefaultCompiledVersion) << true;
    // One above the library's own version stands for a format whose bytes this library can't vouch
    // for, so the general way through QDataStream is expected.
    QTest::newRow("newer than the library") << int(QDataStream::Qt_DefaultCompiledVersion) + 1 << false;
    QTest::newRow("Qt_4_9") << int(QDataStream::Qt_4_9) << false;
    QTest::newRow("Qt_4_0, without null flags") << int(QDataStream::Qt_4_0) << false;
}

void TestSerializer::inPlaceVersions()
{
    QFETCH(int, version);
    QFETCH(bool, inPlace);
    // A new instance for the row, because the counters checked below must start at zero and the
    // version must not reach other tests.
    MvQtDataStreamSignalSerializer versioned;
    versioned.version = version;

    // One value of each of the eight scalar types, filling the argument list. If one of them left
    // the in-place way, the whole frame would, and the counter would show it.
    const QVariantList scalars {true,
                                -2,
                                std::numeric_limits<uint>::max(),
                                QVariant(std::numeric_limits<qlonglong>::min()),
                                QVariant(std::numeric_limits<qulonglong>::max()),
                                -0.0,
                                QString::fromUtf8("\xF0\x9F\x98\x80"),
                                QByteArray("b")};
    // A map holding a list holding a string list: one argument that covers the three container
    // kinds at different depths, with a null string as the innermost value.
    const QVariantList containers {
        QVariantMap {{QStringLiteral("k"), QVariantList {1, QStringList {QStringLiteral("x"), QString()}}}}};
    for (const QVariantList &values : {scalars, containers}) {
        const QByteArray frame = serializeList(versioned, QStringLiteral("m"), values);
        QCOMPARE(frame.toHex(), frameWrittenByQt(QStringLiteral("m"), values, version).toHex());
    }
    // Two frames were written in the loop, one of scalars and one of containers, so 2 means both
    // took the short way. For the other versions equal bytes aren't enough: 0 proves that
    // QDataStream did the writing.
    QCOMPARE(versioned.inPlaceCounts().written, quint64(inPlace ? 2 : 0));

    // Written by QDataStream and not by the serializer under test, so an error made alike in
    // writing and reading can't cancel out.
    const QByteArray frame = frameWrittenByQt(QStringLiteral("m"), scalars, version);
    int offset = 0;
    const MvQtDecodedFrame decoded = versioned.decodeAt(frame, &offset);
    QCOMPARE(offset, frame.size());
    QCOMPARE(int(decoded.kind), int(MvQtDecodedFrame::Message));
    QCOMPARE(decoded.valueCount, scalars.size());
    // The array has a fixed number of slots, and only the first valueCount of them belong to the
    // message.
    const QVariantList values(decoded.values.cbegin(), decoded.values.cbegin() + decoded.valueCount);
    const QVariantList expected = decodedByQt(frame, version);
    QCOMPARE(describe(values), describe(expected));
    QCOMPARE(encodings(values, version), encodings(expected, version));
    QCOMPARE(versioned.inPlaceCounts().read, quint64(inPlace ? 1 : 0));
}

void TestSerializer::roundTrip_data()
{
    QTest::addColumn<QVariantList>("values");

    QVariantMap map;
    map.insert(QStringLiteral("count"), 3);
    map.insert(QStringLiteral("items"), QVariantList {QStringLiteral("a"), 2.5});

    QTest::newRow("no values") << QVariantList();
    QTest::newRow("int") << QVariantList {-42};
    QTest::newRow("double") << QVariantList {3.141592653589793};
    QTest::newRow("non-ASCII QString") << QVariantList {QString::fromUtf8("Gr\xC3\xBC\xC3\x9F"
                                                                          "e \xE4\xB8\x96\xE7\x95\x8C")};
    QTest::newRow("QByteArray with zero bytes") << QVariantList {QByteArray("a\0b\xFF", 4)};
    QTest::newRow("QVariantMap") << QVariantList {map};
    QTest::newRow("nested QVariantList") << QVariantList {QVariant(QVariantList {1, QVariantList {true}})};
    QTest::newRow("client id") << QVariantList {QVariant::fromValue(Q_UINT64_C(0xFFFFFFFFFFFFFFFF))};
    QTest::newRow("null values") << QVariantList {QString(), QByteArray()};
    const QVariantList mixed {
        1,  2.5, QStringLiteral("three"), QByteArray("four"), true, QVariant::fromValue(qint64(-6)), QVariantList {7},
        map};
    QTest::newRow("eight mixed values") << mixed;
}

void TestSerializer::roundTrip()
{
    QFETCH(QVariantList, values);

    // The literal is split after \xB1 because a hex escape takes in as many hex digits as follow,
    // and the next letter, a, is one. Joined together, it would be read as part of the escape.
    const QString name = QString::fromUtf8("sig\xC3\xB1"
                                           "al");
    QByteArray buffer = serializeList(serializer, name, values);
    QVERIFY(serializer.check(buffer));
    QCOMPARE(int(serializer.frameStatus(buffer, 0)), int(MvQtAbstractSignalSerializer::CompleteFrame));

    const MvQtMessage message = serializer.deserialize(buffer);
    QCOMPARE(message.first, name);
    // Types and null flags are compared before the values, since comparing variants converts
    // between types and would accept 1 for 1.0.
    QCOMPARE(describe(message.second), describe(values));
    QCOMPARE(message.second, values);
    // deserialize() takes the frame off the front of the buffer it is given, so a single frame
    // leaves nothing behind.
    QVERIFY(buffer.isEmpty());
}

void TestSerializer::incomplete_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<FrameStatus>("status");

    // Covers the cut at each of the 21 places from 0 to 20 bytes. Below 4 bytes even the length is
    // unknown; from 4 on it says 17, and the body is still too short.
    for (int size = 0; size < workedExample.size(); ++size)
        QTest::addRow("worked example, first %d bytes", size)
            << workedExample.left(size) << MvQtAbstractSignalSerializer::IncompleteFrame;

    const QByteArray padding(64, '\0');
    // Four bytes are enough for the verdict. A negative length counts as oversized rather than
    // incomplete, since a receiver that waited for more bytes would wait forever.
    QTest::newRow("length -1") << hex("FFFFFFFF") << MvQtAbstractSignalSerializer::OversizedFrame;
    QTest::newRow("length -1 with bytes") << hex("FFFFFFFF") + padding << MvQtAbstractSignalSerializer::OversizedFrame;
    // The bytes are little-endian, so 00 00 00 80 is 0x80000000, the most negative 32-bit number.
    // The next row, 0x7FFFFFFF, is the largest positive one, where adding the four prefix bytes in
    // 32 bits would overflow.
    QTest::newRow("length 0x80000000") << hex("00000080") + padding << MvQtAbstractSignalSerializer::OversizedFrame;
    QTest::newRow("length 0x7FFFFFFF") << hex("FFFFFF7F") + padding << MvQtAbstractSignalSerializer::OversizedFrame;
    QTest::newRow("MaximumFrameSize + 1") << lengthPrefix(MvQtAbstractSignalSerializer::MaximumFrameSize + 1) + padding
                                          << MvQtAbstractSignalSerializer::OversizedFrame;
    // The limit itself is still allowed, so this is an ordinary frame whose body hasn't arrived.
    // With the row above it fixes the boundary to the byte.
    QTest::newRow("MaximumFrameSize") << lengthPrefix(MvQtAbstractSignalSerializer::MaximumFrameSize) + padding
                                      << MvQtAbstractSignalSerializer::IncompleteFrame;
}

void TestSerializer::incomplete()
{
    QFETCH(QByteArray, buffer);
    QFETCH(FrameStatus, status);

    // check() is false for oversized rows as well as incomplete ones, because none of these
    // buffers contains the body it announces. Only frameStatus() tells a receiver whether waiting
    // makes sense.
    QVERIFY(!serializer.check(buffer));
    QCOMPARE(int(serializer.frameStatus(buffer, 0)), int(status));

    // The same bytes behind a frame that was already read.
    const QByteArray behind = workedExample + buffer;
    QCOMPARE(int(serializer.frameStatus(behind, workedExample.size())), int(status));
}

// A body of exactly MaximumFrameSize is accepted; one byte more is oversized
// for a receiver, yet check() and the decoder still take it as a frame.
void TestSerializer::largeFrames()
{
    const int valueOverhead = 17; // name "big" (7), count (1), QByteArray type, flag and size (9)
    // Filled so that 17 bytes of overhead and the array add up to exactly MaximumFrameSize. The
    // prefix isn't part of the limit, so the finished frame is four bytes longer.
    const QByteArray largest(int(MvQtAbstractSignalSerializer::MaximumFrameSize) - valueOverhead, 'x');

    const QByteArray fitting = serializeList(serializer, QStringLiteral("big"), {largest});
    QCOMPARE(fitting.size(), int(MvQtAbstractSignalSerializer::MaximumFrameSize) + 4);
    QCOMPARE(int(serializer.frameStatus(fitting, 0)), int(MvQtAbstractSignalSerializer::CompleteFrame));

    QByteArray tooLarge = serializeList(serializer, QStringLiteral("big"), {largest + 'y'});
    QCOMPARE(int(serializer.frameStatus(tooLarge, 0)), int(MvQtAbstractSignalSerializer::OversizedFrame));
    QVERIFY(serializer.check(tooLarge));
    const MvQtMessage message = serializer.deserialize(tooLarge);
    QCOMPARE(message.first, QStringLiteral("big"));
    QCOMPARE(message.second.value(0).toByteArray().size(), largest.size() + 1);
    QVERIFY(tooLarge.isEmpty());
}

void TestSerializer::decode_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QByteArray>("rest");

    // An empty name with one invalid value is how deserialize() reports a frame it can't read. It
    // differs from an empty frame, which gives no name and no values.
    const QVariantList invalidValues {QVariant()};

    QTest::newRow("worked example") << workedExample << QStringLiteral("abc") << QVariantList {1} << QByteArray();
    QTest::newRow("two frames leave the second")
        << workedExample + nullNameFrame << QStringLiteral("abc") << QVariantList {1} << nullNameFrame;
    // A length of 0 is a complete frame with no body. Four bytes are taken, so that a reader moves
    // on to the next frame instead of meeting the same prefix again.
    QTest::newRow("empty frame takes four bytes")
        << hex("00000000") + workedExample << QString() << QVariantList() << workedExample;
    QTest::newRow("body 00") << frameOf(hex("00")) << QString() << invalidValues << QByteArray();
    // The name claims three bytes and the body has two. The missing byte must not be borrowed from
    // whatever follows the frame.
    QTest::newRow("body ends in the name")
        << frameOf(hex("00000003 6162")) << QString() << invalidValues << QByteArray();
    // With another frame behind it, a reader that ran on for the missing count would take the
    // first byte of the next prefix. The rest must be that next frame, untouched.
    QTest::newRow("body ends before the count")
        << frameOf(hex("00000003 616263")) + workedExample << QString() << invalidValues << workedExample;
    QTest::newRow("null name") << nullNameFrame << QString() << QVariantList() << QByteArray();
    QTest::newRow("null name with a value")
        << frameOf(hex("FFFFFFFF 01") + intValue(5)) << QString() << QVariantList {5} << QByteArray();
    // The four name bytes are a, b, zero and c, and the name ends at the zero. All four are still
    // consumed, so the count is found in the right place.
    QTest::newRow("zero byte cuts the name")
        << frameOf(hex("00000004 61620063 00")) << QStringLiteral("ab") << QVariantList() << QByteArray();
    QTest::newRow("UTF-8 name") << frameOf(hex("00000002 C3A9 00")) << QString::fromUtf8("\xC3\xA9") << QVariantList()
                                << QByteArray();

    // 128 doesn't fit in a signed byte. A reader that took the count as signed would see -128 and
    // return no values.
    QByteArray manyValues = hex("00000001 61 80");
    for (int i = 1; i <= 128; ++i)
        manyValues += intValue(i);
    QTest::newRow("count 0x80 is 128 values")
        << frameOf(manyValues) << QStringLiteral("a") << countingInts(128) << QByteArray();

    QTest::newRow("any byte but 0 is true") << frameOf(hex("00000001 61 02 00000001 00 02 00000001 00 00"))
                                            << QStringLiteral("a") << QVariantList {true, false} << QByteArray();
    QTest::newRow("empty byte array is not null")
        << frameOf(hex("00000001 61 01 0000000C 00 00000000")) << QStringLiteral("a") << QVariantList {QByteArray("")}
        << QByteArray();
    // The string announces 4 bytes and the frame holds 2. The value comes back as a null string
    // with its type kept, and the frame still counts as a message.
    QTest::newRow("string cut short") << frameOf(hex("00000001 61 01 0000000A 00 00000004 0041")) << QStringLiteral("a")
                                      << QVariantList {QString()} << QByteArray();
    QTest::newRow("odd string length") << frameOf(hex("00000001 61 01 0000000A 00 00000003 004100"))
                                       << QStringLiteral("a") << QVariantList {QString()} << QByteArray();

    // The frame is consumed whole even when its values end early.
    QTest::newRow("values cut short") << frameOf(hex("00000001 61 02") + intValue(1)) + workedExample
                                      << QStringLiteral("a") << QVariantList {1, QVariant()} << workedExample;
}

void TestSerializer::decode()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QString, name);
    QFETCH(QVariantList, values);
    QFETCH(QByteArray, rest);

    QVERIFY(serializer.check(buffer));
    QByteArray remaining = buffer;
    const MvQtMessage message = serializer.deserialize(remaining);
    QCOMPARE(message.first, name);
    QCOMPARE(describe(message.second), describe(values));
    QCOMPARE(message.second, values);
    QCOMPARE(remaining.toHex(), rest.toHex());

    // Read in place, behind other bytes, it gives the same.
    const QByteArray padded = QByteArray("xyz") + buffer;
    // The offset starts behind three foreign bytes and has to end after the frame. For a buffer
    // with nothing left over it ends at 3 + buffer.size(); otherwise the rest is deducted.
    int offset = 3;
    const MvQtMessage inPlace = serializer.deserializeAt(padded, &offset);
    QCOMPARE(inPlace.first, message.first);
    QCOMPARE(describe(inPlace.second), describe(message.second));
    QCOMPARE(inPlace.second, message.second);
    QCOMPARE(offset, 3 + buffer.size() - rest.size());

    verifyDecodeAtAgrees(serializer, buffer, message);
}

void TestSerializer::decodeWithoutCompleteFrame_data()
{
    QTest::addColumn<QByteArray>("buffer");

    QTest::newRow("three bytes") << workedExample.left(3);
    QTest::newRow("body cut short") << workedExample.chopped(1);
    // Enough bytes for a prefix, but the length reads as -1. Used as a size without a check, it
    // would put the end of the frame before its start.
    QTest::newRow("negative length") << hex("FFFFFFFF 00000000");
}

// Outside the contract, yet it must not read past the buffer: nothing is
// consumed and the invalid message makes the caller drop the peer.
void TestSerializer::decodeWithoutCompleteFrame()
{
    QFETCH(QByteArray, buffer);
    const MvQtMessage invalid(QString(), QVariantList {QVariant()});

    QByteArray untouched = buffer;
    // The expected warning has to be announced before the call. Qt Test fails the test if it
    // doesn't come, so this is a check as well as a way to keep the log quiet.
    QTest::ignoreMessage(QtWarningMsg, "MvQtDataStreamSignalSerializer::deserialize: no complete frame at offset 0");
    QCOMPARE(serializer.deserialize(untouched), invalid);
    QCOMPARE(untouched, buffer);

    const QByteArray padded = QByteArray("xy") + buffer;
    int offset = 2;
    QTest::ignoreMessage(QtWarningMsg, "MvQtDataStreamSignalSerializer::deserializeAt: no complete frame at offset 2");
    QCOMPARE(serializer.deserializeAt(padded, &offset), invalid);
    // An offset that doesn't move is the signal that nothing was read. A loop that goes on until
    // the end of the buffer must stop here on its own.
    QCOMPARE(offset, 2);
}

// Honest frames decode exactly as QDataStream's QVariant reader has them,
// with the stream's default version and with Qt 5.12's, through both readers.
// Frames of scalars, and of lists and maps of them, are read in place, at the
// edges of every type and of the loader's limits; anything else goes through
// the value loader.
void TestSerializer::decodeLikeQt_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("inPlace");

    // The multi variants are needed because insert() on them keeps earlier entries under the same
    // key, whereas on QVariantMap or QVariantHash it would replace them.
    QMultiMap<QString, QVariant> map;
    map.insert(QStringLiteral("a"), 1);
    map.insert(QStringLiteral("a"), QStringLiteral("again"));
    map.insert(QStringLiteral("b"), QVariantList {2.5});
    QMultiHash<QString, QVariant> hash;
    hash.insert(QStringLiteral("x"), 1);
    hash.insert(QStringLiteral("y"), QByteArray("z"));
    hash.insert(QStringLiteral("x"), 3);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // These rows are expected to be read in place, which the test verifies by counter and not just
    // by result. A frame qualifies as a whole, so one value of another kind belongs in the rows
    // further down.
    const QList<QPair<const char *, QVariantList>> scalarRows {
        {"int, double, bool", {42, 2.5, true}},
        {"null and empty QString", {QString(), QStringLiteral("")}},
        {"QByteArray", {QByteArray("a\0b", 3), QByteArray()}},
        {"int limits", {std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), -1}},
        // Client ids are qulonglong: a reader that took them as signed would
        // hand the application -1 for the largest.
        {"uint above the signed range", {std::numeric_limits<uint>::max(), 0x80000000u, 0u}},
        {"qulonglong above the signed range",
         {QVariant(std::numeric_limits<qulonglong>::max()), QVariant(Q_UINT64_C(0x8000000000000000))}},
        {"qlonglong limits",
         {QVariant(std::numeric_limits<qlonglong>::min()), QVariant(std::numeric_limits<qlonglong>::max())}},
        {"NaN, -0.0, infinities", {nan, -nan, -0.0, infinity, -infinity, 1e-310}},
        {"non-BMP and lone surrogate strings",
         {QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x90\x8D\x88"), QString(QChar(0xD800)),
          QString(QChar(0xDC00)) + QLatin1Char('x')}},
        {"eight scalars of every type",
         {true, -2, 3u, QVariant(qlonglong(-4)), QVariant(qulonglong(5)), 6.5, QStringLiteral("seven"),
          QByteArray("eight")}},
    };
    // Lists, string lists and maps of common values, read in place within
    // the loader's limits. A list that is a row's only value is spelled
    // QVariant(QVariantList {...}): in braces alone it would be taken for the
    // row's list of values.
    const QList<QPair<const char *, QVariantList>> containerRows {
        {"lists nested three deep",
         {QVariant(QVariantList {1, QVariantList {QStringLiteral("x"), QVariantList {2.5}}})}},
        {"QVariantMap with a duplicate key", {QVariantMap(map)}},
        {"QStringList", {QStringList {QStringLiteral("a"), QStringLiteral(""), QString()}}},
        // The counts that fill the rest of the frame exactly still fit.
        {"string list filling the frame", {QStringList {QString(), QString()}}},
        // The list and its elements make exactly the limit.
        {"values at the limit", {QVariant(countingInts(MvQtAbstractSignalSerializer::MaximumValues - 1))}},
        {"values at the limit over eight arguments",
         {QVariant(countingInts(MvQtAbstractSignalSerializer::MaximumValues / 2 - 4)),
          QVariant(countingInts(MvQtAbstractSignalSerializer::MaximumValues / 2 - 4)), 1, 2, 3, 4, 5, 6}},
        {"strings at the limit", {nullStrings(MvQtAbstractSignalSerializer::MaximumValues - 1)}},
        {"the eight mixed arguments of a benchmark",
         {42, 3.25, QStringLiteral("mixed"), QVariantList {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
          QVariantMap {
              {QStringLiteral("x"), 1}, {QStringLiteral("y"), 2.5}, {QStringLiteral("z"), QStringLiteral("three")}},
          7, -1.5, QStringLiteral("last")}},
        {"empty containers and a map of lists",
         {QVariantList(), QStringList(), QVariantMap(),
          QVariantMap {{QString(), QVariantList {QVariantMap {{QStringLiteral("k"), QByteArray("v")}}}}}}},
        {"lists nested 16 deep", {nestedLists(16)}},
    };
    // Other values, or containers beyond what is read in place, go through
    // the value loader.
    // A list that is a row's only value is spelled QVariant(QVariantList {...}):
    // in braces alone it would be taken for the row's list of values.
    const QList<QPair<const char *, QVariantList>> rows {
        {"QVariantHash with a duplicate key", {QVariantHash(hash)}},
        {"QByteArrayList", {QVariant::fromValue(QByteArrayList {"a", "", QByteArray()})}},
        {"QDateTime",
         {QDateTime(QDate(2024, 2, 29), QTime(13, 14, 15, 16), Qt::UTC),
          QDateTime(QDate(1999, 12, 31), QTime(23, 59), Qt::OffsetFromUTC, 3600)}},
        {"QUrl", {QUrl(QStringLiteral("https://example.org/a?b=c#d"))}},
        {"null int", {QVariant(QVariant::Int)}},
        {"null list", {QVariant(QVariant::List)}},
        {"invalid value inside a list", {QVariant(QVariantList {QVariant(), 1})}},
        {"user type inside a list",
         {QVariant(QVariantList {QVariant::fromValue(SensorReading {21.5, QStringLiteral("C")})})}},
        {"variant holding a variant", {variantHolding(QStringLiteral("inner"))}},
        {"lists nested 64 deep", {nestedLists(MvQtAbstractSignalSerializer::MaximumNestingDepth)}},
        {"lists, maps and variants nested 64 deep", {mixedNesting(MvQtAbstractSignalSerializer::MaximumNestingDepth)}},
        // The counts that fill the rest of the frame exactly still fit.
        {"list filling the frame", {1, QVariantList {QVariant(), QVariant(), QVariant()}}},
        {"map filling the frame", {QVariantMap {{QString(), QVariant()}}}},
        // The list and its elements make exactly the limit.
        {"map entries at the limit",
         {QVariant(QVariantList {mapOf(MvQtAbstractSignalSerializer::MaximumMapEntries - 1),
                                 QVariantHash {{QStringLiteral("x"), 1}}})}},
        {"QDateTime in Europe/Berlin",
         {QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), QTimeZone(QByteArrayLiteral("Europe/Berlin")))}},
        {"QDateTime in a fixed-offset zone", {QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), QTimeZone(3600))}},
        {"QTimeZone Europe/Berlin", {QVariant::fromValue(QTimeZone(QByteArrayLiteral("Europe/Berlin")))}},
        {"QTimeZone UTC-05:30", {QVariant::fromValue(QTimeZone(-19800))}},
    };
    // The frames are built once per version, by an encoder set to the version that the test will
    // later read with. Version 0 leaves the default in force.
    for (const int version : {0, int(QDataStream::Qt_5_12)}) {
        MvQtDataStreamSignalSerializer encoder;
        encoder.version = version;
        for (const auto &row : scalarRows)
            QTest::addRow("%s, version %d", row.first, version)
                << version << serializeList(encoder, QStringLiteral("m"), row.second) << true;
        // With M for MaximumValues, the row over eight arguments holds two lists of M/2 - 4 ints:
        // M - 8 elements, 2 lists and 6 plain ints make exactly M. One value more would be
        // refused, as hostileFrames_data() shows.
        for (const auto &row : containerRows)
            QTest::addRow("%s, version %d", row.first, version)
                << version << serializeList(encoder, QStringLiteral("m"), row.second) << true;
        // These rows have to give QDataStream's values too, but by the general loader. They
        // include limits that are still allowed: 64 levels of nesting, and MaximumMapEntries - 1
        // entries in a map plus 1 in a hash.
        for (const auto &row : rows)
            QTest::addRow("%s, version %d", row.first, version)
                << version << serializeList(encoder, QStringLiteral("m"), row.second) << false;
    }

    // A failed value before a container: Qt reads the container from a clean
    // status and then puts the error back.
    QTest::newRow("odd string length before a list")
        << 0 << frameWithValues(2, hex("0000000A 00 00000003  00000009 00 00000001 00000002 00 00000007")) << false;
    // The list announces two elements. The first is a sound int, the second a string of 8 bytes of
    // which 2 are there. QDataStream drops the element already read as well, and the decoder has
    // to do the same.
    QTest::newRow("element cut short empties the list")
        << 0 << frameWithValues(1, hex("00000009 00 00000002 00000002 00 00000001 0000000A 00 00000008 0041")) << false;
    QTest::newRow("entry cut short empties the map")
        << 0 << frameWithValues(1, hex("00000008 00 00000001 00000002 0061 00000002 00 0000")) << false;
    // The flag says null while the payload says A. The reader must keep both as QDataStream does,
    // so the mismatch can't be settled by skipping the payload.
    QTest::newRow("null flag on a string with a value")
        << 0 << frameWithValues(1, hex("0000000A 01 00000002 0041")) << false;
    // Corrupt data for QDataStream, which gives an empty string.
    QTest::newRow("odd string length") << 0 << frameWithValues(1, hex("0000000A 00 00000003 004100")) << false;
    // A NaN's sign and payload bits are kept as they came.
    QTest::newRow("NaN with a payload") << 0
                                        << frameWithValues(
                                               2, hex("00000006 00 FFF8000000000001 00000006 00 7FF4000000000000"))
                                        << true;
}

void TestSerializer::decodeLikeQt()
{
    QFETCH(int, version);
    QFETCH(QByteArray, frame);
    QFETCH(bool, inPlace);

    // The reference is read from the same bytes. An error in writing the row therefore doesn't
    // matter here: both readers face the same frame.
    const QVariantList expected = decodedByQt(frame, version);
    MvQtDataStreamSignalSerializer decoder;
    decoder.version = version;
    QByteArray buffer = frame;
    const MvQtMessage message = decoder.deserialize(buffer);

    QCOMPARE(message.first, QStringLiteral("m"));
    QCOMPARE(describe(message.second), describe(expected));
    QCOMPARE(encodings(message.second, version), encodings(expected, version));
    QVERIFY(buffer.isEmpty());
    // Reading through deserialize() leaves this counter alone. Checking for 0 now makes sure that
    // the count further down comes from decodeAt() alone.
    QCOMPARE(decoder.inPlaceCounts().read, quint64(0));

    // Makes exactly one decodeAt() call on the decoder, which is why the counter is expected to be
    // 1 for rows read in place and 0 for the others.
    verifyDecodeAtAgrees(decoder, frame, message);
    QCOMPARE(decoder.inPlaceCounts().read, quint64(inPlace ? 1 : 0));
}

// A reader keeps one frame for a whole read: each frame decoded into it after
// releaseValues() is what decodeAt() gives, whatever the frames before held
// (more values, containers, the general reader's values, nothing at all).
void TestSerializer::keptFrameDecodesLikeFresh()
{
    MvQtDataStreamSignalSerializer serializer;
    QDateTime when(QDate(2024, 2, 29), QTime(13, 14, 15), Qt::UTC);
    // The order matters: a frame with eight values comes first, so that shorter ones follow into
    // slots that were full. Then come an empty frame, containers, a date for the general reader,
    // the same name with another type, a nameless frame and one without values, 8 frames in total.
    const QByteArray stream = serializeList(serializer, QStringLiteral("eight"),
                                            {true, -2, 3u, QVariant(qlonglong(-4)), QVariant(qulonglong(5)), 6.5,
                                             QStringLiteral("seven"), QByteArray("eight")}) +
        serializeList(serializer, QStringLiteral("one"), {7}) + QByteArray(4, '\0') +
        serializeList(serializer, QStringLiteral("containers"),
                      {QVariantList {1, 2.5}, QVariantMap {{QStringLiteral("k"), QStringLiteral("v")}}}) +
        serializeList(serializer, QStringLiteral("general"), {when, 1}) +
        serializeList(serializer, QStringLiteral("one"), {QStringLiteral("text")}) +
        serializeList(serializer, QString(), {1, 2}) + serializeList(serializer, QStringLiteral("last"), {});

    MvQtDecodedFrame kept;
    int freshOffset = 0;
    int keptOffset = 0;
    int frames = 0;
    while (freshOffset < stream.size()) {
        const MvQtDecodedFrame fresh = serializer.decodeAt(stream, &freshOffset);
        // Both readers walk the same stream with their own offsets. The kept frame is reused
        // throughout, while the other is new for each turn and can't hold anything from before.
        serializer.decodeInto(stream, &keptOffset, &kept);
        QCOMPARE(keptOffset, freshOffset);
        QCOMPARE(int(kept.kind), int(fresh.kind));
        if (fresh.kind == MvQtDecodedFrame::Message) {
            QCOMPARE(kept.name, fresh.name);
            QCOMPARE(kept.valueCount, fresh.valueCount);
        }
        // The whole array is compared and not just the first valueCount entries, so a value left
        // over from the eight-value frame would show up in the frame with one value.
        const QVariantList keptValues(kept.values.begin(), kept.values.end());
        const QVariantList freshValues(fresh.values.begin(), fresh.values.end());
        QCOMPARE(describe(keptValues), describe(freshValues));
        // Part of the contract for reusing a frame: it must come after the values have been used
        // and before the next decodeInto().
        kept.releaseValues();
        ++frames;
    }
    QCOMPARE(frames, 8);
}

// Frames that make QDataStream's own reader abort, overflow the stack or read
// garbage are invalid data; the frame is consumed and the next one is intact.
void TestSerializer::hostileFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("warning");

    // The warning texts are compared in full, so each row shows that the frame was refused for its
    // own reason and not by another check that happened to come first. Changing a message in the
    // serializer means changing it here.
    const QString tooMany = QStringLiteral("container of %1 elements does not fit in the frame");
    const QString tooDeep = QStringLiteral("values nested deeper than 64");
    const QString refused = QStringLiteral("refusing a value of type %1");
    // One list with room for one element, and no element yet. Repeated n times it gives n lists
    // inside each other at 9 bytes a level, without building the nesting in memory.
    const QByteArray listLevel = hex("00000009 00 00000001");
    const QByteArray variantLevel = hex("00000029 00");
    // The shortest variant there is: type 0 and the flag, 5 bytes. Checks on whether a container
    // fits can therefore assume at least 5 bytes for each element.
    const QByteArray minimalVariant = hex("00000000 01");
    const QByteArray easingCurveHead = hex("0000001D 00 2D 0000000000000000 01") + QByteArray(3 * 8, '\0');

    QTest::newRow("19-byte list claiming 0x7FFFFFFF values")
        << frameWithValues(1, hex("00000009 00 7FFFFFFF")) << tooMany.arg(0x7FFFFFFF);
    // The three variants take 15 bytes and a fourth would need 20. An element count one too high
    // is thus caught by arithmetic, before anything is allocated or read.
    QTest::newRow("list one value longer than the frame")
        << frameWithValues(1, hex("00000009 00 00000004") + minimalVariant.repeated(3)) << tooMany.arg(4);
    // An entry needs at least 9 bytes, 4 for a null or empty key and 5 for the value. The 9 bytes
    // present are enough for one entry and not for the two announced.
    QTest::newRow("map claiming more entries than bytes")
        << frameWithValues(1, hex("00000008 00 00000002 00000000") + minimalVariant) << tooMany.arg(2);
    // The count has its top bit set. It must be handled as unsigned: the warning is expected to
    // say 4294967295, whereas a signed reading would give -1 and could slip under a limit.
    QTest::newRow("hash claiming more entries than bytes")
        << frameWithValues(1, hex("0000001C 00 FFFFFFFF")) << tooMany.arg(0xFFFFFFFFu);
    QTest::newRow("string list claiming more entries than bytes")
        << frameWithValues(1, hex("0000000B 00 00000003 FFFFFFFF FFFFFFFF")) << tooMany.arg(3);
    QTest::newRow("byte array list claiming more entries than bytes")
        << frameWithValues(1, hex("00000031 00 10000000")) << tooMany.arg(0x10000000);
    QTest::newRow("QPolygon claiming 0x7FFFFFFF points")
        << frameWithValues(1, hex("00000047 00 7FFFFFFF 00000001 00000002")) << tooMany.arg(0x7FFFFFFF);
    // A point of two doubles takes 16 bytes, so the data holds one of the two announced. For
    // QPolygon above, a point of two ints takes 8.
    QTest::newRow("QPolygonF claiming more points than bytes")
        << frameWithValues(1, hex("00000056 00 00000002") + QByteArray(16, '\0')) << tooMany.arg(2);
    // Refused whatever they hold: an honest curve carries a function pointer too.
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.1, 0.2), QPointF(0.3, 0.4), QPointF(1, 1));
    QTest::newRow("QEasingCurve") << serializeList(MvQtDataStreamSignalSerializer(), QStringLiteral("m"), {curve})
                                  << refused.arg(int(QMetaType::QEasingCurve));
    // The type is refused before its content is looked at, so the warning names the type and not
    // the huge count.
    QTest::newRow("QEasingCurve claiming 0x7FFFFFFF Bezier points")
        << frameWithValues(1, easingCurveHead + hex("7FFFFFFF")) << refused.arg(int(QMetaType::QEasingCurve));
    QTest::newRow("QPen") << frameWithValues(1, hex("0000004C 00 00")) << refused.arg(int(QMetaType::QPen));
    QTest::newRow("QBrush") << frameWithValues(1, hex("00000042 00 00")) << refused.arg(int(QMetaType::QBrush));
    QTest::newRow("QRegion with a hostile polygon")
        << frameWithValues(1, hex("00000048 00 00000008 00000003 7FFFFFFF")) << refused.arg(int(QMetaType::QRegion));
    QTest::newRow("QPalette") << frameWithValues(1, hex("00000044 00 00")) << refused.arg(int(QMetaType::QPalette));
    QTest::newRow("QKeySequence") << frameWithValues(1, hex("0000004B 00 7FFFFFFF"))
                                  << refused.arg(int(QMetaType::QKeySequence));
    QTest::newRow("QFont") << frameWithValues(1, hex("00000040 00 00")) << refused.arg(int(QMetaType::QFont));
    QTest::newRow("QImage") << frameWithValues(1, hex("00000046 00 00")) << refused.arg(int(QMetaType::QImage));
    QTest::newRow("QTextFormat inside a list")
        << frameWithValues(1, listLevel + hex("0000004E 00 00000002")) << refused.arg(int(QMetaType::QTextFormat));
    // A list holds a map with one entry, whose value is a list with the absurd count. The limits
    // have to be applied at each level, and the warning gives the number from the innermost one.
    QTest::newRow("too many values inside a map inside a list")
        << frameWithValues(1, listLevel + hex("00000008 00 00000001 00000000 00000009 00 7FFFFFFF"))
        << tooMany.arg(0x7FFFFFFF);
    // The first value is sound, yet the frame is refused as a whole. A caller must not get half of
    // the arguments.
    QTest::newRow("bad value after a good one")
        << frameWithValues(2, intValue(1) + hex("00000009 00 7FFFFFFF")) << tooMany.arg(0x7FFFFFFF);

    // One level more than the 64 that decodeLikeQt_data() expects to be read. Lists and variants
    // are tried separately, as each kind could be loaded by a recursion of its own.
    QTest::newRow("lists nested 65 deep") << frameWithValues(1, listLevel.repeated(65) + intValue(1)) << tooDeep;
    QTest::newRow("variants nested 65 deep") << frameWithValues(1, variantLevel.repeated(65) + intValue(1)) << tooDeep;
    QTest::newRow("200000 nested lists") << frameWithValues(1, listLevel.repeated(200000) + intValue(1)) << tooDeep;
    QTest::newRow("200000 nested variants")
        << frameWithValues(1, variantLevel.repeated(200000) + intValue(1)) << tooDeep;

    QTest::newRow("unknown user type") << frameWithValues(1, hex("00000400 00 0000000A") + "NoSuchType")
                                       << QStringLiteral("unknown user type \"NoSuchType\"");
    QTest::newRow("unknown user type inside a list")
        << frameWithValues(1, listLevel + hex("00000400 00 00000002") + "No")
        << QStringLiteral("unknown user type \"No\"");
    // Every value counts: the frame's values, their elements and map entries.
    const int maximumValues = MvQtAbstractSignalSerializer::MaximumValues;
    const int maximumEntries = MvQtAbstractSignalSerializer::MaximumMapEntries;
    const QString tooManyValues = QStringLiteral("frame holds more than %1 values").arg(maximumValues);
    const QString tooManyEntries = QStringLiteral("frame holds more than %1 map entries").arg(maximumEntries);
    // The list itself is a value, so a list of maximumValues ints makes one too many. The same
    // frame with one element less is read in decodeLikeQt_data().
    QTest::newRow("list one value over the limit")
        << serializeList(serializer, QStringLiteral("m"), {QVariant(countingInts(maximumValues))}) << tooManyValues;
    // 3,355,440 variants of 5 bytes are 16,777,200 bytes, so the announced count really fits in
    // the frame. The check against the frame's size passes, and it takes the limit on values to
    // stop it.
    QTest::newRow("16 MiB list of invalid values")
        << frameWithValues(1, hex("00000009 00") + countBytes(3355440) + minimalVariant.repeated(3355440))
        << tooManyValues;
    // One list of two lists: 1 + 2 + 99,998 values. Spelled out, since a
    // braced list holding one list is read as that list by some compilers.
    const QVariant halfOfTheLimit(countingInts(maximumValues / 2 - 1));
    QTest::newRow("nested lists one value over the limit")
        << serializeList(serializer, QStringLiteral("m"), {QVariant(QVariantList {halfOfTheLimit, halfOfTheLimit})})
        << tooManyValues;
    // A list of maximumValues - 1 ints reaches the limit exactly, and the plain 1 behind it goes
    // over. The count must therefore run on from one argument to the next.
    QTest::newRow("arguments one value over the limit")
        << serializeList(serializer, QStringLiteral("m"), {QVariant(countingInts(maximumValues - 1)), 1})
        << tooManyValues;
    QTest::newRow("string list one value over the limit")
        << serializeList(serializer, QStringLiteral("m"), {nullStrings(maximumValues)}) << tooManyValues;
    QTest::newRow("map one entry over the limit")
        << serializeList(serializer, QStringLiteral("m"), {mapOf(maximumEntries + 1)}) << tooManyEntries;
    // One entry in the first hash and maximumEntries in the second: neither exceeds the limit
    // alone, the sum does by one. The second hash sits inside a list, so the entries are counted
    // across arguments and levels.
    QTest::newRow("map entries over the limit in two hashes")
        << serializeList(serializer, QStringLiteral("m"),
                         {QVariantHash {{QStringLiteral("x"), 1}}, QVariantList {hashOf(maximumEntries, 1)}})
        << tooManyEntries;

    const QList<QPair<const char *, QVariant>> documents {
        {"QCborValue", QVariant::fromValue(QCborValue(1))},
        {"QCborArray", QVariant::fromValue(QCborArray {1, 2})},
        {"QCborMap", QVariant::fromValue(QCborMap {{1, 2}})},
        {"QCborSimpleType", QVariant::fromValue(QCborSimpleType::Null)},
        {"QJsonValue", QVariant::fromValue(QJsonValue(1))},
        {"QJsonArray", QVariant::fromValue(QJsonArray {1, 2})},
        {"QJsonObject", QVariant::fromValue(QJsonObject {{QStringLiteral("a"), 1}})},
        {"QJsonDocument", QVariant::fromValue(QJsonDocument(QJsonArray {1}))},
    };
    // The ids are taken from the variants themselves, so the expected text follows whatever number
    // the type has. The sending side writes these values; it is the reading side that refuses
    // them.
    for (const auto &document : documents)
        QTest::newRow(document.first) << serializeList(serializer, QStringLiteral("m"), {document.second})
                                      << refused.arg(document.second.userType());
    // A thousand arrays nested, each announcing a million entries.
    QTest::newRow("QCborValue announcing a million entries a level")
        << frameWithValues(1, hex("00000035 00") + countBytes(5000) + hex("9A000F423F").repeated(1000))
        << refused.arg(int(QMetaType::QCborValue));

    // Qt's reader opens the zone id as a file under the zoneinfo directory.
    const QString refusedZone = QStringLiteral("refusing the time zone \"%1\"");
    const QList<QPair<const char *, QString>> zones {
        {"relative path", QStringLiteral("../../../../tmp/zone")},
        {"dot-dot inside", QStringLiteral("Europe/../../../etc/passwd")},
        {"absolute path", QStringLiteral("/etc/passwd")},
        {"unknown id", QStringLiteral("Europe/Atlantis")},
        {"space", QStringLiteral("Europe/Berlin ")},
        {"empty id", QString()},
    };
    // Each id is tried in the three places where a zone can stand: in a date, as the id of a
    // custom zone in a date, and as a value of its own. Six ids give 18 rows.
    for (const auto &zone : zones) {
        QTest::addRow("QDateTime, %s", zone.first)
            << frameWithValues(1, dateTimeInZone(stringBytes(zone.second))) << refusedZone.arg(zone.second);
        QTest::addRow("QDateTime, custom zone, %s", zone.first)
            << frameWithValues(1, dateTimeInZone(offsetZone(zone.second))) << refusedZone.arg(zone.second);
        QTest::addRow("QTimeZone, %s", zone.first)
            << frameWithValues(1, registeredTimeZone(stringBytes(zone.second))) << refusedZone.arg(zone.second);
    }
    QTest::newRow("QDateTime inside a list, path")
        << frameWithValues(1, listLevel + dateTimeInZone(stringBytes(QStringLiteral("../x"))))
        << refusedZone.arg(QStringLiteral("../x"));
    // The id is cut to 64 characters and three dots before it reaches the log, so a peer can't
    // fill the log with one frame.
    QTest::newRow("QDateTime with a long zone id")
        << frameWithValues(1, dateTimeInZone(stringBytes(QString(5000, QLatin1Char('Z')))))
        << refusedZone.arg(QString(64, QLatin1Char('Z')) + QLatin1String("..."));
    // The spec is a signed byte: 0x9B is 155, which reads as 155 - 256 = -101.
    QTest::newRow("QDateTime with a time spec out of range")
        << frameWithValues(1, hex("00000010 00 0000000000258A98 00A88888 9B"))
        << QStringLiteral("refusing the time spec -101");
    // 0x11 is 17 bits, which need three bytes, and two are present. The count is in bits here, so
    // comparing it directly with the number of bytes left would be the wrong test.
    QTest::newRow("QBitArray claiming more bits than bytes")
        << frameWithValues(1, hex("0000000D 00 00000011 FFFF")) << tooMany.arg(17);

    // Peer-chosen text in a warning is cut, however long it is.
    QTest::newRow("unknown user type of 15 MiB")
        << frameWithValues(1, hex("00000400 00") + countBytes(15 << 20) + QByteArray(15 << 20, 'T'))
        << QStringLiteral("unknown user type \"%1...\"").arg(QString(64, QLatin1Char('T')));
    // 0x27 is 39, the id that the warning names. It is a known type that has no stream operator,
    // so the payload can't be measured or skipped, and the frame is given up.
    QTest::newRow("type without a load operator")
        << frameWithValues(1, hex("00000027 00 0000000000000000")) << QStringLiteral("cannot load a value of type 39");
}

void TestSerializer::hostileFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(QString, warning);
    const MvQtMessage invalid(QString(), QVariantList {QVariant()});

    // The good frame behind the bad one shows that the damage stays inside its frame: the reader
    // has to go by the prefix, not by where it stopped reading.
    QByteArray buffer = frame + workedExample;
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QLatin1String("MvQtDataStreamSignalSerializer::deserialize: ") + warning));
    QCOMPARE(serializer.deserialize(buffer), invalid);
    QCOMPARE(buffer.toHex(), workedExample.toHex());

    // The same bytes through the frame buffer, whose reading ends up in deserializeAt(), as the
    // different prefix of the warning shows. The second takeFrame() proves that the buffer moved
    // past the refused frame.
    MvQtFrameBuffer frames;
    frames.append(frame + workedExample);
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QLatin1String("MvQtDataStreamSignalSerializer::deserializeAt: ") + warning));
    QCOMPARE(frames.takeFrame(serializer), invalid);
    QCOMPARE(frames.takeFrame(serializer).first, QStringLiteral("abc"));
}

// A zone id that leads to a FIFO would block the receiver in open() until
// someone opens the other end; the watchdog does so after a while, and fails
// the test, so that a fault ends instead of hanging.
void TestSerializer::zoneOnFifoDoesNotBlock()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QByteArray fifo = QFile::encodeName(directory.filePath(QStringLiteral("zone")));
    QCOMPARE(mkfifo(fifo.constData(), 0600), 0);
    // The id is resolved against the zoneinfo directory, so the path to the FIFO is written
    // relative to it, climbing out with dot-dot steps. An id used unchecked as a file name would
    // lead right to the FIFO.
    const QString relative = QDir(QStringLiteral("/usr/share/zoneinfo")).relativeFilePath(QFile::decodeName(fifo));

    // The mutex guards done, which both threads touch. The other flag, released, needs no lock: it
    // is written by the watchdog and read after the join.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool released = false;
    // Each turn waits up to 10 ms. The first 500, about five seconds, do nothing else; the
    // following 500 try to free a blocked reader, so the thread ends after about ten seconds at
    // the latest. The condition is tested before waiting, so a notification sent early isn't lost.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (int attempt = 0;
             attempt < 1000 && !finished.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; });
             ++attempt) {
            if (attempt < 500)
                continue;
            // Opening the other end releases a reader blocked on the FIFO.
            const int end = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
            if (end >= 0) {
                released = true;
                ::close(end);
            }
        }
    });

    QByteArray buffer = frameWithValues(1, dateTimeInZone(stringBytes(relative)));
    // A pattern rather than the full text, as the temporary directory has a different name on each
    // run.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refusing the time zone")));
    const MvQtMessage message = serializer.deserialize(buffer);
    {
        // The lock must be given up before the join, because the watchdog needs it to wake from
        // its wait. Held any longer, it would leave the two threads waiting for each other.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_one();
    // Joined before the checks, since a failing check returns from the function and destroying a
    // thread that hasn't been joined ends the process. It also makes reading released safe from a
    // race.
    watchdog.join();
    QVERIFY(!released);
    QCOMPARE(message, MvQtMessage(QString(), QVariantList {QVariant()}));
}

void TestSerializer::frameBufferCutsPieces_data()
{
    QTest::addColumn<int>("pieceSize");

    // 0 is replaced by the length of the whole stream in the test. Single bytes split prefixes as
    // well as bodies, and pieces of 7 put the cuts at changing places in the frames.
    QTest::newRow("one burst") << 0;
    QTest::newRow("byte by byte") << 1;
    QTest::newRow("pieces of 7 bytes") << 7;
}

void TestSerializer::frameBufferCutsPieces()
{
    QFETCH(int, pieceSize);

    const QList<MvQtMessage> sent {
        {QStringLiteral("abc"), {1}},
        {QString(), {}},
        {QStringLiteral("text"), {QString::fromUtf8("\xC3\xA9t\xC3\xA9"), 2.5}},
        {QStringLiteral("many"), countingInts(8)},
        {QStringLiteral("last"), {QByteArray(300, 'z')}},
    };
    QByteArray stream;
    // The first message gives the same bytes as workedExample, so that frame's size is the
    // position just behind it. The empty frame is inserted there and becomes the second one
    // received.
    for (const MvQtMessage &message : sent)
        stream += serializeList(serializer, message.first, message.second);
    // An empty frame between the others.
    stream.insert(workedExample.size(), hex("00000000"));

    MvQtFrameBuffer buffer;
    QList<MvQtMessage> received;
    const int step = pieceSize > 0 ? pieceSize : stream.size();
    // The last piece may be shorter than the step; mid() then returns what is left.
    for (int from = 0; from < stream.size(); from += step) {
        buffer.append(stream.mid(from, step));
        // A frame may be taken only when the status is CompleteFrame. The bound on the size stops
        // a buffer that fails to advance: with 5 messages sent it allows 6, which is the number
        // expected with the empty frame.
        while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame &&
               received.size() <= sent.size())
            received.append(buffer.takeFrame(serializer));
        // Called after every piece, so mostly with part of a frame pending. That part has to
        // survive for the next append().
        buffer.compact();
    }

    QList<MvQtMessage> expected = sent;
    // An empty frame arrives as a message with no name and no values, the same as the frame with
    // the null name that follows it.
    expected.insert(1, MvQtMessage());
    QCOMPARE(received.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(received.at(i).first, expected.at(i).first);
        QCOMPARE(received.at(i).second, expected.at(i).second);
    }
    QVERIFY(buffer.isEmpty());
    QCOMPARE(int(buffer.status(serializer)), int(MvQtAbstractSignalSerializer::IncompleteFrame));
}

void TestSerializer::frameBufferCompactKeepsTail()
{
    const QByteArray third = serializeList(serializer, QStringLiteral("third"), {3});
    // The third frame is 23 bytes long, so half is 11. The cut falls behind the prefix, in the
    // name, and the buffer knows the length but lacks the rest.
    const int half = third.size() / 2;

    MvQtFrameBuffer buffer;
    buffer.append(workedExample + nullNameFrame + third.left(half));
    // Nothing has been taken yet, so compacting must not drop a byte: 21 + 9 + 11 = 41 remain
    // pending.
    buffer.compact();
    QCOMPARE(buffer.pendingSize(), workedExample.size() + nullNameFrame.size() + half);

    QCOMPARE(buffer.takeFrame(serializer).first, QStringLiteral("abc"));
    QCOMPARE(buffer.takeFrame(serializer), MvQtMessage());
    QCOMPARE(buffer.pendingSize(), half);
    // Now 30 bytes in front have been used up and may go. The 11 bytes behind them have to stay as
    // they are, or the second half appended below wouldn't complete the frame.
    buffer.compact();
    QCOMPARE(buffer.pendingSize(), half);
    QCOMPARE(int(buffer.status(serializer)), int(MvQtAbstractSignalSerializer::IncompleteFrame));

    buffer.append(third.mid(half));
    QCOMPARE(int(buffer.status(serializer)), int(MvQtAbstractSignalSerializer::CompleteFrame));
    const MvQtMessage message = buffer.takeFrame(serializer);
    QCOMPARE(message.first, QStringLiteral("third"));
    QCOMPARE(message.second, QVariantList {3});
    buffer.compact();
    QVERIFY(buffer.isEmpty());
}

// A dispatched message may run code that reads the same connection again and
// compacts; the outer loop must then go on after what the inner one took.
void TestSerializer::frameBufferReentrantReader()
{
    MvQtFrameBuffer buffer;
    QStringList seen;
    int depth = 0;
    // Held in a std::function so that the lambda can call itself by name. It captures by
    // reference, so the inner and the outer run share one buffer, one list and one depth.
    std::function<void()> readFrames = [&]() {
        ++depth;
        // The status is asked for again on each turn. After the inner run has taken the remaining
        // frames and compacted, the outer run must find 5 pending bytes and stop, not go on from a
        // remembered position. The limit of 10 ends a run that repeats itself.
        while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame && seen.size() < 10) {
            const QString name = buffer.takeFrame(serializer).first;
            seen.append(name);
            // The frame has been taken completely before the nested call, so the inner run starts
            // with the next one. The depth check keeps the nesting at two levels.
            if (name == QLatin1String("reenter") && depth == 1)
                readFrames();
        }
        buffer.compact();
        --depth;
    };

    const QStringList names {QStringLiteral("first"), QStringLiteral("reenter"), QStringLiteral("second"),
                             QStringLiteral("third")};
    for (const QString &name : names)
        buffer.append(serializeList(serializer, name, {}));
    // Five bytes are the prefix and one byte of the body: the inner run leaves them, and both runs
    // have to keep them when compacting.
    buffer.append(workedExample.left(5));
    readFrames();

    QCOMPARE(seen, names);
    QCOMPARE(buffer.pendingSize(), 5);
    buffer.append(workedExample.mid(5));
    readFrames();
    // The frame begun before the nested run is completed afterwards and read once, which shows
    // that neither compact() damaged or doubled the tail.
    QCOMPARE(seen, names + QStringList {QStringLiteral("abc")});
    QVERIFY(buffer.isEmpty());
}

void TestSerializer::frameBufferOversized()
{
    MvQtFrameBuffer buffer;
    QCOMPARE(int(buffer.status(serializer)), int(MvQtAbstractSignalSerializer::IncompleteFrame));

    // The oversized frame consists of its prefix alone and stands behind a good one. The good
    // frame must still be delivered, so the status speaks for the front frame and not for the
    // buffer as a whole.
    buffer.append(workedExample + lengthPrefix(MvQtAbstractSignalSerializer::MaximumFrameSize + 1));
    QCOMPARE(int(buffer.status(serializer)), int(MvQtAbstractSignalSerializer::CompleteFrame));
    buffer.takeFrame(serializer);
    QCOMPARE(int(buffer.status(serializer)), int(MvQtAbstractSignalSerializer::OversizedFrame));
    buffer.compact();
    buffer.append(QByteArray(100, '\0'));
    // Neither compacting nor more bytes change the verdict, since the prefix at the front is the
    // same. In this test it takes clear() to get the buffer back to its initial state.
    QCOMPARE(int(buffer.status(serializer)), int(MvQtAbstractSignalSerializer::OversizedFrame));

    buffer.clear();
    QVERIFY(buffer.isEmpty());
    QCOMPARE(int(buffer.status(serializer)), int(MvQtAbstractSignalSerializer::IncompleteFrame));
}

// Runs the class under a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and has no header.
QTEST_GUILESS_MAIN(TestSerializer)
#include "tst_serializer.moc"
