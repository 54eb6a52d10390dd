// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtdatastreamsignalserializer.h"

#include "logging/mvqtlogging.h"
#include "serialization/mvqtvariantloader.h"

#include <QtCore/QDataStream>
#include <QtCore/QDebug>
#include <QtCore/QtEndian>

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

QByteArray MvQtDataStreamSignalSerializer::serialize(const QString &name, const QVariant &a0, const QVariant &a1,
                                                     const QVariant &a2, const QVariant &a3, const QVariant &a4,
                                                     const QVariant &a5, const QVariant &a6, const QVariant &a7) const
{
    const QVariant *arguments[MaximumArguments] = {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7};
    int count = 0;
    while (count < MaximumArguments && arguments[count]->isValid())
        ++count;

    // The body is written behind a placeholder for the prefix, which is filled
    // in afterwards, so the frame is built in one array without a copy.
    QByteArray frame;
    QDataStream stream(&frame, QIODevice::WriteOnly);
    setUpStream(&stream);
    stream.writeRawData("\0\0\0\0", LengthPrefixSize);
    stream << name.toUtf8();
    stream << qint8(count);
    for (int i = 0; i < count; ++i)
        stream << *arguments[i];

    qToLittleEndian<qint32>(frame.size() - LengthPrefixSize, frame.data());
    return frame;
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
    QList<QVariant> arguments;
    frame.kind = decodeFrameAt(buffer, offset, "MvQtDataStreamSignalSerializer::decodeAt:", &frame.name, &arguments);
    if (frame.kind != MvQtDecodedFrame::Message)
        return frame;
    frame.valueCount = arguments.size();
    const int kept = qMin(arguments.size(), MaximumArguments);
    for (int i = 0; i < kept; ++i)
        frame.values[size_t(i)] = std::move(arguments[i]);
    return frame;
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
