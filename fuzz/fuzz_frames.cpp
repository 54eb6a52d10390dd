// SPDX-License-Identifier: BSD-3-Clause
// Feeds arbitrary bytes to the receive path of a connection: a frame buffer
// and the serializer cut and decode frames exactly as the service element does
// for the bytes of one peer, so whatever a hostile peer can send is tried.

#include "serialization/mvqtdatastreamsignalserializer.h"
#include "serialization/mvqtframebuffer.h"

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <cstddef>
#include <cstdint>

namespace {

// Every refused frame is logged; the fuzzer would spend its time printing.
// Fatal messages still abort after the handler returns.
void discardMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qInstallMessageHandler(discardMessage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const MvQtDataStreamSignalSerializer serializer;
    MvQtFrameBuffer buffer;
    buffer.append(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    // Ends: every frame taken consumes at least its length prefix, and an
    // oversized or incomplete frame stops the loop, as it stops the receiver.
    while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame) {
        const MvQtMessage message = buffer.takeFrame(serializer);
        Q_UNUSED(message);
    }
    buffer.compact();
    return 0;
}
