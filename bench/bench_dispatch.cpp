// SPDX-License-Identifier: BSD-3-Clause
// Messages per second handed by the binding registry to a bound C++ slot and
// to a JavaScript function of a QML object: the receiving half of the hot path
// after decoding, without sockets.

#include "service/mvqtbindingregistry.h"

#include <QtCore/QCoreApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Times the binding registry by binding one receiver under the name tick and delivering the same
// prepared value to it on each benchmark iteration. Both benchmarks count arrivals in the receiver
// itself and compare that count with the iterations afterwards, so a lost delivery is reported as
// an error instead of passing as speed.
class Receiver : public QObject
{
    Q_OBJECT

public:
    int received = 0;

public Q_SLOTS:
    // Counts only values that convert to a positive int: 42 adds 1, while an empty or
    // unconvertible value adds 0 and shows up as a lost message.
    void tick(const QVariant &value) { received += value.toInt() > 0 ? 1 : 0; }
};

MvQtValues tickValues()
{
    MvQtValues values;
    values[0] = 42;
    return values;
}

void deliverToCppSlot(benchmark::State &state)
{
    MvQtBindingRegistry registry;
    Receiver receiver;
    // SkipWithError does not return; it makes the timed loop below run no iterations.
    if (!registry.bindSlot(QStringLiteral("tick"), &receiver, "tick(QVariant)", Qt::AutoConnection))
        state.SkipWithError("cannot bind");
    const MvQtValues values = tickValues();
    const QString name = QStringLiteral("tick");
    for (auto _ : state)
        registry.deliver({true, 1}, name, values);
    // No event loop runs before this check, so the counts match only if each delivery called the
    // slot directly.
    if (receiver.received != int(state.iterations()))
        state.SkipWithError("messages lost");
    state.SetItemsProcessed(state.iterations());
}

void deliverToQmlFunction(benchmark::State &state)
{
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.12\nQtObject { property int received: 0\n"
                      "function tick(value) { received += value > 0 ? 1 : 0 } }",
                      QUrl());
    // Declared after the engine so that it is destroyed first; null if the QML failed to load.
    const std::unique_ptr<QObject> object(component.create());
    MvQtBindingRegistry registry;
    if (!object || !registry.bindSlot(QStringLiteral("tick"), object.get(), "tick(QVariant)", Qt::AutoConnection))
        state.SkipWithError("cannot bind");
    const MvQtValues values = tickValues();
    const QString name = QStringLiteral("tick");
    for (auto _ : state)
        registry.deliver({true, 1}, name, values);
    // The null test is needed because a failed bind still reaches this line.
    if (object && object->property("received").toInt() != int(state.iterations()))
        state.SkipWithError("messages lost");
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(deliverToCppSlot);
BENCHMARK(deliverToQmlFunction);

int main(int argc, char **argv)
{
    // The QML engine needs an application object, so this comes before the benchmarks run.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

#include "bench_dispatch.moc"
