#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"
#include "service/mvqtrpcserviceintrospector.h"

#include "metaobject/mvqtboundfunction.h"
#include "serialization/mvqtdatastreamsignalserializer.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaType>
#include <QtCore/QPointer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

bool mvqtDebugEnabled = false;

namespace {

// A base-10 integer other than 0 turns debug output on; anything else is 0.
bool readDebugSwitch()
{
    bool ok = false;
    const int value = qgetenv("MVQT_RPCSERVICE_DEBUG").toInt(&ok, 10);
    return ok && value != 0;
}

// error() became errorOccurred() in Qt 5.15; both carry the same reports.
auto socketErrorSignal()
{
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    return &QAbstractSocket::errorOccurred;
#else
    return QOverload<QAbstractSocket::SocketError>::of(&QAbstractSocket::error);
#endif
}

void registerMetaTypes()
{
    qRegisterMetaType<QAbstractSocket::SocketError>();
    qRegisterMetaType<QList<QObject *>>();
    qRegisterMetaType<QIODevice *>();
}

} // namespace

MorvanePluginPrivate::MorvanePluginPrivate(MorvanePlugin *service)
    : service(service)
    , serializer(new MvQtDataStreamSignalSerializer)
{ }

MorvanePluginPrivate::~MorvanePluginPrivate() = default;

bool MorvanePluginPrivate::isServer() const
{
    return connectionManager && (connectionManager->isListening() || connectionManager->clientCount() > 0);
}

QTcpSocket *MorvanePluginPrivate::createServerSocket()
{
    auto *socket = new QTcpSocket(service);
    // Each loss or failure is relayed to QML first and then drops the
    // connection, unless the application replaced the socket meanwhile.
    QObject::connect(socket, &QAbstractSocket::connected, this,
                     [this, socket] { deliver(socket, [this] { Q_EMIT service->connectedToServer(); }); });
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
        deliver(
            socket, [this] { Q_EMIT service->disconnectedFromServer(); }, DropAfterwards);
    });
    QObject::connect(socket, socketErrorSignal(), this, [this, socket](QAbstractSocket::SocketError error) {
        deliver(
            socket, [this, error] { Q_EMIT service->serverError(error); }, DropAfterwards);
    });
    return socket;
}

bool MorvanePluginPrivate::deliver(QObject *device, const std::function<void()> &delivery, AfterDelivery after)
{
    // The handler may destroy the element, and this object with it.
    QPointer<MorvanePluginPrivate> self(this);
    ++deliveringDevices[device];
    delivery();
    if (!self)
        return false;
    if (after == DropAfterwards && serverSocket.data() == device)
        service->disconnectServer();
    auto it = deliveringDevices.find(device);
    if (it != deliveringDevices.end() && --*it == 0)
        deliveringDevices.erase(it);
    return true;
}

void MorvanePluginPrivate::releaseServerSocket(QTcpSocket *socket)
{
    QObject::disconnect(socket, nullptr, service, nullptr);
    QObject::disconnect(socket, nullptr, this, nullptr);
    // A socket that is still delivering one of its own signals must outlive
    // that delivery; any other goes at once, closing its connection now.
    if (deliveringDevices.contains(socket))
        socket->deleteLater();
    else
        delete socket;
}

void MorvanePluginPrivate::setConnectionManager(MvQtAbstractConnectionManager *manager)
{
    delete connectionManager;
    connectionManager = manager;
    manager->setParent(this);
    QObject::connect(manager, &MvQtAbstractConnectionManager::newConnection, this,
                     &MorvanePluginPrivate::clientConnected);
    QObject::connect(manager, &MvQtAbstractConnectionManager::disconnected, this,
                     &MorvanePluginPrivate::clientDisconnected);
}

MorvanePlugin::MorvanePlugin(QObject *parent)
    : QObject(parent)
    , d(new MorvanePluginPrivate(this))
{
    registerMetaTypes();
    d->introspector = new MvQtRPCServiceIntrospector(this);
    d->setConnectionManager(new MvQtTcpConnectionManager(this));
    mvqtDebugEnabled = readDebugSwitch();
}

MorvanePlugin::~MorvanePlugin()
{
    // Nothing that the server socket still says may reach a half-destroyed element.
    if (d->serverSocket) {
        QObject::disconnect(d->serverSocket, nullptr, this, nullptr);
        QObject::disconnect(d->serverSocket, nullptr, d, nullptr);
    }
    // Destroyed from a handler that a socket's own signal runs: that socket
    // is still inside its emission and must outlive it.
    for (auto it = d->deliveringDevices.cbegin(); it != d->deliveringDevices.cend(); ++it) {
        QObject *device = it.key();
        QObject::disconnect(device, nullptr, this, nullptr);
        QObject::disconnect(device, nullptr, d, nullptr);
        device->setParent(nullptr);
        device->deleteLater();
    }
    delete d->serializer;
    d->serializer = nullptr;
    delete d;
    d = nullptr;
}

bool MorvanePlugin::debugEnabled()
{
    return mvqtDebugEnabled;
}

MvQtAbstractConnectionManager *MorvanePlugin::connectionManager() const
{
    return d->connectionManager;
}

bool MorvanePlugin::isServer() const
{
    return d->isServer();
}

bool MorvanePlugin::isClient() const
{
    return !d->serverSocket.isNull();
}

void MorvanePlugin::connect(const QString &addr, int port)
{
    QTcpSocket *socket = d->createServerSocket();
    setServerSocket(socket);
    socket->connectToHost(addr, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void MorvanePlugin::setServerSocket(QTcpSocket *socket)
{
    if (QTcpSocket *old = d->serverSocket.data()) {
        if (old == socket)
            return;
        d->releaseServerSocket(old);
        // What the old server left unfinished must not prefix the new stream.
        d->serverBuffer.clear();
    }
    d->serverSocket = socket;
    if (!socket)
        return;
    socket->setParent(this);
    QObject::connect(socket, &QIODevice::readyRead, d,
                     [this, socket] { d->deliver(socket, [this] { d->serverData(); }); });
    // Bytes that came before the connection was made; a message among them
    // may replace this very socket, as one from readyRead() may.
    if (socket->bytesAvailable() > 0)
        d->deliver(socket, [this] { d->serverData(); });
}

bool MorvanePlugin::listen(const QString &iface, int port)
{
    QHostAddress address;
    if (!address.setAddress(iface))
        return false;
    auto *manager = qobject_cast<MvQtTcpConnectionManager *>(d->connectionManager);
    if (!manager) {
        qWarning("MorvanePlugin::listen: cannot listen with non-MvQtTcpConnectionManager");
        return false;
    }
    return manager->listen(address, quint16(port));
}

void MorvanePlugin::stopListening()
{
    auto *manager = qobject_cast<MvQtTcpConnectionManager *>(d->connectionManager);
    if (!manager) {
        qWarning("MorvanePlugin::listen: cannot stop listening with non-MvQtTcpConnectionManager");
        return;
    }
    manager->stopListening();
}

QList<quint64> MorvanePlugin::clients() const
{
    if (!d->isServer()) {
        qWarning("MorvanePlugin::clients: not a server");
        return {};
    }
    return d->connectionManager->clientIDs();
}

void MorvanePlugin::disconnectClient(qulonglong id)
{
    if (!d->isServer()) {
        qWarning("MorvanePlugin::disconnectClient: not operating as a server");
        return;
    }
    if (!d->connectionManager->clientDevice(id)) {
        qWarning("MorvanePlugin::disconnectClient: no client with specified ID");
        return;
    }
    d->connectionManager->disconnect(id);
}

void MorvanePlugin::disconnectServer()
{
    QTcpSocket *socket = d->serverSocket.data();
    if (!socket) {
        qWarning("MorvanePlugin::disconnectServer: not connected to a server");
        return;
    }
    QObject::disconnect(socket, nullptr, this, nullptr);
    QObject::disconnect(socket, nullptr, d, nullptr);
    d->serverSocket.clear();
    d->serverBuffer.clear();
    socket->deleteLater();
}

void MorvanePlugin::disconnectAll()
{
    if (d->serverSocket)
        disconnectServer();
    if (!d->isServer())
        return;
    const QList<quint64> ids = clients();
    QPointer<MorvanePlugin> self(this); // a clientDisconnected() handler may destroy the element
    for (quint64 id : ids) {
        if (!self)
            return;
        disconnectClient(id);
    }
}
