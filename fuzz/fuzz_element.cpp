// SPDX-License-Identifier: BSD-3-Clause
// Feeds arbitrary bytes to a real element as its server's frames: the element
// is in the client role towards a loopback server of this program, bound to
// QML objects of several property types, a signal and a function with var
// parameters, so what a hostile server sends goes all the way through
// decoding, the conversion to JavaScript, property writes and the signal sent
// back. One element and one connection serve every input while the
// connection lasts; an input that the element refuses ends it, and the next
// input connects again.

#include "service/morvaneplugin.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QVariant>
#include <QtCore/QtEndian>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Far above what any input needs; past it the element counts as hung.
constexpr qint64 InputDeadlineMs = 20000;
constexpr int FrameCap = 16 * 1024 * 1024;

const char Document[] = R"(
import QtQml 2.12
QtObject {
    property int count: 0
    property real level: 0
    property string label: ""
    property bool flag: false
    property var anything
    property list<QtObject> children
    signal note(var first, var second)
    function take(a, b, c) {
        var kinds = typeof a + typeof b + typeof c
        if (Array.isArray(a))
            count = a.length
        else if (a !== null && typeof a === "object")
            count = Object.keys(a).length
        anything = b
        note(kinds, a)
    }
}
)";

void discardMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

// Receives the marker sent behind every input. Its serial says which input
// it closes, so a marker inside an input does not end the wait early.
class MarkerWatcher : public QObject
{
    Q_OBJECT

public:
    qint64 lastSerial = 0;

public Q_SLOTS:
    void fuzzMarker(const QVariant &serial) { lastSerial = serial.toLongLong(); }
};

struct Fixture
{
    QQmlEngine engine;
    QObject *api = nullptr;
    MarkerWatcher watcher;
    MorvanePlugin element;
    QTcpServer server;
    QTcpSocket *peer = nullptr;
    qint64 serial = 0;

    bool start()
    {
        QQmlComponent component(&engine);
        component.setData(Document, QUrl());
        api = component.create();
        if (!api || !server.listen(QHostAddress::LocalHost, 0)) {
            std::fprintf(stderr, "fuzz_element: cannot set up: %s\n", qPrintable(component.errorString()));
            return false;
        }
        return element.autoConnect(api) && element.autoConnect(&watcher);
    }

    bool connectPeer()
    {
        if (peer && peer->state() == QAbstractSocket::ConnectedState && element.isClient())
            return true;
        delete peer;
        peer = nullptr;
        element.connect(QStringLiteral("127.0.0.1"), server.serverPort());
        QElapsedTimer timer;
        timer.start();
        while (!server.hasPendingConnections() && timer.elapsed() < InputDeadlineMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        peer = server.nextPendingConnection();
        return peer != nullptr;
    }

    QByteArray marker()
    {
        QByteArray body = QByteArray::fromHex("0000000A") + "fuzzMarker" + QByteArray::fromHex("01 00000004 00");
        QByteArray value(8, '\0');
        qToBigEndian<qint64>(++serial, value.data());
        body += value;
        QByteArray frame(4, '\0');
        qToLittleEndian<qint32>(body.size(), frame.data());
        return frame + body;
    }
};

Fixture *fixture = nullptr;

// The complete frames at the front of the input, and an oversized prefix
// if one comes next; an incomplete last frame would swallow the marker.
QByteArray completeFrames(const QByteArray &input, bool *oversized)
{
    int at = 0;
    *oversized = false;
    while (input.size() - at >= 4) {
        const qint32 length = qFromLittleEndian<qint32>(input.constData() + at);
        if (length < 0 || length > FrameCap) {
            *oversized = true;
            return input.left(at + 4);
        }
        if (length > input.size() - at - 4)
            break;
        at += 4 + length;
    }
    return input.left(at);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qInstallMessageHandler(discardMessage);
    new QCoreApplication(*argc, *argv);
    fixture = new Fixture;
    if (!fixture->start())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fixture->connectPeer())
        std::abort();
    bool oversized = false;
    const QByteArray frames =
        completeFrames(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)), &oversized);
    QTcpSocket *peer = fixture->peer;
    peer->write(frames);
    if (!oversized)
        peer->write(fixture->marker());

    // Ends when the marker has come through or the element dropped the
    // connection, as it does on invalid data; anything else is a hang.
    QElapsedTimer timer;
    timer.start();
    while (fixture->watcher.lastSerial != fixture->serial || oversized) {
        if (peer->state() != QAbstractSocket::ConnectedState || !fixture->element.isClient())
            break;
        if (timer.elapsed() > InputDeadlineMs) {
            std::fprintf(stderr, "fuzz_element: the element took more than %lld ms\n", InputDeadlineMs);
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        // What the bound signal sends back is read and dropped.
        peer->readAll();
    }
    peer->readAll();
    return 0;
}

#include "fuzz_element.moc"
