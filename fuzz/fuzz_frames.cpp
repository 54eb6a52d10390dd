// SPDX-License-Identifier: BSD-3-Clause
// Feeds arbitrary bytes to the receive path of a connection: the serializer
// cuts and decodes frames as the service element does for the bytes of one
// peer, so whatever a hostile peer can send is tried. Each frame is decoded
// twice, by decodeAt(), which reads common values in place, and by the general
// reader behind deserializeAt(); any difference between the two aborts.

#include "serialization/mvqtdatastreamsignalserializer.h"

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discardMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const MvQtDataStreamSignalSerializer serializer;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    // Ends: every frame taken consumes at least its length prefix, and an
    // oversized or incomplete frame stops the loop, as it stops the receiver.
    int offset = 0;
    while (serializer.frameStatus(bytes, offset) == MvQtAbstractSignalSerializer::CompleteFrame) {
        int inPlace = offset;
        int general = offset;
        const MvQtDecodedFrame frame = serializer.decodeAt(bytes, &inPlace);
        const MvQtMessage message = serializer.deserializeAt(bytes, &general);
        if (inPlace != general || !agree(frame, message))
            abort();
        offset = inPlace;
    }
    return 0;
}
