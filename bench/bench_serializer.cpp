// Frames per second of writing a small message and of cutting bursts of small
// frames from one receive buffer, with MvQtFrameBuffer and, for comparison,
// with deserialize() on the front of a QByteArray, which copies the rest of
// the buffer for every frame.

#include "serialization/mvqtdatastreamsignalserializer.h"
#include "serialization/mvqtframebuffer.h"

#include <benchmark/benchmark.h>

namespace {

QByteArray smallFrame(const MvQtAbstractSignalSerializer &serializer)
{
    return serializer.serialize(QStringLiteral("valueChanged"), 42, QStringLiteral("hello"), QVariant(), QVariant(),
                                QVariant(), QVariant(), QVariant(), QVariant());
}

QByteArray burstOf(const MvQtAbstractSignalSerializer &serializer, int frames)
{
    const QByteArray frame = smallFrame(serializer);
    QByteArray burst;
    burst.reserve(frame.size() * frames);
    for (int i = 0; i < frames; ++i)
        burst += frame;
    return burst;
}

void reportFrames(benchmark::State &state, int framesPerIteration, int frameSize)
{
    state.SetItemsProcessed(state.iterations() * framesPerIteration);
    state.SetBytesProcessed(state.iterations() * framesPerIteration * frameSize);
}

void serializeSmallMessage(benchmark::State &state)
{
    const MvQtDataStreamSignalSerializer serializer;
    for (auto _ : state) {
        QByteArray frame = smallFrame(serializer);
        benchmark::DoNotOptimize(frame.data());
    }
    reportFrames(state, 1, smallFrame(serializer).size());
}

void cutBurstWithFrameBuffer(benchmark::State &state)
{
    const MvQtDataStreamSignalSerializer serializer;
    const int frames = int(state.range(0));
    const QByteArray burst = burstOf(serializer, frames);
    MvQtFrameBuffer buffer;
    for (auto _ : state) {
        buffer.append(burst);
        int cut = 0;
        while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame) {
            MvQtMessage message = buffer.takeFrame(serializer);
            benchmark::DoNotOptimize(message);
            ++cut;
        }
        buffer.compact();
        if (cut != frames)
            state.SkipWithError("frames lost");
    }
    reportFrames(state, frames, burst.size() / frames);
}

void cutBurstFromFront(benchmark::State &state)
{
    const MvQtDataStreamSignalSerializer serializer;
    const int frames = int(state.range(0));
    const QByteArray burst = burstOf(serializer, frames);
    for (auto _ : state) {
        QByteArray buffer = burst;
        int cut = 0;
        while (serializer.check(buffer)) {
            MvQtMessage message = serializer.deserialize(buffer);
            benchmark::DoNotOptimize(message);
            ++cut;
        }
        if (cut != frames)
            state.SkipWithError("frames lost");
    }
    reportFrames(state, frames, burst.size() / frames);
}

} // namespace

BENCHMARK(serializeSmallMessage);
BENCHMARK(cutBurstWithFrameBuffer)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(cutBurstFromFront)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
