// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtdatastreamsignalserializer.h"

#include "logging/mvqtlogging.h"
#include "serialization/mvqtvaluecodec.h"
#include "serialization/mvqtvariantloader.h"

#include <QtCore/QDataStream>
#include <QtCore/QDebug>
#include <QtCore/QtEndian>

#include <cstring>
#include <limits>

namespace {

MvQtMessage invalidMessage()
{
    return MvQtMessage(QString(), QList<QVariant>() << QVariant());
}

qint32 lengthAt(const QByteArray &buffer, int offset)
{
    return qFromLittleEndian<qint32>(buffer.constData() + offset);
}

// Complete in the sense of check(): any non-negative length whose body is there.
bool holdsCompleteFrame(const QByteArray &buffer, int offset)
{
    if (offset < 0 || buffer.size() - offset < MvQtAbstractSignalSerializer::LengthPrefixSize)
        return false;
    const qint32 length = lengthAt(buffer, offset);
    return length >= 0 && length <= buffer.size() - offset - MvQtAbstractSignalSerializer::LengthPrefixSize;
}

// From Qt_5_0 on the values go through MvQtVariantLoader, which refuses what
// would make QDataStream abort or overflow the stack; older streams keep
// QDataStream's reader, as the loader knows only the newer format.
bool readArguments(QDataStream *stream, const QByteArray &body, int count, const char *operation,
                   QList<QVariant> *arguments)
{
    if (stream->version() < QDataStream::Qt_5_0) {
        for (int i = 0; i < count; ++i) {
            QVariant argument;
            *stream >> argument;
            arguments->append(argument);
        }
        return true;
    }
    MvQtVariantLoader loader(stream, body, operation);
    for (int i = 0; i < count; ++i) {
        QVariant argument;
        if (!loader.load(&argument))
            return false;
        arguments->append(argument);
    }
    return true;
}

} // namespace

MvQtDataStreamSignalSerializer::MvQtDataStreamSignalSerializer() = default;

MvQtDataStreamSignalSerializer::~MvQtDataStreamSignalSerializer() = default;

MvQtDataStreamSignalSerializer::InPlaceCounts MvQtDataStreamSignalSerializer::inPlaceCounts() const
{
    return m_inPlace;
}

// Common values take the same bytes in every stream version from Qt_5_0 up to
// the library's own. Older versions differ (no null flag before Qt_4_2), and a
// newer one is the stream's to interpret.
bool MvQtDataStreamSignalSerializer::versionAllowsInPlace() const
{
    return version == 0 || (version >= QDataStream::Qt_5_0 && version <= QDataStream::Qt_DefaultCompiledVersion);
}

namespace {

// Eight values that are not side by side.
struct ScatteredValues
{
    const QVariant *const *values;
    const QVariant &operator[](int i) const { return *values[i]; }
};

} // namespace

QByteArray MvQtDataStreamSignalSerializer::serialize(const QString &name, const QVariant &a0, const QVariant &a1,
                                                     const QVariant &a2, const QVariant &a3, const QVariant &a4,
                                                     const QVariant &a5, const QVariant &a6, const QVariant &a7) const
{
    const QVariant *arguments[MaximumArguments] = {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7};
    return encodeFrame(name.toUtf8(), ScatteredValues {arguments});
}

QByteArray MvQtDataStreamSignalSerializer::serialize(const QByteArray &utf8Name, const QVariant *values) const
{
    return encodeFrame(utf8Name, values);
}

template<typename Arguments>
QByteArray MvQtDataStreamSignalSerializer::encodeFrame(const QByteArray &utf8Name, const Arguments &arguments) const
{
    int count = 0;
    while (count < MaximumArguments && arguments[count].isValid())
        ++count;
    QByteArray frame;
    if (versionAllowsInPlace() && encodeCommonFrame(utf8Name, arguments, count, &frame)) {
        ++m_inPlace.written;
        return frame;
    }

    // The body is written behind a placeholder for the prefix, which is filled
    // in afterwards, so the frame is built in one array without a copy.
    QDataStream stream(&frame, QIODevice::WriteOnly);
    setUpStream(&stream);
    stream.writeRawData("\0\0\0\0", LengthPrefixSize);
    stream << utf8Name;
    stream << qint8(count);
    for (int i = 0; i < count; ++i)
        stream << arguments[i];

    qToLittleEndian<qint32>(frame.size() - LengthPrefixSize, frame.data());
    return frame;
}

// Frames of common values are sized first and written in one pass, into an
// array that is kept for the next frame: once the caller has written a frame
// to its sockets and let it go, the next one reuses the storage.
template<typename Arguments>
bool MvQtDataStreamSignalSerializer::encodeCommonFrame(const QByteArray &utf8Name, const Arguments &arguments,
                                                       int count, QByteArray *frame) const
{
    qint64 size = LengthPrefixSize + MvQtValueCodec::encodedSize(utf8Name) + 1;
    int valueSizes[MaximumArguments];
    for (int i = 0; i < count; ++i) {
        valueSizes[i] = MvQtValueCodec::encodedSize(arguments[i]);
        if (valueSizes[i] < 0)
            return false;
        size += valueSizes[i];
    }
    if (size > std::numeric_limits<int>::max() / 2)
        return false;

    QByteArray &storage = storageFor(int(size), frame);
    storage.resize(int(size));
    char *out = storage.data();
    qToLittleEndian<qint32>(qint32(size - LengthPrefixSize), out);
    out = MvQtValueCodec::encode(utf8Name, out + LengthPrefixSize);
    *out++ = char(count);
    for (int i = 0; i < count; ++i)
        out = MvQtValueCodec::encode(arguments[i], out);
    Q_ASSERT(out == storage.constData() + size);
    if (&storage != frame)
        *frame = storage;
    return true;
}

// Small frames share one array. A large frame gets one of its own that is
// kept too, while no socket or caller still holds the last one: allocating
// it afresh each time costs page faults per megabyte, as the allocator hands
// such blocks back to the kernel. Beyond KeptFrameCapacity a frame would pin
// its memory for good, and is made anew.
QByteArray &MvQtDataStreamSignalSerializer::storageFor(int size, QByteArray *fresh) const
{
    if (size <= ReusedFrameCapacity) {
        if (m_reusedFrame.capacity() < ReusedFrameCapacity)
            m_reusedFrame.reserve(ReusedFrameCapacity);
        return m_reusedFrame;
    }
    if (size > KeptFrameCapacity || !(m_keptFrame.isNull() || m_keptFrame.isDetached()))
        return *fresh;
    if (m_keptFrame.capacity() < size)
        m_keptFrame.reserve(size);
    return m_keptFrame;
}

MvQtMessage MvQtDataStreamSignalSerializer::deserialize(QByteArray &buffer) const
{
    int offset = 0;
    MvQtMessage message = decodeFrameAt(buffer, &offset, "MvQtDataStreamSignalSerializer::deserialize:");
    buffer.remove(0, offset);
    return message;
}

bool MvQtDataStreamSignalSerializer::check(const QByteArray &buffer) const
{
    return holdsCompleteFrame(buffer, 0);
}

MvQtAbstractSignalSerializer::FrameStatus MvQtDataStreamSignalSerializer::frameStatus(const QByteArray &buffer,
                                                                                      int offset) const
{
    if (offset < 0 || buffer.size() - offset < LengthPrefixSize)
        return IncompleteFrame;
    const qint32 length = lengthAt(buffer, offset);
    if (length < 0 || length > MaximumFrameSize)
        return OversizedFrame;
    return length <= buffer.size() - offset - LengthPrefixSize ? CompleteFrame : IncompleteFrame;
}

MvQtMessage MvQtDataStreamSignalSerializer::deserializeAt(const QByteArray &buffer, int *offset) const
{
    return decodeFrameAt(buffer, offset, "MvQtDataStreamSignalSerializer::deserializeAt:");
}

MvQtDecodedFrame MvQtDataStreamSignalSerializer::decodeAt(const QByteArray &buffer, int *offset) const
{
    MvQtDecodedFrame frame;
    decodeInto(buffer, offset, &frame);
    return frame;
}

void MvQtDataStreamSignalSerializer::decodeInto(const QByteArray &buffer, int *offset, MvQtDecodedFrame *frame) const
{
    frame->kind = MvQtDecodedFrame::Nothing;
    frame->valueCount = 0;
    if (versionAllowsInPlace() && holdsCompleteFrame(buffer, *offset)) {
        const int length = lengthAt(buffer, *offset);
        if (decodeCommonBody(buffer.constData() + *offset + LengthPrefixSize, length, frame)) {
            *offset += LengthPrefixSize + length;
            ++m_inPlace.read;
            return;
        }
        // What the in-place reader left behind does not count.
        for (QVariant &value : frame->values)
            value.clear();
        frame->kind = MvQtDecodedFrame::Nothing;
        frame->valueCount = 0;
    }

    QList<QVariant> arguments;
    frame->name.clear();
    frame->kind = decodeFrameAt(buffer, offset, "MvQtDataStreamSignalSerializer::decodeAt:", &frame->name, &arguments);
    if (frame->kind != MvQtDecodedFrame::Message)
        return;
    frame->valueCount = arguments.size();
    const int kept = qMin(arguments.size(), MaximumArguments);
    for (int i = 0; i < kept; ++i)
        frame->values[size_t(i)] = std::move(arguments[i]);
}

// The general reader, as a receiver would meet the frame: the in-place
// reader takes only what the general one takes as well.
bool MvQtDataStreamSignalSerializer::isAccepted(const QByteArray &frame, const char *operation) const
{
    if (!holdsCompleteFrame(frame, 0) || LengthPrefixSize + lengthAt(frame, 0) != frame.size())
        return false;
    QString name;
    QList<QVariant> arguments;
    return decodeBody(frame.constData() + LengthPrefixSize, frame.size() - LengthPrefixSize, operation, &name,
                      &arguments) == MvQtDecodedFrame::Message;
}

// A body of only common values, read in place. False as soon as anything
// else shows up (another type, a null flag, a short or odd length): the
// general reader then reads the whole body again and has the last word.
bool MvQtDataStreamSignalSerializer::decodeCommonBody(const char *body, int length, MvQtDecodedFrame *frame) const
{
    if (length == 0) {
        frame->kind = MvQtDecodedFrame::Nothing;
        return true;
    }
    int at = 0;
    const char *nameData = nullptr;
    int nameSize = 0;
    bool nameIsNull = false;
    if (!MvQtValueCodec::decodeBytes(body, length, &at, &nameData, &nameSize, &nameIsNull) || at >= length)
        return false;
    const int count = quint8(body[at++]);
    MvQtValueCodec::Budget budget {quint32(MaximumValues), quint32(MaximumMapEntries)};
    const int kept = qMin(count, int(MaximumArguments));
    for (int i = 0; i < kept; ++i) {
        if (!MvQtValueCodec::decode(body, length, &at, &frame->values[size_t(i)], &budget))
            return false;
    }
    // Values beyond the eighth are read, counted and let go.
    for (int i = kept; i < count; ++i) {
        QVariant scratch;
        if (!MvQtValueCodec::decode(body, length, &at, &scratch, &budget))
            return false;
    }
    frame->name = nameOf(nameData, nameSize);
    if (!frame->name.isEmpty()) {
        frame->kind = MvQtDecodedFrame::Message;
        frame->valueCount = count;
        return true;
    }
    frame->kind = count == 0 ? MvQtDecodedFrame::Nothing : MvQtDecodedFrame::InvalidData;
    for (QVariant &value : frame->values)
        value.clear();
    return true;
}

// Peers send few distinct names, so the last ones decoded are kept: a name
// seen again costs a compare instead of a conversion and an allocation.
QString MvQtDataStreamSignalSerializer::nameOf(const char *utf8, int size) const
{
    // A null or empty name, read as the general reader reads it.
    if (size <= 0)
        return QString::fromUtf8("", 0);
    for (const DecodedName &known : m_decodedNames) {
        if (known.utf8.size() == size && memcmp(known.utf8.constData(), utf8, size_t(size)) == 0)
            return known.name;
    }
    // The name ends at its first zero byte, as QString's constructor from a QByteArray has it.
    QString name = QString::fromUtf8(utf8, int(qstrnlen(utf8, uint(size))));
    if (size <= MaximumRememberedNameSize) {
        DecodedName &slot = m_decodedNames[m_nextDecodedName];
        m_nextDecodedName = (m_nextDecodedName + 1) % RememberedNames;
        slot.utf8 = QByteArray(utf8, size);
        slot.name = name;
    }
    return name;
}

void MvQtDataStreamSignalSerializer::setUpStream(QDataStream *stream) const
{
    if (version != 0)
        stream->setVersion(version);
}

// Reading a frame that is not all there would read past the buffer, so such a
// call consumes nothing and gives the invalid message, which makes the caller
// drop the peer.
MvQtMessage MvQtDataStreamSignalSerializer::decodeFrameAt(const QByteArray &buffer, int *offset,
                                                          const char *operation) const
{
    MvQtMessage message;
    decodeFrameAt(buffer, offset, operation, &message.first, &message.second);
    return message;
}

MvQtDecodedFrame::Kind MvQtDataStreamSignalSerializer::decodeFrameAt(const QByteArray &buffer, int *offset,
                                                                     const char *operation, QString *name,
                                                                     QList<QVariant> *arguments) const
{
    if (!holdsCompleteFrame(buffer, *offset)) {
        qCWarning(lcMorvaneSerialization) << operation << "no complete frame at offset" << *offset;
        *arguments = invalidMessage().second;
        return MvQtDecodedFrame::InvalidData;
    }
    const int length = lengthAt(buffer, *offset);
    const char *body = buffer.constData() + *offset + LengthPrefixSize;
    *offset += LengthPrefixSize + length;
    const MvQtDecodedFrame::Kind kind = decodeBody(body, length, operation, name, arguments);
    if (kind == MvQtDecodedFrame::InvalidData && name->isEmpty() && arguments->isEmpty())
        *arguments = invalidMessage().second;
    return kind;
}

// Gives the kind of the frame outright; name and arguments keep the shape
// that deserialize() has always given for each kind.
MvQtDecodedFrame::Kind MvQtDataStreamSignalSerializer::decodeBody(const char *body, int length, const char *operation,
                                                                  QString *name, QList<QVariant> *arguments) const
{
    if (length == 0)
        return MvQtDecodedFrame::Nothing;

    // The body is read in place; decoded values own their data.
    const QByteArray bytes = QByteArray::fromRawData(body, length);
    QDataStream stream(bytes);
    setUpStream(&stream);

    QByteArray utf8Name;
    quint8 count = 0;
    stream >> utf8Name >> count;
    if (stream.status() == QDataStream::ReadPastEnd)
        return MvQtDecodedFrame::InvalidData;

    // A short body is not reported: the values are kept as QDataStream leaves
    // them. A value that cannot be read safely makes the frame invalid data.
    arguments->reserve(count);
    if (!readArguments(&stream, bytes, count, operation, arguments)) {
        arguments->clear();
        return MvQtDecodedFrame::InvalidData;
    }
    // The name ends at its first zero byte, as QString's constructor from a QByteArray has it.
    *name = QString::fromUtf8(utf8Name.constData(), int(qstrnlen(utf8Name.constData(), uint(utf8Name.size()))));
    if (!name->isEmpty())
        return MvQtDecodedFrame::Message;
    return arguments->isEmpty() ? MvQtDecodedFrame::Nothing : MvQtDecodedFrame::InvalidData;
}
