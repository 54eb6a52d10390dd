// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTMODELREGISTRY_H
#define MVQTMODELREGISTRY_H

#include "serialization/mvqtabstractsignalserializer.h"
#include "service/mvqtsharedmodel.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>

class MorvaneEndpointPrivate;
class MorvaneListModel;
class MvQtPeerConnection;

// An endpoint's list models: those it shares in the server role, the names
// clients asked for before they were shared, and the replicas of the client
// role, each of which hears the frames of its name.
class MvQtModelRegistry : public QObject, public MvQtSharedModel::Host
{
    Q_OBJECT

public:
    // Names one client may wait for before they are shared.
    static constexpr int MaximumWaitingNames = 64;

    explicit MvQtModelRegistry(MorvaneEndpointPrivate *endpoint);
    ~MvQtModelRegistry() override;

    bool share(const QString &name, QAbstractItemModel *model);
    bool unshare(const QString &name);
    MvQtSharedModel *shared(const QString &name) const { return m_shared.value(name); }

    void frameReceived(MvQtPeerConnection *connection, const QString &frameName, const MvQtValues &values);
    // A frame from the server for the replicas of name.
    void replicaFrameReceived(const QString &name, const MvQtValues &values);
    // A client's request or leave for name.
    void requestReceived(quint64 clientId, const QString &name, int op);
    void clientGone(quint64 clientId);

    void attachReplica(const QString &name, MorvaneListModel *replica);
    void detachReplica(const QString &name, MorvaneListModel *replica);
    // A frame of a replica to the server; false without a connection.
    bool sendToServer(const QString &name, int op, qint32 seq);

    // MvQtSharedModel::Host
    const MvQtAbstractSignalSerializer *modelSerializer() const override;
    MvQtPeerConnection *modelSubscriber(quint64 clientId) const override;
    void modelRowsRefused(const QString &name, const QString &reason) override;

private:
    void sendAbsent(quint64 clientId, const QString &name);

    MorvaneEndpointPrivate *const d;
    QHash<QString, MvQtSharedModel *> m_shared;
    QHash<QString, QSet<quint64>> m_waiting;
    QHash<quint64, int> m_waitingCount;
    QHash<QString, QList<QPointer<MorvaneListModel>>> m_replicas;
};

#endif // MVQTMODELREGISTRY_H
