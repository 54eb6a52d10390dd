// SPDX-License-Identifier: BSD-3-Clause
// Frames per second of writing a small message and of cutting bursts of small
// frames from one receive buffer, with MvQtFrameBuffer and, for comparison,
// with deserialize() on the front of a QByteArray, which copies the rest of
// the buffer for every frame; and of decoding frames whose values are nested
// containers, which the decoder reads element by element.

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

QByteArray containerFrame(const MvQtAbstractSignalSerializer &serializer)
{
    QVariantMap map;
    for (int i = 0; i < 10; ++i)
        map.insert(QStringLiteral("key%1").arg(i), i);
    QVariantList list;
    for (int i = 0; i < 10; ++i)
        list.append(QVariantList {i, QStringLiteral("item"), 2.5});
    const QStringList strings {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
    return serializer.serialize(QStringLiteral("stateChanged"), map, list, strings, QVariant(), QVariant(), QVariant(),
                                QVariant(), QVariant());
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

void deserializeContainers(benchmark::State &state)
{
    const MvQtDataStreamSignalSerializer serializer;
    const QByteArray frame = containerFrame(serializer);
    for (auto _ : state) {
        int offset = 0;
        MvQtMessage message = serializer.deserializeAt(frame, &offset);
        benchmark::DoNotOptimize(message);
        if (message.second.size() != 3)
            state.SkipWithError("values lost");
    }
    reportFrames(state, 1, frame.size());
}

} // namespace

BENCHMARK(serializeSmallMessage);
BENCHMARK(cutBurstWithFrameBuffer)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(cutBurstFromFront)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(deserializeContainers);

BENCHMARK_MAIN();
