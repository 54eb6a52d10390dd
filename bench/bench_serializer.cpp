// SPDX-License-Identifier: BSD-3-Clause
// Frames per second of writing and reading one value of each common type
// (those written in place and, for comparison, some that go through the
// stream and the value loader), of cutting bursts of small frames from one
// receive buffer, with MvQtFrameBuffer as the peer reader does and, for
// comparison, with deserialize() on the front of a QByteArray, which copies
// the rest of the buffer for every frame; and of decoding frames whose values
// are nested containers, which the decoder reads element by element.

#include "serialization/mvqtdatastreamsignalserializer.h"
#include "serialization/mvqtframebuffer.h"

#include <QtCore/QDateTime>
#include <QtCore/QVariantMap>

#include <benchmark/benchmark.h>

namespace {

// Every slot has to be given in this form of serialize(): 42 and the text fill the first two of
// eight, and invalid QVariants fill the other six.
QByteArray smallFrame(const MvQtAbstractSignalSerializer &serializer)
{
    return serializer.serialize(QStringLiteral("valueChanged"), 42, QStringLiteral("hello"), QVariant(), QVariant(),
                                QVariant(), QVariant(), QVariant(), QVariant());
}

// Repeats one encoded frame, so all frames in the burst have equal length and burst.size() /
// frames gives the callers the exact frame size. That division needs frames to be at least 1.
QByteArray burstOf(const MvQtAbstractSignalSerializer &serializer, int frames)
{
    const QByteArray frame = smallFrame(serializer);
    QByteArray burst;
    burst.reserve(frame.size() * frames);
    for (int i = 0; i < frames; ++i)
        burst += frame;
    return burst;
}

// Packs exactly three arguments: a map of ten entries, a list of ten three-element lists, and
// three strings. deserializeContainers checks for that count of 3, so change both together.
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

// Call it after the timed loop, when the iteration count is final. With 1000 iterations of 100
// frames at 40 bytes it reports 100,000 items and 4,000,000 bytes.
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
    // This extra frame is built only for its size, after timing has stopped.
    reportFrames(state, 1, smallFrame(serializer).size());
}

// The strings must match the spelling passed to MORVANE_BENCH_TYPE. A type added there without a
// branch here falls through to the invalid QVariant at the end.
QVariant valueOfType(const char *type)
{
    const QByteArray name(type);
    if (name == "int")
        return 42;
    if (name == "double")
        return 2.5;
    if (name == "bool")
        return true;
    if (name == "QString")
        return QStringLiteral("a short text");
    if (name == "QByteArray")
        return QByteArray("sixteen bytes...");
    if (name == "QVariantList")
        return QVariantList {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    if (name == "QVariantMap")
        return QVariantMap {{QStringLiteral("x"), 1}, {QStringLiteral("y"), 2.5}, {QStringLiteral("z"), true}};
    if (name == "QDateTime")
        return QDateTime(QDate(2026, 12, 23), QTime(12, 0), Qt::UTC);
    return QVariant();
}

QByteArray frameOfValue(const MvQtAbstractSignalSerializer &serializer, const QVariant &value)
{
    return serializer.serialize(QStringLiteral("valueChanged"), value, QVariant(), QVariant(), QVariant(), QVariant(),
                                QVariant(), QVariant(), QVariant());
}

void encodeValue(benchmark::State &state, const char *type)
{
    const MvQtDataStreamSignalSerializer serializer;
    const QByteArray name("valueChanged");
    // Only the first element is set; the rest are default-constructed, invalid QVariants. Building
    // the array before the loop keeps the cost of making the value out of the encoding time.
    const QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {valueOfType(type)};
    for (auto _ : state) {
        // As the element sends: the name prepared once, the frame let go after the write.
        QByteArray frame = serializer.serialize(name, values);
        benchmark::DoNotOptimize(frame.data());
    }
    reportFrames(state, 1, frameOfValue(serializer, values[0]).size());
}

void decodeValue(benchmark::State &state, const char *type)
{
    const MvQtDataStreamSignalSerializer serializer;
    const QByteArray frame = frameOfValue(serializer, valueOfType(type));
    for (auto _ : state) {
        // The same frame is decoded on every pass, so the offset has to start at 0 again each
        // time.
        int offset = 0;
        MvQtDecodedFrame decoded = serializer.decodeAt(frame, &offset);
        benchmark::DoNotOptimize(decoded);
        // One valid value went in, followed by seven invalid ones, so one must come back. Without
        // this check a failed decode could pass for a fast one.
        if (decoded.valueCount != 1)
            state.SkipWithError("value lost");
    }
    reportFrames(state, 1, frame.size());
}

void cutBurstWithFrameBuffer(benchmark::State &state)
{
    const MvQtDataStreamSignalSerializer serializer;
    const int frames = int(state.range(0));
    const QByteArray burst = burstOf(serializer, frames);
    // The buffer outlives the iterations, so complete frames left over from one burst would be
    // counted in the next.
    MvQtFrameBuffer buffer;
    for (auto _ : state) {
        buffer.append(burst);
        int cut = 0;
        // Any status other than CompleteFrame ends the loop, not just an empty buffer; the count
        // below tells a full cut from an early stop.
        while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame) {
            MvQtDecodedFrame frame = buffer.takeDecodedFrame(serializer);
            benchmark::DoNotOptimize(frame);
            ++cut;
        }
        // Runs once per burst, after the last frame is taken, so its cost is spread over all the
        // frames.
        buffer.compact();
        if (cut != frames)
            state.SkipWithError("frames lost");
    }
    reportFrames(state, frames, burst.size() / frames);
}

// Because the remainder is copied for each frame, work grows with the square of the burst: 100
// frames copy 99 + 98 + ... + 0 = 4950 frames' worth of bytes, 100,000 frames about 5 billion.
void cutBurstFromFront(benchmark::State &state)
{
    const MvQtDataStreamSignalSerializer serializer;
    const int frames = int(state.range(0));
    const QByteArray burst = burstOf(serializer, frames);
    for (auto _ : state) {
        // deserialize() consumes its argument, so each iteration starts from a fresh copy. The
        // assignment only shares the data; burst itself stays intact for the next pass.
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
        // Counts only the top-level arguments, not the elements inside the containers.
        if (message.second.size() != 3)
            state.SkipWithError("values lost");
    }
    reportFrames(state, 1, frame.size());
}

} // namespace

BENCHMARK(serializeSmallMessage);
// The bare name labels the benchmark, as in encodeValue/int, while #type hands the same name as
// text to valueOfType(). The last line has no semicolon because each use supplies it.
#define MORVANE_BENCH_TYPE(type)                                                                                       \
    BENCHMARK_CAPTURE(encodeValue, type, #type);                                                                       \
    BENCHMARK_CAPTURE(decodeValue, type, #type)
MORVANE_BENCH_TYPE(int);
MORVANE_BENCH_TYPE(double);
MORVANE_BENCH_TYPE(bool);
MORVANE_BENCH_TYPE(QString);
MORVANE_BENCH_TYPE(QByteArray);
MORVANE_BENCH_TYPE(QVariantList);
MORVANE_BENCH_TYPE(QVariantMap);
MORVANE_BENCH_TYPE(QDateTime);
// Arg() sets what state.range(0) returns. Both cutters run with the same two burst sizes, so their
// times compare directly and show how the cost per frame changes as the burst grows.
BENCHMARK(cutBurstWithFrameBuffer)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(cutBurstFromFront)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(deserializeContainers);

BENCHMARK_MAIN();
