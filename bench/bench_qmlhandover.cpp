// SPDX-License-Identifier: BSD-3-Clause
// How long one received frame keeps the event loop busy when its value is
// handed to a QML function, end to end: a QML document imports Morvane 2.0,
// its element connects to this program over loopback and binds a function
// take(v); the program sends one frame and measures the longest event-loop
// turn until the function has run. The turn that completes the frame decodes
// it, converts the value to JavaScript and calls the function, so that turn
// is what a peer can make the receiver spend on one frame.
//
// The cases are the worst frames within the loader's limits: a flat list of
// ints, a map with keys that all share one JavaScript hash value, nested
// lists, each at the limit. The last column is the peak memory that decoding
// a 16 MiB frame of invalid values costs.
//
// Usage: bench_qmlhandover [case count]... to time other sizes, for example
// "bench_qmlhandover colliding-map 20000" (cases: int-list, short-key-map,
// counted-key-map, colliding-map, nested-lists, empty-maps,
// string-list, mixed, invalid-values).

#include "serialization/mvqtdatastreamsignalserializer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <QtCore/QtEndian>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr qint64 CaseTimeoutMs = 300000;

const char Document[] = R"(
import QtQml 2.12
import Morvane 2.0
QtObject {
    id: root
    property int calls: 0
    property int size: 0
    property QtObject api: QtObject {
        function take(v) { root.size = v.length === undefined ? -1 : v.length; ++root.calls }
    }
    property MorvaneQmlPlugin service: MorvaneQmlPlugin {}
}
)";

QVariant intList(int count)
{
    QVariantList list;
    list.reserve(count);
    for (int i = 0; i < count; ++i)
        list.append(i);
    return list;
}

// Three printable characters each, counted in base 94: keys of that length
// fall into a narrow band of JavaScript hash values.
QVariant shortKeyMap(int count)
{
    QVariantMap map;
    for (int i = 0; i < count; ++i) {
        const char key[3] = {char('!' + i / (94 * 94) % 94), char('!' + i / 94 % 94), char('!' + i % 94)};
        map.insert(QString::fromLatin1(key, 3), i);
    }
    return map;
}

QVariant countedKeyMap(int count)
{
    QVariantMap map;
    for (int i = 0; i < count; ++i)
        map.insert(QStringLiteral("k%1").arg(i), i);
    return map;
}

// The engine hashes a name as h = 31 * h + c, under which "Aa" and "BB"
// collide; strings made of these two blocks all share one hash value.
QVariant collidingMap(int count)
{
    int blocks = 1;
    while ((1 << blocks) < count)
        ++blocks;
    QVariantMap map;
    for (int i = 0; i < count; ++i) {
        QString key;
        for (int b = 0; b < blocks; ++b)
            key += (i >> b & 1) ? QStringLiteral("BB") : QStringLiteral("Aa");
        map.insert(key, i);
    }
    return map;
}

// Lists of eight ints, nested three deep under the top list: count values in all.
QVariant nestedLists(int count)
{
    QVariantList top;
    int made = 1;
    while (made < count) {
        QVariantList middle;
        ++made;
        for (int j = 0; j < 8 && made < count; ++j) {
            QVariantList leaf;
            ++made;
            for (int k = 0; k < 8 && made < count; ++k, ++made)
                leaf.append(k);
            middle.append(QVariant(leaf));
        }
        top.append(QVariant(middle));
    }
    return top;
}

QVariant emptyMaps(int count)
{
    QVariantList list;
    for (int i = 1; i < count; ++i)
        list.append(QVariantMap());
    return list;
}

QVariant stringList(int count)
{
    QStringList list;
    for (int i = 1; i < count; ++i)
        list.append(QString(QChar(u'a' + i % 26)));
    return list;
}

// The two worst at once: a colliding map at the entry limit beside a
// list of empty maps, which take the rest of the value budget.
QVariant mixed(int count)
{
    const int entries = MvQtAbstractSignalSerializer::MaximumMapEntries;
    const int entryValues = 1 + 2 * entries;
    return QVariantList {collidingMap(entries), emptyMaps(qMax(1, count - 1 - entryValues))};
}

struct Case
{
    const char *name;
    std::function<QVariant(int)> make;
    int count;
};

class Harness
{
public:
    bool start()
    {
        qputenv("QML2_IMPORT_PATH", MORVANE_QML_DIR);
        m_engine.addImportPath(QStringLiteral(MORVANE_QML_DIR));
        QQmlComponent component(&m_engine);
        component.setData(Document, QUrl());
        m_root.reset(component.create());
        if (!m_root) {
            std::fprintf(stderr, "cannot load the document: %s\n", qPrintable(component.errorString()));
            return false;
        }
        QObject *service = m_root->property("service").value<QObject *>();
        QObject *api = m_root->property("api").value<QObject *>();
        if (!m_server.listen(QHostAddress::LocalHost, 0))
            return false;
        bool bound = false;
        QMetaObject::invokeMethod(service, "autoConnect", Q_RETURN_ARG(bool, bound), Q_ARG(QObject *, api));
        QMetaObject::invokeMethod(service, "connect", Q_ARG(QString, QStringLiteral("127.0.0.1")),
                                  Q_ARG(int, m_server.serverPort()));
        QElapsedTimer timer;
        timer.start();
        while (!m_server.hasPendingConnections() && timer.elapsed() < 5000)
            m_server.waitForNewConnection(100);
        m_peer.reset(m_server.nextPendingConnection());
        QCoreApplication::processEvents();
        return bound && m_peer;
    }

    // The longest event-loop turn until the function has run, in ms; -1 when
    // the function was not called in time.
    double longestTurn(const QByteArray &frame)
    {
        const int callsBefore = m_root->property("calls").toInt();
        m_peer->write(frame);
        m_peer->flush();
        QElapsedTimer total;
        total.start();
        qint64 longest = 0;
        while (m_root->property("calls").toInt() == callsBefore) {
            if (total.elapsed() > CaseTimeoutMs || m_peer->state() != QAbstractSocket::ConnectedState)
                return -1;
            QElapsedTimer turn;
            turn.start();
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
            longest = qMax(longest, turn.nsecsElapsed());
        }
        return double(longest) / 1e6;
    }

    int receivedSize() const { return m_root->property("size").toInt(); }

private:
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_root;
    QTcpServer m_server;
    std::unique_ptr<QTcpSocket> m_peer;
};

qint64 peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void resetPeakRss()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

// A 16 MiB body of invalid values (five bytes each) inside one list.
QByteArray invalidValuesFrame(int count)
{
    QByteArray body = QByteArray::fromHex("00000004 74616B65 01 00000009 00");
    body += char(count >> 24) + QByteArray(1, char(count >> 16)) + char(count >> 8) + char(count);
    body += QByteArray::fromHex("0000000000").repeated(count);
    QByteArray frame(4, '\0');
    qToLittleEndian<qint32>(body.size(), frame.data());
    return frame + body;
}

void measureInvalidValues(int count)
{
    const MvQtDataStreamSignalSerializer serializer;
    const QByteArray frame = invalidValuesFrame(count);
    resetPeakRss();
    const qint64 before = peakRssKiB();
    int offset = 0;
    const MvQtDecodedFrame decoded = serializer.decodeAt(frame, &offset);
    const qint64 after = peakRssKiB();
    std::printf("%-16s %9d %10.2f MiB %12s %14.1f MiB %s\n", "invalid-values", count, frame.size() / 1048576.0, "-",
                (after - before) / 1024.0, decoded.kind == MvQtDecodedFrame::Message ? "accepted" : "refused");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The refusals of the cases above the limits are expected; the table says so.
    qSetMessagePattern(QStringLiteral("  (%{type}: %{message})"));

    const int valueLimit = MvQtAbstractSignalSerializer::MaximumValues;
    const int entryLimit = MvQtAbstractSignalSerializer::MaximumMapEntries;
    QList<Case> cases {
        {"int-list", intList, valueLimit - 1},          {"short-key-map", shortKeyMap, entryLimit},
        {"counted-key-map", countedKeyMap, entryLimit}, {"colliding-map", collidingMap, entryLimit},
        {"nested-lists", nestedLists, valueLimit},      {"empty-maps", emptyMaps, valueLimit},
        {"string-list", stringList, valueLimit},        {"mixed", mixed, valueLimit},
    };
    const int invalidValuesCount = int((MvQtAbstractSignalSerializer::MaximumFrameSize - 18) / 5);
    bool invalidValues = true;

    const QStringList arguments = app.arguments().mid(1);
    if (!arguments.isEmpty()) {
        QList<Case> chosen;
        invalidValues = false;
        for (int i = 0; i + 1 < arguments.size(); i += 2) {
            const QString name = arguments.at(i);
            const int count = arguments.at(i + 1).toInt();
            if (name == QLatin1String("invalid-values")) {
                invalidValues = true;
                continue;
            }
            for (const Case &known : cases) {
                if (name == QLatin1String(known.name))
                    chosen.append({known.name, known.make, count});
            }
        }
        cases = chosen;
    }

    Harness harness;
    if (!harness.start())
        return 1;
    std::printf("limits: %d values, %d map entries per frame\n", valueLimit, entryLimit);
    std::printf("%-16s %9s %14s %12s %18s\n", "case", "count", "frame", "turn", "peak RSS of decoding");
    const MvQtDataStreamSignalSerializer serializer;
    for (const Case &c : cases) {
        const QByteArray frame = serializer.serialize(QStringLiteral("take"), c.make(c.count));
        const double ms = harness.longestTurn(frame);
        if (ms < 0)
            std::printf("%-16s %9d %10.2f MiB %12s\n", c.name, c.count, frame.size() / 1048576.0, "not called");
        else
            std::printf("%-16s %9d %10.2f MiB %9.1f ms\n", c.name, c.count, frame.size() / 1048576.0, ms);
        std::fflush(stdout);
    }
    if (invalidValues)
        measureInvalidValues(invalidValuesCount);
    return 0;
}
