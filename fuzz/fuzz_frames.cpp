// SPDX-License-Identifier: BSD-3-Clause
// Feeds arbitrary bytes to the receive path of a connection: the serializer
// cuts and decodes frames as the service element does for the bytes of one
// peer, so whatever a hostile peer can send is tried. Each frame is decoded
// twice, by decodeAt(), which reads common values (and lists, string lists
// and maps of them) in place, and by the general reader behind
// deserializeAt(); a frame that ends in a byte array is decoded a third time
// with that array apart (decodeSplitAt()). Then the whole input goes through
// a frame buffer from a device in pieces, as a connection reads it, with
// every trailing array read apart; any difference from the general reader
// aborts.

#include "serialization/mvqtdatastreamsignalserializer.h"
#include "serialization/mvqtframebuffer.h"

#include <QtCore/QBuffer>

#include <QtCore/QByteArray>
#include <QtCore/QDataStream>
#include <QtCore/QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Every refused frame is logged; the fuzzer would spend its time printing.
// Fatal messages still abort after the handler returns.
void discardMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

// Equal bytes mean equal types and null flags at every level.
QByteArray encoded(const QVariant &value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return bytes;
}

bool agree(const MvQtDecodedFrame &frame, const MvQtMessage &message)
{
    if (message.first.isEmpty()) {
        const MvQtDecodedFrame::Kind expected =
            message.second.isEmpty() ? MvQtDecodedFrame::Nothing : MvQtDecodedFrame::InvalidData;
        return frame.kind == expected;
    }
    if (frame.kind != MvQtDecodedFrame::Message || frame.name != message.first ||
        frame.valueCount != message.second.size())
        return false;
    for (int i = 0; i < MvQtAbstractSignalSerializer::MaximumArguments; ++i) {
        const QVariant expected = i < message.second.size() ? message.second.at(i) : QVariant();
        if (encoded(frame.values[size_t(i)]) != encoded(expected))
            return false;
    }
    return true;
}

bool agree(const MvQtDecodedFrame &a, const MvQtDecodedFrame &b)
{
    if (a.kind != b.kind || a.name != b.name || a.valueCount != b.valueCount)
        return false;
    for (int i = 0; i < MvQtAbstractSignalSerializer::MaximumArguments; ++i) {
        if (encoded(a.values[size_t(i)]) != encoded(b.values[size_t(i)]))
            return false;
    }
    return true;
}

// The frame at offset, whose end is frameEnd, read with its trailing array
// apart when it has one; true when it has none.
bool splitAgrees(const MvQtDataStreamSignalSerializer &splitting, const QByteArray &bytes, int offset, int frameEnd,
                 const MvQtMessage &message)
{
    const int headSize = splitting.splitHeadSize(bytes, offset);
    if (headSize <= 0)
        return true;
    const QByteArray head = bytes.left(offset + headSize);
    int at = offset;
    const MvQtDecodedFrame frame =
        splitting.decodeSplitAt(head, &at, bytes.mid(offset + headSize, frameEnd - offset - headSize));
    return at == head.size() && agree(frame, message);
}

// The frames that a connection takes from the bytes, read from a device
// at most pieceSize bytes at a time.
QList<MvQtDecodedFrame> readInPieces(const MvQtDataStreamSignalSerializer &splitting, const QByteArray &bytes,
                                     int pieceSize)
{
    QBuffer device;
    device.setData(bytes);
    device.open(QIODevice::ReadOnly);
    MvQtFrameBuffer buffer;
    QByteArray spare;
    buffer.setSpareArray(&spare);
    QList<MvQtDecodedFrame> frames;
    for (;;) {
        switch (buffer.status(splitting)) {
        case MvQtAbstractSignalSerializer::CompleteFrame:
            frames.append(buffer.takeDecodedFrame(splitting));
            continue;
        case MvQtAbstractSignalSerializer::OversizedFrame:
            return frames;
        case MvQtAbstractSignalSerializer::IncompleteFrame:
            break;
        }
        buffer.compact();
        if (device.bytesAvailable() <= 0 ||
            buffer.readFrom(&device, qMin<qint64>(pieceSize, device.bytesAvailable()), splitting) <= 0)
            return frames;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discardMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const MvQtDataStreamSignalSerializer serializer;
    // Any trailing array counts as large, so that short inputs reach the split reader.
    MvQtDataStreamSignalSerializer splitting;
    splitting.splitPayloadSize = 1;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QList<MvQtDecodedFrame> frames;
    // Ends: every frame taken consumes at least its length prefix, and an
    // oversized or incomplete frame stops the loop, as it stops the receiver.
    int offset = 0;
    while (serializer.frameStatus(bytes, offset) == MvQtAbstractSignalSerializer::CompleteFrame) {
        int inPlace = offset;
        int general = offset;
        const MvQtDecodedFrame frame = serializer.decodeAt(bytes, &inPlace);
        const MvQtMessage message = serializer.deserializeAt(bytes, &general);
        if (inPlace != general || !agree(frame, message) || !splitAgrees(splitting, bytes, offset, inPlace, message))
            abort();
        frames.append(frame);
        offset = inPlace;
    }

    // The last byte sets the size of the reads, so that the frames are cut
    // at every place; reads from 16 KiB on take a frame's head first.
    const int last = size > 0 ? data[size - 1] : 0;
    const int pieceSize = last < 200 ? 1 + last % 97 : 16384 * (last - 199);
    const QList<MvQtDecodedFrame> pieced = readInPieces(splitting, bytes, pieceSize);
    if (pieced.size() != frames.size())
        abort();
    for (int i = 0; i < frames.size(); ++i) {
        if (!agree(pieced.at(i), frames.at(i)))
            abort();
    }
    return 0;
}
