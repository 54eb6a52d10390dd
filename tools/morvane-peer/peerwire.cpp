// SPDX-License-Identifier: BSD-3-Clause
#include "peerwire.h"

#include "service/mvqtcallprotocol.h"
#include "service/mvqtmodelprotocol.h"

#include <QtCore/QtEndian>

#include <cstdio>

// Cuts a connection's bytes into frames, prints frames as JSON lines and builds frames from
// messages. A caller hands new bytes to append() and then calls next() until it returns false;
// frames share one buffer, and an offset marks how far it has been consumed. After an oversized or
// invalid frame the reader is broken for good: append() ignores further bytes and next() returns
// false. frameLine() and encodeMessage() keep no state and do not need the reader.
void PeerFrameReader::append(const QByteArray &bytes)
{
    if (m_broken)
        return;
    // Consumed bytes go once a read's frames are out, not per frame.
    if (m_offset > 0) {
        m_bytes.remove(0, m_offset);
        m_offset = 0;
    }
    m_bytes += bytes;
}

bool PeerFrameReader::next(PeerFrame *frame)
{
    if (m_broken)
        return false;
    // Decoding moves m_offset past the frame, so its start is kept here to cut out the raw bytes
    // afterwards.
    const int start = m_offset;
    switch (m_serializer.frameStatus(m_bytes, m_offset)) {
    case MvQtAbstractSignalSerializer::IncompleteFrame:
        // Buffer and offset stay as they are, so the same frame is tried again once more bytes are
        // appended.
        return false;
    case MvQtAbstractSignalSerializer::OversizedFrame:
        *frame = PeerFrame();
        frame->invalid = true;
        // The length prefix stands for the whole frame here; the announced bytes are not waited
        // for.
        frame->bytes = m_bytes.mid(start, MvQtAbstractSignalSerializer::LengthPrefixSize);
        printNote(QStringLiteral("a frame announces %1 bytes, over the limit of %2")
                      .arg(qFromLittleEndian<qint32>(m_bytes.constData() + start))
                      .arg(MvQtAbstractSignalSerializer::MaximumFrameSize));
        break;
    case MvQtAbstractSignalSerializer::CompleteFrame: {
        const MvQtMessage message = m_serializer.deserializeAt(m_bytes, &m_offset);
        frame->name = message.first;
        frame->values = message.second;
        frame->bytes = m_bytes.mid(start, m_offset - start);
        // The decoder's own rule: values under an empty name are invalid data.
        frame->invalid = message.first.isEmpty() && !message.second.isEmpty();
        // An empty name without values passes as a valid frame; it is the values under an empty
        // name that break the reader.
        if (!frame->invalid)
            return true;
        break;
    }
    }
    // Both kinds of bad frame end here. Returning true hands the bad frame out once, and clearing
    // buffer and offset together keeps pending() at 0.
    m_broken = true;
    m_bytes.clear();
    m_offset = 0;
    return true;
}

namespace {

// What a call frame is about, in front of its values: the function and the
// id of a call, the id that a reply, an error or a cancel refers to.
QByteArray callFields(const PeerFrame &frame)
{
    // A model's frames say which model, what they do and their sequence.
    if (MvQtModelProtocol::isModelFrame(frame.name)) {
        // value() gives a null QVariant past the end of the list, so a model frame with too few
        // values still gets its line; -1 and 0 are the starting values.
        qint32 op = -1;
        qint32 seq = 0;
        MvQtModelProtocol::readInt(frame.values.value(0), &op);
        MvQtModelProtocol::readInt(frame.values.value(1), &seq);
        return "\"model\": " + PeerJson::writeString(frame.name.mid(MvQtModelProtocol::prefix().size())) +
            ", \"op\": \"" + MvQtModelProtocol::opName(op) + "\", \"seq\": " + QByteArray::number(seq) + ", ";
    }
    qint32 id = 0;
    // A protocol name without a readable id adds no fields; the frame is then printed with its
    // name and values alone.
    if (!MvQtCallProtocol::isProtocolName(frame.name) || !MvQtCallProtocol::readCallId(frame.values.value(0), &id))
        return QByteArray();
    const QByteArray number = QByteArray::number(id);
    if (frame.name.startsWith(MvQtCallProtocol::callPrefix())) {
        return "\"call\": " + PeerJson::writeString(frame.name.mid(MvQtCallProtocol::callPrefix().size())) +
            ", \"id\": " + number + ", ";
    }
    if (frame.name == MvQtCallProtocol::replyName())
        return "\"reply\": " + number + ", ";
    if (frame.name == MvQtCallProtocol::errorName())
        return "\"error\": " + number + ", ";
    if (frame.name == MvQtCallProtocol::cancelName())
        return "\"cancel\": " + number + ", ";
    return QByteArray();
}

} // namespace

QByteArray frameLine(const QByteArray &prefix, const PeerFrame &frame, const PeerOptions &options)
{
    // The prefix and the call fields must each be empty or end in a comma and a blank. With
    // "client": 1 as prefix, hello with the values "me" and 3 becomes {"client": 1, "name":
    // "hello", "values": ["me", 3]}.
    QByteArray line = "{" + prefix;
    line += "\"name\": " + PeerJson::writeString(frame.name) + ", " + callFields(frame) + "\"values\": [";
    for (int i = 0; i < frame.values.size(); ++i)
        line += (i ? ", " : "") + PeerJson::write(frame.values.at(i), options.form);
    line += ']';
    if (options.showFrames)
        line += ", \"frame\": \"" + frame.bytes.toHex() + '"';
    return line + '}';
}

bool encodeMessage(const QString &name, const QVariantList &values, QByteArray *frame, QString *error)
{
    // Checked before the copy below, which would otherwise run past the end of the fixed array.
    if (values.size() > MvQtAbstractSignalSerializer::MaximumArguments) {
        *error = QStringLiteral("a message carries at most %1 values, not %2")
                     .arg(MvQtAbstractSignalSerializer::MaximumArguments)
                     .arg(values.size());
        return false;
    }
    QVariant v[MvQtAbstractSignalSerializer::MaximumArguments];
    for (int i = 0; i < values.size(); ++i) {
        v[i] = values.at(i);
        // A null is noted but not refused: of 1, null, 3 just the 1 is sent, and the result is
        // still true.
        if (!v[i].isValid())
            printNote(QStringLiteral("value %1 of \"%2\" is null: it ends the values, and those after it are not sent")
                          .arg(i + 1)
                          .arg(name));
    }
    *frame = MvQtDataStreamSignalSerializer().serialize(name, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    // The receiver drops a peer that announces more; an element refuses to send it.
    if (frame->size() - MvQtAbstractSignalSerializer::LengthPrefixSize >
        MvQtAbstractSignalSerializer::MaximumFrameSize) {
        *error = QStringLiteral("the frame of \"%1\" would hold %2 bytes, over the limit of %3")
                     .arg(name)
                     .arg(frame->size() - MvQtAbstractSignalSerializer::LengthPrefixSize)
                     .arg(MvQtAbstractSignalSerializer::MaximumFrameSize);
        // *frame already holds the oversized frame here, so a caller may use it only after true.
        return false;
    }
    return true;
}

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered in blocks; the flush lets a script see each line as it is
    // printed.
    std::fflush(stdout);
}

void printNote(const QString &text)
{
    std::fprintf(stderr, "morvane-peer: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}
