// SPDX-License-Identifier: BSD-3-Clause
#include "peerjson.h"

#include "serialization/mvqtvariantloader.h"

#include <QtCore/QDataStream>
#include <QtCore/QDateTime>
#include <QtCore/QLine>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QRegularExpression>
#include <QtCore/QSize>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QUuid>
#include <QtGui/QColor>
#include <QtGui/QMatrix4x4>
#include <QtGui/QQuaternion>
#include <QtGui/QVector2D>
#include <QtGui/QVector3D>
#include <QtGui/QVector4D>

#include <algorithm>
#include <cmath>
#include <limits>

namespace PeerJson {

namespace {

// A parsed JSON value, before it is given a Qt type.
struct Node
{
    // The kind decides which of the fields below holds data: boolean for Bool, text for String and
    // Number, items for Array, members for Object. The others keep their defaults.
    enum Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Null;
    bool boolean = false;
    // Keeping a number's characters puts off the choice of type. Had it been stored as a double,
    // an integer such as 9007199254740993 would already be rounded.
    QString text; // a string, or a number as written
    QList<Node> items;
    // A list rather than a map, so order and repeated keys survive parsing. {"int": 1, "int": 2}
    // therefore has two members, and the typed reader refuses it, while plainValue lets the last
    // one win.
    QList<QPair<QString, Node>> members;
};

// Reads JSON text with a position for the messages; nesting is bounded so
// that a hostile line cannot overflow the stack.
class Parser
{
public:
    explicit Parser(const QString &text)
        : m_text(text)
    { }

    // Reads one value and leaves the position just behind it. What follows is not looked at, so a
    // caller that wants a single value must call skipBlanks and then test atEnd.
    bool parse(Node *node, int depth = 0);
    void skipBlanks();
    bool atEnd() const { return m_pos >= m_text.size(); }
    bool fail(const QString &what);
    QString error() const { return m_error; }

private:
    bool parseLiteral(Node *node);
    bool parseNumber(Node *node);
    bool parseString(QString *text);
    bool parseHexUnit(ushort *unit);
    bool parseArray(Node *node, int depth);
    bool parseObject(Node *node, int depth);

    // A reference, not a copy: the string given to the constructor must outlive the parser, so a
    // temporary must not be passed.
    const QString &m_text;
    // Index of the next unread UTF-16 unit, counted from 0; the messages add 1.
    int m_pos = 0;
    QString m_error;
};

// The outermost value has depth 0 and parse refuses depth 65, so 65 empty arrays inside one
// another pass and 66 fail. The limit also bounds plainValue and TypedReader::read, which recurse
// over the finished tree.
constexpr int MaximumDepth = 64;

// Returns false so that a caller can end with "return fail(...)". The first message is kept,
// because the innermost failure knows the cause best and outer levels just pass the false on.
bool Parser::fail(const QString &what)
{
    if (m_error.isEmpty())
        m_error = QStringLiteral("%1 at character %2").arg(what).arg(m_pos + 1);
    return false;
}

// QChar::isSpace accepts Unicode blanks too, so this is wider than the four blank characters of
// the JSON standard.
void Parser::skipBlanks()
{
    while (!atEnd() && m_text.at(m_pos).isSpace())
        ++m_pos;
}

// The first character selects the reader for the value, and the array and object readers call back
// here with depth + 1. On failure the node may be half filled and is to be thrown away.
bool Parser::parse(Node *node, int depth)
{
    // Tested before anything is read, so the recursion stops here whatever the text holds.
    if (depth > MaximumDepth)
        return fail(QStringLiteral("nested too deep"));
    skipBlanks();
    // Reached for an empty text and also for one that stops after a comma or a colon, such as
    // "[1,".
    if (atEnd())
        return fail(QStringLiteral("a value is missing"));
    const QChar c = m_text.at(m_pos);
    if (c == QLatin1Char('{'))
        return parseObject(node, depth);
    if (c == QLatin1Char('['))
        return parseArray(node, depth);
    if (c == QLatin1Char('"')) {
        node->kind = Node::String;
        return parseString(&node->text);
    }
    // A leading '+' or '.' is not taken as a number, as in JSON; it goes on to parseLiteral and
    // fails there.
    if (c == QLatin1Char('-') || c.isDigit())
        return parseNumber(node);
    return parseLiteral(node);
}

// Compares the text at the position with three fixed words, case-sensitively. The character behind
// the word is left to the caller: in an array, "truex" yields true and then fails because ',' or
// ']' is expected.
bool Parser::parseLiteral(Node *node)
{
    static const struct
    {
        const char *word;
        Node::Kind kind;
        bool value;
    } literals[] = {{"null", Node::Null, false}, {"true", Node::Bool, true}, {"false", Node::Bool, false}};
    for (const auto &literal : literals) {
        const QLatin1String word(literal.word);
        // midRef stops at the end of the text, so a remainder shorter than the word simply does
        // not match.
        if (m_text.midRef(m_pos, word.size()) == word) {
            m_pos += word.size();
            node->kind = literal.kind;
            node->boolean = literal.value;
            return true;
        }
    }
    return fail(QStringLiteral("not JSON (a text needs double quotes)"));
}

// Checks the shape (sign, digits, fraction, exponent) and stores the characters unconverted.
// Leading zeros pass, which strict JSON forbids: "007" is accepted and later converts to 7.
bool Parser::parseNumber(Node *node)
{
    const int start = m_pos;
    // Consumes a run of digits and tells whether there was at least one, which is how "-", "1."
    // and "1e" are each refused with their own message.
    auto digits = [this] {
        const int first = m_pos;
        // QChar::isDigit also accepts the digits of other scripts; the limit of 128 leaves 0 to 9.
        while (!atEnd() && m_text.at(m_pos).isDigit() && m_text.at(m_pos).unicode() < 128)
            ++m_pos;
        return m_pos > first;
    };
    if (m_text.at(m_pos) == QLatin1Char('-'))
        ++m_pos;
    if (!digits())
        return fail(QStringLiteral("a number needs digits"));
    if (!atEnd() && m_text.at(m_pos) == QLatin1Char('.')) {
        ++m_pos;
        if (!digits())
            return fail(QStringLiteral("a number needs digits after the point"));
    }
    if (!atEnd() && (m_text.at(m_pos) == QLatin1Char('e') || m_text.at(m_pos) == QLatin1Char('E'))) {
        ++m_pos;
        if (!atEnd() && (m_text.at(m_pos) == QLatin1Char('+') || m_text.at(m_pos) == QLatin1Char('-')))
            ++m_pos;
        if (!digits())
            return fail(QStringLiteral("a number needs digits in its exponent"));
    }
    node->kind = Node::Number;
    node->text = m_text.mid(start, m_pos - start);
    return true;
}

bool Parser::parseHexUnit(ushort *unit)
{
    // midRef would silently return fewer than four characters at the end of the text, and a short
    // run such as "41" would then convert without complaint.
    if (m_pos + 4 > m_text.size())
        return fail(QStringLiteral("\\u needs four hex digits"));
    bool ok = false;
    *unit = m_text.midRef(m_pos, 4).toUShort(&ok, 16);
    if (!ok)
        return fail(QStringLiteral("\\u needs four hex digits"));
    m_pos += 4;
    return true;
}

// The position must be on the opening quote, which both callers have checked; on success it ends
// behind the closing one. Characters are appended, so the target has to start empty.
bool Parser::parseString(QString *text)
{
    ++m_pos; // the opening quote
    while (!atEnd()) {
        const QChar c = m_text.at(m_pos++);
        if (c == QLatin1Char('"'))
            return true;
        // Line breaks and tabs count too: inside a text they must be written as \n and \t.
        if (c.unicode() < 0x20)
            return fail(QStringLiteral("a control character inside a text"));
        if (c != QLatin1Char('\\')) {
            text->append(c);
            continue;
        }
        // The text ends right after a backslash; leaving the loop reports it as not closed.
        if (atEnd())
            break;
        // toLatin1 gives 0 for a character outside Latin-1. The search below leaves out the
        // array's final 0, so such a character ends as an unknown escape.
        const char escape = m_text.at(m_pos++).toLatin1();
        // Pairs: at an even index the letter after the backslash, behind it the character it
        // stands for. For \n the search stops at index 10 and found[1], index 11, is the line
        // feed. The test for an even index refuses a backslash followed by a real line feed, which
        // would be found at 11.
        static const char escapes[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
        const char *found = std::find(escapes, escapes + sizeof(escapes) - 1, escape);
        if (escape == 'u') {
            ushort unit = 0;
            if (!parseHexUnit(&unit))
                return false;
            text->append(QChar(unit));
        } else if (found != escapes + sizeof(escapes) - 1 && (found - escapes) % 2 == 0) {
            text->append(QLatin1Char(found[1]));
        } else {
            return fail(QStringLiteral("an unknown escape"));
        }
    }
    return fail(QStringLiteral("a text is not closed"));
}

// The position must be on '['. The empty array is handled before the loop because each pass of the
// loop demands a value; for the same reason "[1,]" is refused, as parse finds ']' where a value
// should start.
bool Parser::parseArray(Node *node, int depth)
{
    node->kind = Node::Array;
    ++m_pos;
    skipBlanks();
    if (!atEnd() && m_text.at(m_pos) == QLatin1Char(']')) {
        ++m_pos;
        return true;
    }
    for (;;) {
        Node item;
        if (!parse(&item, depth + 1))
            return false;
        node->items.append(item);
        skipBlanks();
        if (atEnd())
            return fail(QStringLiteral("an array is not closed"));
        const QChar c = m_text.at(m_pos++);
        if (c == QLatin1Char(']'))
            return true;
        if (c != QLatin1Char(','))
            return fail(QStringLiteral("',' or ']' expected"));
    }
}

// Works like parseArray, with a quoted key and a colon before each value. Repeated keys are not an
// error here; both members are kept, in the order written.
bool Parser::parseObject(Node *node, int depth)
{
    node->kind = Node::Object;
    ++m_pos;
    skipBlanks();
    if (!atEnd() && m_text.at(m_pos) == QLatin1Char('}')) {
        ++m_pos;
        return true;
    }
    for (;;) {
        skipBlanks();
        if (atEnd() || m_text.at(m_pos) != QLatin1Char('"'))
            return fail(QStringLiteral("a key in double quotes expected"));
        QString key;
        if (!parseString(&key))
            return false;
        skipBlanks();
        // The atEnd test has to come first: it keeps at() inside the text, and the increment then
        // consumes the colon.
        if (atEnd() || m_text.at(m_pos++) != QLatin1Char(':'))
            return fail(QStringLiteral("':' expected"));
        Node value;
        if (!parse(&value, depth + 1))
            return false;
        node->members.append(qMakePair(key, value));
        skipBlanks();
        if (atEnd())
            return fail(QStringLiteral("an object is not closed"));
        const QChar c = m_text.at(m_pos++);
        if (c == QLatin1Char('}'))
            return true;
        if (c != QLatin1Char(','))
            return fail(QStringLiteral("',' or '}' expected"));
    }
}

// ---- JSON to QVariant ----

QVariant plainNumber(const QString &text)
{
    // Without type tags the way a number is written picks its type: 7 becomes an int, 3000000000 a
    // qlonglong, and 7.0 or 7e0 a double.
    const bool integral =
        !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) && !text.contains(QLatin1Char('E'));
    bool ok = false;
    if (integral) {
        // toLongLong reports overflow through ok, so an integer beyond 64 bits, such as 1 followed
        // by 20 zeros, falls through to the double below and may lose digits.
        const qlonglong number = text.toLongLong(&ok);
        if (ok) {
            if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max())
                return QVariant(int(number));
            return QVariant(number);
        }
    }
    return QVariant(text.toDouble());
}

// Gives a tree its natural Qt types and cannot fail, since the parser has already checked the
// syntax. Arrays become QVariantList and objects QVariantMap, each element converted by this same
// function.
QVariant plainValue(const Node &node)
{
    switch (node.kind) {
    case Node::Null:
        // JSON null is the invalid QVariant, which write turns back into null.
        return QVariant();
    case Node::Bool:
        return QVariant(node.boolean);
    case Node::Number:
        return plainNumber(node.text);
    case Node::String:
        return QVariant(node.text);
    case Node::Array: {
        QVariantList list;
        for (const Node &item : node.items)
            list.append(plainValue(item));
        return list;
    }
    case Node::Object: {
        QVariantMap map;
        // insert replaces an earlier entry, so of two equal keys the last one counts. The map is
        // sorted by key, and the order in the text is lost.
        for (const auto &member : node.members)
            map.insert(member.first, plainValue(member.second));
        return map;
    }
    }
    return QVariant();
}

// The head that QVariant::save writes in front of a value of type, so that
// the loader reads the value as it reads one in a frame.
QByteArray variantHead(int type)
{
    QByteArray head;
    QDataStream stream(&head, QIODevice::WriteOnly);
    // A built-in type is known by its number. For int, which is type 2, the head is the bytes 00
    // 00 00 02 and the null flag 00. Types from User upwards get their numbers at run time, so
    // they are marked as User and identified by name.
    if (type < QMetaType::User)
        stream << quint32(type) << qint8(0);
    else
        stream << quint32(QMetaType::User) << qint8(0) << QByteArray(QMetaType::typeName(type));
    return head;
}

// Turns a tree in the typed form into a QVariant. read takes the tag off a value and hands the
// rest to readPayload, which picks the reader for that type and calls read again for the elements
// of lists and maps. One reader serves one value, because error keeps the first message it gets.
class TypedReader
{
public:
    bool read(const Node &node, QVariant *value);
    // Meaningful only after read has returned false. Its refused flag is set by readSaved alone
    // and tells bytes turned down by the loader from text this code could not understand.
    Error error;

private:
    bool fail(const QString &what)
    {
        if (error.message.isEmpty())
            error.message = what;
        return false;
    }
    bool readPayload(int type, const QString &typeName, const Node &payload, QVariant *value);
    bool readNumbers(const Node &payload, int count, QVector<double> *numbers);
    bool readGeometry(int type, const Node &payload, QVariant *value);
    bool readGui(int type, const Node &payload, QVariant *value);
    bool readColor(const Node &payload, QVariant *value);
    bool readText(int type, const QString &text, QVariant *value);
    bool readSaved(int type, const QString &hex, QVariant *value);
    // An empty text stands for the invalid date or time; anything else must read.
    bool failDate(const QString &text) { return fail(QStringLiteral("not an ISO 8601 date or time: %1").arg(text)); }
};

// For {"int": 1} the tag is "int" and the payload the number 1. Elements of a QVariantList,
// QVariantMap or QVariantHash come back here, so each needs its own tag or null: {"QVariantList":
// [{"int": 1}, null]}.
bool TypedReader::read(const Node &node, QVariant *value)
{
    if (node.kind == Node::Null) {
        *value = QVariant();
        return true;
    }
    if (node.kind != Node::Object || node.members.size() != 1)
        return fail(QStringLiteral("a typed value is null or {\"<Qt type>\": value}, as {\"int\": 1}"));
    const QString typeName = node.members.first().first;
    // Looks the name up among the types known to Qt at run time, so a custom type has to be
    // registered before it can be read by name.
    const int type = QMetaType::type(typeName.toLatin1().constData());
    if (type == QMetaType::UnknownType)
        return fail(QStringLiteral("unknown type \"%1\"").arg(typeName));
    return readPayload(type, typeName, node.members.first().second, value);
}

// Succeeds only with exactly count numbers, which lets the callers index the result without a
// check of their own.
bool TypedReader::readNumbers(const Node &payload, int count, QVector<double> *numbers)
{
    if (payload.kind != Node::Array || payload.items.size() != count)
        return fail(QStringLiteral("an array of %1 numbers expected").arg(count));
    for (const Node &item : payload.items) {
        if (item.kind != Node::Number)
            return fail(QStringLiteral("an array of %1 numbers expected").arg(count));
        numbers->append(item.text.toDouble());
    }
    return true;
}

// The first switch settles how many numbers to expect, the second what they mean. The same [1, 2,
// 30, 40] is x, y, width and height for a QRect, but the two end points for a QLine.
bool TypedReader::readGeometry(int type, const Node &payload, QVariant *value)
{
    QVector<double> n;
    switch (type) {
    case QMetaType::QPoint:
    case QMetaType::QPointF:
    case QMetaType::QSize:
    case QMetaType::QSizeF:
        if (!readNumbers(payload, 2, &n))
            return false;
        break;
    default:
        if (!readNumbers(payload, 4, &n))
            return false;
    }
    switch (type) {
    // The integer types round instead of cutting off, so 2.7 becomes 3. geometryPayload writes
    // their coordinates with a decimal point, so fractions have to be accepted here.
    case QMetaType::QPoint:
        *value = QPoint(qRound(n[0]), qRound(n[1]));
        break;
    case QMetaType::QPointF:
        *value = QPointF(n[0], n[1]);
        break;
    case QMetaType::QSize:
        *value = QSize(qRound(n[0]), qRound(n[1]));
        break;
    case QMetaType::QSizeF:
        *value = QSizeF(n[0], n[1]);
        break;
    case QMetaType::QRect:
        *value = QRect(qRound(n[0]), qRound(n[1]), qRound(n[2]), qRound(n[3]));
        break;
    case QMetaType::QRectF:
        *value = QRectF(n[0], n[1], n[2], n[3]);
        break;
    case QMetaType::QLine:
        *value = QLine(qRound(n[0]), qRound(n[1]), qRound(n[2]), qRound(n[3]));
        break;
    default:
        *value = QLineF(n[0], n[1], n[2], n[3]);
    }
    return true;
}

// Takes red, green, blue and alpha, the order guiPayload writes. Alpha may not be left out, as
// exactly four numbers are required.
bool TypedReader::readColor(const Node &payload, QVariant *value)
{
    QVector<double> n;
    if (!readNumbers(payload, 4, &n))
        return false;
    *value = QColor::fromRgbF(n[0], n[1], n[2], n[3]);
    return true;
}

bool TypedReader::readGui(int type, const Node &payload, QVariant *value)
{
    // Numbers needed per type, in the order of the index below: a QVector3D has index 1 and takes
    // 3, and the matrix, the remaining case, takes 16.
    const int sizes[] = {2, 3, 4, 4, 16};
    const int index = type == QMetaType::QVector2D ? 0
        : type == QMetaType::QVector3D             ? 1
        : type == QMetaType::QVector4D             ? 2
        : type == QMetaType::QQuaternion           ? 3
                                                   : 4;
    QVector<double> n;
    if (!readNumbers(payload, sizes[index], &n))
        return false;
    // These types store floats. The vector gets its full size first because transform writes into
    // existing elements and does not append.
    QVector<float> f(n.size());
    std::transform(n.cbegin(), n.cend(), f.begin(), [](double d) { return float(d); });
    switch (type) {
    case QMetaType::QVector2D:
        *value = QVector2D(f[0], f[1]);
        break;
    case QMetaType::QVector3D:
        *value = QVector3D(f[0], f[1], f[2]);
        break;
    case QMetaType::QVector4D:
        *value = QVector4D(f[0], f[1], f[2], f[3]);
        break;
    // The scalar part comes first, so [1, 0, 0, 0] is the quaternion that does not rotate.
    case QMetaType::QQuaternion:
        *value = QQuaternion(f[0], f[1], f[2], f[3]);
        break;
    default:
        *value = QMatrix4x4(f.constData());
    }
    return true;
}

// Handles a payload given as a JSON text. Where a check exists, value has already been assigned
// when it fails, so a false result leaves something there that must not be used.
bool TypedReader::readText(int type, const QString &text, QVariant *value)
{
    switch (type) {
    case QMetaType::QString:
        *value = text;
        return true;
    // fromHex skips characters that are not hex digits, so "0a ff" and "0aff" both give two bytes,
    // and stray characters raise no error.
    case QMetaType::QByteArray:
        *value = QByteArray::fromHex(text.toLatin1());
        return true;
    case QMetaType::QUrl:
        *value = QUrl(text);
        return true;
    // A text that is not a UUID gives the null QUuid rather than an error.
    case QMetaType::QUuid:
        *value = QUuid(text);
        return true;
    // The empty text stands for the invalid colour, as guiPayload writes it. Otherwise Qt's names
    // and # forms are taken; with eight digits the alpha comes first, so #80ff0000 is a half
    // transparent red.
    case QMetaType::QColor:
        *value = text.isEmpty() ? QColor() : QColor(text);
        return text.isEmpty() || value->value<QColor>().isValid() || fail(QStringLiteral("not a colour: %1").arg(text));
    case QMetaType::QDateTime: {
        const QDateTime dateTime = QDateTime::fromString(text, Qt::ISODateWithMs);
        *value = dateTime;
        return text.isEmpty() || dateTime.isValid() || failDate(text);
    }
    case QMetaType::QDate: {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        *value = date;
        return text.isEmpty() || date.isValid() || failDate(text);
    }
    case QMetaType::QTime: {
        const QTime time = QTime::fromString(text, Qt::ISODateWithMs);
        *value = time;
        return text.isEmpty() || time.isValid() || failDate(text);
    }
    default:
        // Types without a text form of their own take their serialized bytes in hex.
        return readSaved(type, text, value);
    }
}

// Any other type: the hex of its bytes as QDataStream writes the value.
// They are read as an element reads a value from a frame, by the library's
// loader with its limits, since Qt's own reader trusts the bytes: a count it
// is given can crash this program, and a zone id makes it open a file.
bool TypedReader::readSaved(int type, const QString &hex, QVariant *value)
{
    const QByteArray typeName(QMetaType::typeName(type));
    // The hex holds just the value, as savedHex writes it; the loader expects a type in front, so
    // the head is added here.
    const QByteArray body = variantHead(type) + QByteArray::fromHex(hex.toLatin1());
    // A named variable, so that the pointer handed to the loader stays valid until the function
    // returns.
    const QByteArray operation = "{\"" + typeName + "\": ...}:";
    QDataStream stream(body);
    MvQtVariantLoader loader(&stream, body, operation.constData());
    if (!loader.load(value)) {
        // Marks that the loader itself said no. The status check further down reports bytes that
        // could not be read, and leaves the flag unset.
        error.refused = true;
        return fail(QStringLiteral("an element refuses these bytes of a %1").arg(QString::fromLatin1(typeName)));
    }
    if (stream.status() != QDataStream::Ok)
        return fail(
            QStringLiteral("cannot read a %1 from the bytes %2").arg(QString::fromLatin1(typeName), shortened(hex)));
    return true;
}

// Types with a JSON shape of their own are settled in the switch. The rest, and those that break
// out of it, are then judged by the kind of the payload: number first, then the special words for
// floating point, then text. The order matters, since a text for a double would otherwise be read
// as hex by readSaved.
bool TypedReader::readPayload(int type, const QString &typeName, const Node &payload, QVariant *value)
{
    switch (type) {
    case QMetaType::Nullptr:
        *value = QVariant::fromValue(nullptr);
        return payload.kind == Node::Null || fail(QStringLiteral("std::nullptr_t takes null"));
    case QMetaType::Bool:
        *value = payload.boolean;
        return payload.kind == Node::Bool || fail(QStringLiteral("bool takes true or false"));
    case QMetaType::QString:
    case QMetaType::QByteArray:
        // null gives a valid QVariant holding a null string or byte array, not the invalid
        // QVariant that a bare null stands for. A text leaves the switch and goes to readText.
        if (payload.kind != Node::Null)
            break;
        *value = type == QMetaType::QString ? QVariant(QString()) : QVariant(QByteArray());
        return true;
    case QMetaType::QColor:
        // An array holds the channels; a text leaves the switch and is read as a name by readText.
        if (payload.kind != Node::Array)
            break;
        return readColor(payload, value);
    case QMetaType::QVariantList: {
        if (payload.kind != Node::Array)
            return fail(QStringLiteral("QVariantList takes an array"));
        QVariantList list;
        for (const Node &item : payload.items) {
            QVariant element;
            // One element that cannot be read fails the whole list, and value is not assigned.
            if (!read(item, &element))
                return false;
            list.append(element);
        }
        *value = list;
        return true;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        if (payload.kind != Node::Object)
            return fail(QStringLiteral("%1 takes an object").arg(typeName));
        // Both containers are filled and the tag decides which one is kept. Of two equal keys the
        // last one counts in either.
        QVariantMap map;
        QVariantHash hash;
        for (const auto &member : payload.members) {
            QVariant element;
            if (!read(member.second, &element))
                return false;
            map.insert(member.first, element);
            hash.insert(member.first, element);
        }
        *value = type == QMetaType::QVariantMap ? QVariant(map) : QVariant(hash);
        return true;
    }
    case QMetaType::QStringList: {
        QStringList list;
        // The elements are bare texts without tags, since their type is already fixed. A payload
        // that is not an array has no items, so the loop does nothing and the kind test at the end
        // refuses it.
        for (const Node &item : payload.items) {
            if (item.kind != Node::String)
                return fail(QStringLiteral("QStringList takes an array of texts"));
            list.append(item.text);
        }
        *value = list;
        return payload.kind == Node::Array || fail(QStringLiteral("QStringList takes an array of texts"));
    }
    case QMetaType::QPoint:
    case QMetaType::QPointF:
    case QMetaType::QSize:
    case QMetaType::QSizeF:
    case QMetaType::QRect:
    case QMetaType::QRectF:
    case QMetaType::QLine:
    case QMetaType::QLineF:
        return readGeometry(type, payload, value);
    case QMetaType::QVector2D:
    case QMetaType::QVector3D:
    case QMetaType::QVector4D:
    case QMetaType::QQuaternion:
    case QMetaType::QMatrix4x4:
        return readGui(type, payload, value);
    default:
        break;
    }
    if (payload.kind == Node::Number) {
        // Converting from the text avoids a detour through double: 18446744073709551615 reaches a
        // qulonglong with all its digits. A fraction such as 1.5 does not convert to an int and is
        // reported.
        QVariant number(payload.text);
        if (!number.convert(type))
            return fail(QStringLiteral("%1 does not take the number %2").arg(typeName, payload.text));
        *value = number;
        return true;
    }
    if (payload.kind == Node::String && (type == QMetaType::Double || type == QMetaType::Float)) {
        // JSON has no words for these; the writer uses the same three.
        static const QHash<QString, double> words = {
            {QStringLiteral("nan"), qQNaN()}, {QStringLiteral("inf"), qInf()}, {QStringLiteral("-inf"), -qInf()}};
        // The words must match exactly; "NaN" or "Infinity" is refused.
        if (!words.contains(payload.text))
            return fail(QStringLiteral("%1 takes a number, \"nan\", \"inf\" or \"-inf\"").arg(typeName));
        *value = words.value(payload.text);
        // The table holds doubles, so for a float the value still has to be converted to the type
        // of the tag.
        return value->convert(type);
    }
    if (payload.kind == Node::String)
        return readText(type, payload.text, value);
    // Reached for instance by {"int": true} or {"int": null}.
    return fail(QStringLiteral("%1 does not take this JSON value").arg(typeName));
}

// ---- QVariant to JSON ----

QByteArray number(double value)
{
    // These words are quoted because JSON numbers have no such values; readPayload turns them back
    // for double and float.
    if (std::isnan(value))
        return QByteArrayLiteral("\"nan\"");
    if (std::isinf(value))
        return value > 0 ? QByteArrayLiteral("\"inf\"") : QByteArrayLiteral("\"-inf\"");
    // Asks for the fewest digits that read back as the same double, so 0.1 stays 0.1. With the
    // steps below, 3 becomes 3.0 and 1000000 becomes 1000000.0, while 1e20 keeps its exponent.
    QByteArray text = QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
    // Exponents only where they save reading a long row of zeros.
    if (text.contains('e') && std::abs(value) >= 1e-5 && std::abs(value) < 1e16)
        text = QByteArray::number(value, 'f', QLocale::FloatingPointShortest);
    // A double always shows a point or an exponent, so it never reads back as an int.
    if (!text.contains('.') && !text.contains('e'))
        text += ".0";
    return text;
}

// Takes arrays of float or double. A float is widened first, so 0.1f shows as 0.10000000149011612;
// the extra digits are the float's exact neighbourhood in double, and readGui narrows them to the
// same float again.
template<typename Numbers>
QByteArray numbers(const Numbers &values)
{
    QByteArray text = "[";
    for (int i = 0; i < int(values.size()); ++i)
        text += (i ? ", " : "") + number(double(values[size_t(i)]));
    return text + ']';
}

// Writes the value's bytes without the type in front, the form readSaved expects. A type that
// cannot be streamed makes save return false and shows as null.
QByteArray savedHex(const QVariant &value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    if (!QMetaType::save(stream, value.userType(), value.constData()))
        return QByteArrayLiteral("null");
    return '"' + bytes.toHex() + '"';
}

QByteArray payload(const QVariant &value, Form form);

// Each element goes through write, so the form decides about its tag: [1, "a"] when plain,
// [{"int": 1}, {"QString": "a"}] when typed.
QByteArray list(const QVariantList &values, Form form)
{
    QByteArray text = "[";
    for (int i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + write(values.at(i), form);
    return text + ']';
}

// Serves QVariantMap and QVariantHash. A hash has no dependable order, so the keys are sorted to
// give the same text for the same content.
template<typename Map>
QByteArray object(const Map &map, Form form)
{
    QStringList keys = map.keys();
    std::sort(keys.begin(), keys.end());
    QByteArray text = "{";
    for (int i = 0; i < keys.size(); ++i)
        text += (i ? ", " : "") + writeString(keys.at(i)) + ": " + write(map.value(keys.at(i)), form);
    return text + '}';
}

// The last stop of payload: besides the types listed here, whatever payload does not name itself
// arrives here and ends in savedHex.
QByteArray guiPayload(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QColor: {
        // The name where it is exact; otherwise red, green, blue and alpha from 0 to 1.
        const QColor color = value.value<QColor>().toRgb();
        const QRgba64 rgba = color.rgba64();
        if (!color.isValid() || rgba == QRgba64::fromRgba64(rgba.toArgb32()))
            return writeString(color.isValid() ? color.name(QColor::HexArgb) : QString());
        return numbers(std::array<double, 4> {color.redF(), color.greenF(), color.blueF(), color.alphaF()});
    }
    case QMetaType::QVector2D: {
        const QVector2D v = value.value<QVector2D>();
        return numbers(std::array<float, 2> {v.x(), v.y()});
    }
    case QMetaType::QVector3D: {
        const QVector3D v = value.value<QVector3D>();
        return numbers(std::array<float, 3> {v.x(), v.y(), v.z()});
    }
    case QMetaType::QVector4D: {
        const QVector4D v = value.value<QVector4D>();
        return numbers(std::array<float, 4> {v.x(), v.y(), v.z(), v.w()});
    }
    case QMetaType::QQuaternion: {
        const QQuaternion q = value.value<QQuaternion>();
        // Scalar first, to match the constructor that readGui calls.
        return numbers(std::array<float, 4> {q.scalar(), q.x(), q.y(), q.z()});
    }
    case QMetaType::QMatrix4x4: {
        // Row by row, as QMatrix4x4's constructor from 16 values takes them.
        const QMatrix4x4 m = value.value<QMatrix4x4>();
        std::array<float, 16> cells {};
        // The cells are fetched by row and column because constData of a QMatrix4x4 is stored by
        // column; copying it as it lies would write the transposed matrix.
        for (size_t row = 0; row < 4; ++row) {
            for (size_t column = 0; column < 4; ++column)
                cells[row * 4 + column] = m(int(row), int(column));
        }
        return numbers(cells);
    }
    default:
        return savedHex(value);
    }
}

// Integer and floating types share a branch by widening, so QPoint(3, 4) shows as [3.0, 4.0]. The
// tag written around it tells which type to build, and readGeometry rounds back to integers.
QByteArray geometryPayload(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QPoint:
    case QMetaType::QPointF: {
        const QPointF p = value.toPointF();
        return numbers(std::array<double, 2> {p.x(), p.y()});
    }
    case QMetaType::QSize:
    case QMetaType::QSizeF: {
        const QSizeF s = value.toSizeF();
        return numbers(std::array<double, 2> {s.width(), s.height()});
    }
    case QMetaType::QRect:
    case QMetaType::QRectF: {
        const QRectF r = value.toRectF();
        return numbers(std::array<double, 4> {r.x(), r.y(), r.width(), r.height()});
    }
    default: {
        const QLineF l = value.toLineF();
        return numbers(std::array<double, 4> {l.x1(), l.y1(), l.x2(), l.y2()});
    }
    }
}

// Writes what stands behind the type tag, or the bare value where the plain form omits the tag.
// The form is passed on to the elements of lists, maps and hashes and decides how a null string or
// byte array is shown.
QByteArray payload(const QVariant &value, Form form)
{
    switch (value.userType()) {
    case QMetaType::Nullptr:
        return QByteArrayLiteral("null");
    case QMetaType::Bool:
        return value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    // The character types count as numbers here, so a char holding 'A' shows as 65.
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
        return QByteArray::number(value.toLongLong());
    // Kept apart from the signed types because a large qulonglong does not fit a qlonglong:
    // 18446744073709551615 would show as -1.
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return QByteArray::number(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return number(value.toDouble());
    case QMetaType::QString:
        // Null and empty differ on the wire; the typed form keeps them apart.
        if (form == Typed && value.toString().isNull())
            return QByteArrayLiteral("null");
        return writeString(value.toString());
    case QMetaType::QByteArray:
        if (form == Typed && value.toByteArray().isNull())
            return QByteArrayLiteral("null");
        // Looks like any other JSON text, which is why plainType leaves QByteArray out and the tag
        // stays even in the plain form.
        return '"' + value.toByteArray().toHex() + '"';
    case QMetaType::QStringList: {
        QVariantList texts;
        const QStringList strings = value.toStringList();
        for (const QString &text : strings)
            texts.append(text);
        // Plain whatever the form, because the QStringList reader accepts bare texts and no tagged
        // ones.
        return list(texts, Plain);
    }
    case QMetaType::QVariantList:
        return list(value.toList(), form);
    case QMetaType::QVariantMap:
        return object(value.toMap(), form);
    case QMetaType::QVariantHash:
        return object(value.toHash(), form);
    case QMetaType::QDateTime:
        // ISODate alone would drop the milliseconds.
        return writeString(value.toDateTime().toString(Qt::ISODateWithMs));
    case QMetaType::QDate:
        return writeString(value.toDate().toString(Qt::ISODate));
    case QMetaType::QTime:
        return writeString(value.toTime().toString(Qt::ISODateWithMs));
    case QMetaType::QUrl:
        return writeString(value.toUrl().toString(QUrl::FullyEncoded));
    case QMetaType::QUuid:
        return writeString(value.toUuid().toString());
    case QMetaType::QPoint:
    case QMetaType::QPointF:
    case QMetaType::QSize:
    case QMetaType::QSizeF:
    case QMetaType::QRect:
    case QMetaType::QRectF:
    case QMetaType::QLine:
    case QMetaType::QLineF:
        return geometryPayload(value);
    default:
        return guiPayload(value);
    }
}

// The types that the plain form shows without a tag: JSON tells them apart.
bool plainType(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Nullptr:
    case QMetaType::Bool:
    // Of the integer types only int goes without a tag, since plainNumber reads a small bare
    // number as an int. A uint 5 is written {"uint": 5} to keep its type visible.
    case QMetaType::Int:
    case QMetaType::QString:
    case QMetaType::QVariantList:
    case QMetaType::QVariantMap:
        return true;
    case QMetaType::Double:
        // An infinity or NaN is written as a quoted word and would pass for a string without its
        // tag: {"double": "nan"}.
        return std::isfinite(value.toDouble());
    default:
        return false;
    }
}

} // namespace

// Keeps messages readable when the input is long. The three dots come on top of the 200
// characters.
QString shortened(const QString &text)
{
    constexpr int QuotedLength = 200;
    return text.size() <= QuotedLength ? text : text.left(QuotedLength) + QStringLiteral("...");
}

// Returns the text as UTF-8 with its quotes. Control characters below 0x20 are escaped, so a line
// feed in the text cannot break the output into two lines.
QByteArray writeString(const QString &text)
{
    QByteArray out = "\"";
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
        } else if (u == '\n') {
            out += "\\n";
        } else if (u == '\t') {
            out += "\\t";
        } else if (u == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f || (u >= 0xd800 && u < 0xe000)) {
            // Lone surrogates cannot be UTF-8; escaped, they survive as they came.
            out += "\\u" + QByteArray::number(u, 16).rightJustified(4, '0');
        } else {
            out += QString(c).toUtf8();
        }
    }
    return out + '"';
}

// The typed form wraps each valid value in an object whose single key is its type, and the plain
// form does so where plainType says no. Lists and maps come back here for their elements, so an
// int list can be bare while a uint inside it carries a tag.
QByteArray write(const QVariant &value, Form form)
{
    // The invalid QVariant has no type to name, so it is a bare null in both forms.
    if (!value.isValid())
        return QByteArrayLiteral("null");
    if (form == Plain && plainType(value))
        return payload(value, form);
    const char *typeName = QMetaType::typeName(value.userType());
    return "{" + writeString(QString::fromLatin1(typeName ? typeName : "?")) + ": " + payload(value, form) + "}";
}

// The text must hold exactly one value, with blanks allowed around it. After false, error holds
// the message, and value must not be used, as the typed reader may already have written to it.
bool readValue(const QString &text, Form form, QVariant *value, Error *error)
{
    Parser parser(text);
    Node node;
    if (!parser.parse(&node)) {
        error->message = parser.error();
        return false;
    }
    parser.skipBlanks();
    if (!parser.atEnd()) {
        // Parsing succeeded, so no message is stored yet and fail adds the position: "1 2" is
        // reported at character 3.
        parser.fail(QStringLiteral("text after the value"));
        error->message = parser.error();
        return false;
    }
    // The plain form accepts whatever parses, so no error can follow here.
    if (form == Plain) {
        *value = plainValue(node);
        return true;
    }
    TypedReader reader;
    if (!reader.read(node, value)) {
        *error = reader.error;
        return false;
    }
    return true;
}

namespace {

// Appends to values, so on failure those read before the bad one are still in the list. A new
// reader for each node starts with an empty error.
bool toValues(const QList<Node> &nodes, Form form, QVariantList *values, Error *error)
{
    for (const Node &node : nodes) {
        if (form == Plain) {
            values->append(plainValue(node));
            continue;
        }
        TypedReader reader;
        QVariant value;
        if (!reader.read(node, &value)) {
            *error = reader.error;
            return false;
        }
        values->append(value);
    }
    return true;
}

// Reads {"name": "resize", "values": [1, 2]}. The members may come in either order, and without
// "values" the message has none. The values are converted last, so name may already be set when
// they fail.
bool readLongForm(const QString &line, Form form, QString *name, QVariantList *values, Error *error)
{
    Parser parser(line);
    Node node;
    if (!parser.parse(&node)) {
        error->message = parser.error();
        return false;
    }
    parser.skipBlanks();
    if (!parser.atEnd()) {
        parser.fail(QStringLiteral("text after the message"));
        error->message = parser.error();
        return false;
    }
    // Points into node, which lives until the function returns. It stays null when there is no
    // "values" member.
    const Node *values_ = nullptr;
    bool hasName = false;
    for (const auto &member : qAsConst(node.members)) {
        if (member.first == QLatin1String("name") && member.second.kind == Node::String) {
            *name = member.second.text;
            hasName = true;
        } else if (member.first == QLatin1String("values") && member.second.kind == Node::Array) {
            values_ = &member.second;
        } else {
            // Also reached when a known key has the wrong kind of value, such as a number for
            // "name".
            error->message =
                QStringLiteral("a message is {\"name\": \"<text>\", \"values\": [...]}; \"%1\" is not part of it")
                    .arg(member.first);
            return false;
        }
    }
    if (!hasName) {
        error->message = QStringLiteral("a message needs \"name\": \"<text>\"");
        return false;
    }
    return !values_ || toValues(values_->items, form, values, error);
}

} // namespace

// Two notations: a line starting with '{' is the long form, and otherwise the first word is the
// name and the values follow, separated by blanks. In the plain form, resize 10 "a b" has the name
// resize and two values. An empty line succeeds with an empty name and no values.
bool readMessage(const QString &line, Form form, QString *name, QVariantList *values, Error *error)
{
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(QLatin1Char('{')))
        return readLongForm(trimmed, form, name, values, error);

    const int blank = trimmed.indexOf(QRegularExpression(QStringLiteral("\\s")));
    *name = blank < 0 ? trimmed : trimmed.left(blank);
    // Begins with the blank behind the name, and character positions in the messages count from
    // there. It is a variable of its own because the parser only refers to it.
    const QString rest = blank < 0 ? QString() : trimmed.mid(blank);
    Parser parser(rest);
    QList<Node> nodes;
    // Parses the whole line before converting anything, so a syntax error leaves values untouched.
    // Commas between values are not accepted, as parse expects the start of a value there.
    for (parser.skipBlanks(); !parser.atEnd(); parser.skipBlanks()) {
        Node node;
        if (!parser.parse(&node)) {
            // Values are counted from 1, so a failure after two good ones is reported as value 3.
            error->message = QStringLiteral("value %1: %2").arg(nodes.size() + 1).arg(parser.error());
            return false;
        }
        nodes.append(node);
    }
    return toValues(nodes, form, values, error);
}

} // namespace PeerJson
