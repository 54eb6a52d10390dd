// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtabstractconnectionmanager.h"

#include <algorithm>

#include <QtCore/QBuffer>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

namespace {

// A manager whose clients are whatever devices the test enters, and which
// records each closeDevice() together with what it could see at that moment.
class RecordingManager : public MvQtAbstractConnectionManager
{
    Q_OBJECT

public:
    using MvQtAbstractConnectionManager::addClient;
    using MvQtAbstractConnectionManager::MvQtAbstractConnectionManager;

    // One row per closeDevice() call, in the order of the calls, so closings.size() tells how
    // often the manager closed something.
    struct Closing
    {
        QIODevice *device;
        quint64 clientID;
        // True when clientDevice() still found the ID while closeDevice() ran. disconnectTwice()
        // expects false: the entry has to leave the table before its device is closed.
        bool stillListed;
    };
    QList<Closing> closings;

    bool isListening() const override { return false; }

protected:
    // Only records the call and leaves the device as it is, so the tests can pass buffers that
    // live on their own stack.
    void closeDevice(QIODevice *device, quint64 clientID) override
    {
        closings.append({device, clientID, clientDevice(clientID) != nullptr});
    }
};

// Registers the two debug lines of one disconnect() and so has to run before it; a line that never
// comes fails the test. Both show the table as it was before the removal: dropping the sole client
// 5 gives count 1 and list "(5)".
void expectDisconnectLines(int count, const char *idList)
{
    QTest::ignoreMessage(QtDebugMsg, QByteArray("client count is:  " + QByteArray::number(count)).constData());
    QTest::ignoreMessage(QtDebugMsg, QByteArray(QByteArray("list of client ids:  ") + idList).constData());
}

void expectUnknownID()
{
    QTest::ignoreMessage(QtWarningMsg, "MvQtAbstractConnectionManager::disconnect: client ID not in use");
}

} // namespace

class tst_ConnectionManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void disconnectOnEmptyTable();
    void disconnectTwice();
    void addClientWithUsedIDReplacesDevice();
    void lookupsInsideNewConnection();
    void lookupsInsideDisconnected();
    void destroyedInsideDisconnected();
};

void tst_ConnectionManager::disconnectOnEmptyTable()
{
    RecordingManager manager;
    QSignalSpy disconnectedSpy(&manager, &MvQtAbstractConnectionManager::disconnected);
    QCOMPARE(manager.clientIDs(), QList<quint64>());

    // The count and the list are written for an unknown ID too. What must not follow is a signal
    // or a closeDevice() call.
    expectDisconnectLines(0, "()");
    expectUnknownID();
    manager.disconnect(42);

    QCOMPARE(disconnectedSpy.size(), 0);
    QCOMPARE(manager.closings.size(), 0);
}

void tst_ConnectionManager::disconnectTwice()
{
    RecordingManager manager;
    QBuffer first;
    QBuffer second;
    manager.addClient(&first, 7);
    manager.addClient(&second, 9);
    QSignalSpy disconnectedSpy(&manager, &MvQtAbstractConnectionManager::disconnected);

    QTest::ignoreMessage(QtDebugMsg, "client count is:  2");
    // The order of the IDs is not fixed, so either one may come first.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^list of client ids:  \\((7, 9|9, 7)\\)$")));
    manager.disconnect(7);

    QCOMPARE(disconnectedSpy.size(), 1);
    QCOMPARE(disconnectedSpy.at(0).at(0).value<QIODevice *>(), &first);
    QCOMPARE(disconnectedSpy.at(0).at(1).toULongLong(), 7ULL);
    QCOMPARE(manager.closings.size(), 1);
    QCOMPARE(manager.closings.at(0).device, &first);
    QCOMPARE(manager.closings.at(0).clientID, 7ULL);
    QVERIFY(!manager.closings.at(0).stillListed);
    QCOMPARE(manager.clientIDs(), QList<quint64> {9});

    // The second call finds only 9 in the table, so 7 is now an unknown ID and the counts from the
    // first call stay at 1.
    expectDisconnectLines(1, "(9)");
    expectUnknownID();
    manager.disconnect(7);

    QCOMPARE(disconnectedSpy.size(), 1);
    QCOMPARE(manager.closings.size(), 1);
    QCOMPARE(manager.clientDevice(9), &second);
}

void tst_ConnectionManager::addClientWithUsedIDReplacesDevice()
{
    RecordingManager manager;
    QSignalSpy newConnectionSpy(&manager, &MvQtAbstractConnectionManager::newConnection);
    QBuffer first;
    QBuffer second;

    manager.addClient(&first, 3);
    // A used ID takes the new device in place of the old: a second newConnection() goes out, but
    // the count stays 1.
    manager.addClient(&second, 3);

    QCOMPARE(newConnectionSpy.size(), 2);
    QCOMPARE(newConnectionSpy.at(1).at(0).value<QIODevice *>(), &second);
    QCOMPARE(manager.clientCount(), 1);
    QCOMPARE(manager.clientDevice(3), &second);
}

void tst_ConnectionManager::lookupsInsideNewConnection()
{
    RecordingManager manager;
    QBuffer earlier;
    QBuffer device;
    manager.addClient(&earlier, 1);

    QIODevice *seenDevice = nullptr;
    int seenCount = -1;
    QList<quint64> seenIDs;
    QObject::connect(&manager, &MvQtAbstractConnectionManager::newConnection, [&](QIODevice *, qulonglong id) {
        seenDevice = manager.clientDevice(id);
        seenCount = manager.clientCount();
        seenIDs = manager.clientIDs();
    });
    manager.addClient(&device, 2);

    QCOMPARE(seenDevice, &device);
    QCOMPARE(seenCount, 2);
    std::sort(seenIDs.begin(), seenIDs.end());
    QCOMPARE(seenIDs, (QList<quint64> {1, 2}));
}

void tst_ConnectionManager::lookupsInsideDisconnected()
{
    RecordingManager manager;
    QBuffer device;
    // Opened so that the receiver can tell whether the device has been closed by the time
    // disconnected() arrives.
    QVERIFY(device.open(QIODevice::ReadWrite));
    manager.addClient(&device, 5);

    // Each of these starts at a value the checks reject, so a receiver that never ran cannot pass.
    QIODevice *seenDevice = &device;
    QList<quint64> seenIDs {5};
    bool seenOpen = false;
    int seenClosings = -1;
    QObject::connect(&manager, &MvQtAbstractConnectionManager::disconnected, [&](QIODevice *announced, qulonglong id) {
        seenDevice = manager.clientDevice(id);
        seenIDs = manager.clientIDs();
        seenOpen = announced->isOpen();
        seenClosings = manager.closings.size();
    });
    expectDisconnectLines(1, "(5)");
    manager.disconnect(5);

    QCOMPARE(seenDevice, nullptr);
    QCOMPARE(seenIDs, QList<quint64>());
    QVERIFY(seenOpen);
    // No closeDevice() yet inside the signal and one after it: the loss is announced first, and
    // the device is closed afterwards.
    QCOMPARE(seenClosings, 0);
    QCOMPARE(manager.closings.size(), 1);
}

// The device belongs to the manager here, as it does in the TCP manager.
void tst_ConnectionManager::destroyedInsideDisconnected()
{
    QPointer<RecordingManager> manager = new RecordingManager;
    QPointer<QBuffer> device = new QBuffer(manager);
    manager->addClient(device, 11);
    // The receiver deletes the sender while disconnect() is still running, so disconnect() must
    // not touch the manager once the signal returns. The buffer goes along as the manager's child,
    // and both QPointers turn null.
    QObject::connect(manager, &MvQtAbstractConnectionManager::disconnected, [&] { delete manager; });

    expectDisconnectLines(1, "(11)");
    manager->disconnect(11);

    QVERIFY(manager.isNull());
    QVERIFY(device.isNull());
}

QTEST_GUILESS_MAIN(tst_ConnectionManager)
#include "tst_connectionmanager.moc"
