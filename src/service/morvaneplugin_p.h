#ifndef MORVANEPLUGIN_P_H
#define MORVANEPLUGIN_P_H

#include "serialization/mvqtframebuffer.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QVariant>

#include <functional>

class QIODevice;
class QTcpSocket;
class MorvanePlugin;
class MvQtAbstractConnectionManager;
class MvQtAbstractSignalSerializer;
class MvQtBoundFunction;
class MvQtRPCServiceIntrospector;

// The debug switch shared by every element of the process.
extern bool mvqtDebugEnabled;

// A bound property: incoming messages of its name set it.
struct PropertyBinding
{
    QObject *object;
    int propertyIndex; // -1 when the class has no such property
    int connectionType;

    bool operator==(const PropertyBinding &other) const
    {
        return object == other.object && propertyIndex == other.propertyIndex && connectionType == other.connectionType;
    }
};

// A bound slot: incoming messages of its name invoke it.
struct SlotBinding
{
    QObject *object;
    QByteArray method; // bare method name
    int connectionType;

    bool operator==(const SlotBinding &other) const
    {
        return object == other.object && method == other.method && connectionType == other.connectionType;
    }
};

// The element's state and glue: the roles' sockets and buffers, the binding
// tables and the slots that the sockets and the connection manager call.
class MorvanePluginPrivate : public QObject
{
    Q_OBJECT

public:
    explicit MorvanePluginPrivate(MorvanePlugin *service);
    ~MorvanePluginPrivate() override;

    QTcpSocket *createServerSocket();
    enum AfterDelivery { KeepConnection, DropAfterwards };
    // Runs delivery as the delivery of one of device's signals, so that a
    // handler that replaces the socket or destroys the element cannot destroy
    // the device under its own emission. With DropAfterwards the server
    // connection is dropped afterwards, unless the handler replaced it. False
    // when the handler destroyed the element.
    bool deliver(QObject *device, const std::function<void()> &delivery, AfterDelivery after = KeepConnection);
    void releaseServerSocket(QTcpSocket *socket);
    void setConnectionManager(MvQtAbstractConnectionManager *manager);
    bool isServer() const;

    // Follows the destruction of a bound object, so that no table keeps it.
    void watch(QObject *object);
    void forget(QObject *object);

    void dispatch(quint64 id, const QString &name, const QVariant &a0, const QVariant &a1, const QVariant &a2,
                  const QVariant &a3, const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7);
    void dispatch(const QString &name, const QVariant &a0, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                  const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7);

    MorvanePlugin *service;
    MvQtRPCServiceIntrospector *introspector = nullptr;
    MvQtAbstractConnectionManager *connectionManager = nullptr;
    MvQtAbstractSignalSerializer *serializer;
    QPointer<QTcpSocket> serverSocket;
    MvQtFrameBuffer serverBuffer;
    QHash<quint64, MvQtFrameBuffer> clientBuffers;
    QHash<QString, QList<PropertyBinding>> propertyBindings;
    QHash<QString, QList<SlotBinding>> slotBindings;
    QHash<QPair<const QMetaObject *, QByteArray>, QList<QByteArray>> slotParameterTypes;
    QHash<quint64, MvQtBoundFunction *> clientReaders;
    // (class, notify signal index) to the index of the property it notifies.
    // The class is part of the key because method indexes of different
    // classes overlap; the sender's own meta-object is checked again on use.
    QHash<QPair<const QMetaObject *, int>, int> notifyProperties;
    QSet<QObject *> watchedObjects;
    // Sockets and client devices that are delivering a signal, and how
    // deeply nested.
    QHash<QObject *, int> deliveringDevices;

public Q_SLOTS:
    void propertyValueChanged();
    void clientConnected(QIODevice *dev, qulonglong id);
    void clientDisconnected(QIODevice *dev, qulonglong id);
    void clientData(qulonglong id);
    void serverData();

private:
    enum class Peer { Server, Client };
    MvQtFrameBuffer *bufferOf(Peer peer, quint64 id);
    bool isCurrent(Peer peer, quint64 id, const QObject *connection) const;
    void readFrames(Peer peer, quint64 id, const QObject *connection);
    void dropPeer(Peer peer, quint64 id);
    void dispatchMessage(Peer peer, quint64 id, const QString &name, const QVariant *values);
};

#endif // MORVANEPLUGIN_P_H
