// SPDX-License-Identifier: BSD-3-Clause
#ifndef MORVANEENDPOINT_H
#define MORVANEENDPOINT_H

#include "service/morvaneplugin.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtQml/QJSValue>
#include <QtQml/QQmlListProperty>
#include <QtQml/QQmlParserStatus>

class MorvaneEndpointPrivate;
class MorvanePendingCall;

// The QML element "MorvaneEndpoint" (Morvane 2.1): the 2.0 element, unchanged
// on the wire and in every 2.0 method and signal, with its state as
// properties, catch-up of late clients, reconnection, keep-alives, answers to
// one client, one error signal for both roles, TLS for both roles and a list
// of the message names that peers may send. Morvane 2.2 (revision 2) adds
// read-only state and who the peers are.
class MorvaneEndpoint : public MorvanePlugin, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)

    Q_PROPERTY(bool listening READ isListening NOTIFY listeningChanged)
    Q_PROPERTY(int port READ port NOTIFY portChanged)
    Q_PROPERTY(int clientCount READ clientCount NOTIFY clientCountChanged)
    Q_PROPERTY(QVariantList clients READ clientIdList NOTIFY clientsChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY connectedChanged)
    Q_PROPERTY(qulonglong currentClient READ currentClient NOTIFY currentClientChanged)

    // The list handle never changes; what it holds is read when bound.
    Q_PROPERTY(QQmlListProperty<QObject> objects READ objects) // clazy:exclude=qproperty-without-notify
    Q_PROPERTY(bool syncOnConnect READ syncOnConnect WRITE setSyncOnConnect NOTIFY syncOnConnectChanged)
    Q_PROPERTY(int reconnectDelay READ reconnectDelay WRITE setReconnectDelay NOTIFY reconnectDelayChanged)
    Q_PROPERTY(int connectTimeout READ connectTimeout WRITE setConnectTimeout NOTIFY connectTimeoutChanged)
    Q_PROPERTY(int keepAlive READ keepAlive WRITE setKeepAlive NOTIFY keepAliveChanged)
    Q_PROPERTY(qint64 sendBufferLimit READ sendBufferLimit WRITE setSendBufferLimit NOTIFY sendBufferLimitChanged)

    Q_PROPERTY(bool secure READ isSecure WRITE setSecure NOTIFY secureChanged)
    Q_PROPERTY(QString certificate READ certificate WRITE setCertificate NOTIFY certificateChanged)
    Q_PROPERTY(QString privateKey READ privateKey WRITE setPrivateKey NOTIFY privateKeyChanged)
    Q_PROPERTY(QString privateKeyPassphrase READ privateKeyPassphrase WRITE setPrivateKeyPassphrase NOTIFY
                   privateKeyPassphraseChanged)
    Q_PROPERTY(QStringList caCertificates READ caCertificates WRITE setCaCertificates NOTIFY caCertificatesChanged)
    Q_PROPERTY(
        QStringList peerFingerprints READ peerFingerprints WRITE setPeerFingerprints NOTIFY peerFingerprintsChanged)
    Q_PROPERTY(bool requireClientCertificate READ requireClientCertificate WRITE setRequireClientCertificate NOTIFY
                   requireClientCertificateChanged)
    Q_PROPERTY(QStringList allowedNames READ allowedNames WRITE setAllowedNames NOTIFY allowedNamesChanged)
    Q_PROPERTY(bool readOnly READ isReadOnly WRITE setReadOnly NOTIFY readOnlyChanged REVISION 2)
    Q_PROPERTY(QVariantMap serverInfo READ serverInfo NOTIFY serverInfoChanged REVISION 2)
    Q_PROPERTY(int callTimeout READ callTimeout WRITE setCallTimeout NOTIFY callTimeoutChanged REVISION 2)
    Q_PROPERTY(QString broker READ broker WRITE setBroker NOTIFY brokerChanged REVISION 2)
    Q_PROPERTY(bool webSockets READ webSockets WRITE setWebSockets NOTIFY webSocketsChanged REVISION 2)
    Q_PROPERTY(
        QStringList allowedOrigins READ allowedOrigins WRITE setAllowedOrigins NOTIFY allowedOriginsChanged REVISION 2)
    Q_PROPERTY(QString brokerCredentials READ brokerCredentials WRITE setBrokerCredentials NOTIFY
                   brokerCredentialsChanged REVISION 2)

public:
    // QAbstractSocket::SocketError, for QML: MorvaneEndpoint.ConnectionRefusedError.
    enum SocketError {
        UnknownSocketError = QAbstractSocket::UnknownSocketError,
        ConnectionRefusedError = QAbstractSocket::ConnectionRefusedError,
        RemoteHostClosedError = QAbstractSocket::RemoteHostClosedError,
        HostNotFoundError = QAbstractSocket::HostNotFoundError,
        SocketAccessError = QAbstractSocket::SocketAccessError,
        SocketResourceError = QAbstractSocket::SocketResourceError,
        SocketTimeoutError = QAbstractSocket::SocketTimeoutError,
        DatagramTooLargeError = QAbstractSocket::DatagramTooLargeError,
        NetworkError = QAbstractSocket::NetworkError,
        AddressInUseError = QAbstractSocket::AddressInUseError,
        SocketAddressNotAvailableError = QAbstractSocket::SocketAddressNotAvailableError,
        UnsupportedSocketOperationError = QAbstractSocket::UnsupportedSocketOperationError,
        UnfinishedSocketOperationError = QAbstractSocket::UnfinishedSocketOperationError,
        ProxyAuthenticationRequiredError = QAbstractSocket::ProxyAuthenticationRequiredError,
        SslHandshakeFailedError = QAbstractSocket::SslHandshakeFailedError,
        ProxyConnectionRefusedError = QAbstractSocket::ProxyConnectionRefusedError,
        ProxyConnectionClosedError = QAbstractSocket::ProxyConnectionClosedError,
        ProxyConnectionTimeoutError = QAbstractSocket::ProxyConnectionTimeoutError,
        ProxyNotFoundError = QAbstractSocket::ProxyNotFoundError,
        ProxyProtocolError = QAbstractSocket::ProxyProtocolError,
        OperationError = QAbstractSocket::OperationError,
        SslInternalError = QAbstractSocket::SslInternalError,
        SslInvalidUserDataError = QAbstractSocket::SslInvalidUserDataError,
        TemporaryError = QAbstractSocket::TemporaryError,
    };
    Q_ENUM(SocketError)

    // The longest wait between two attempts to reconnect.
    static constexpr int MaximumReconnectDelayMs = 30 * 1000;
    static constexpr int DefaultConnectTimeoutMs = 30 * 1000;
    // A peer that sends keep-alives is dropped after this many intervals
    // without a byte from it.
    static constexpr int KeepAliveMissesAllowed = 3;
    static constexpr int DefaultCallTimeoutMs = 30 * 1000;
    // A peer that has not greeted within this time speaks no calls.
    static constexpr int GreetingTimeoutMs = 2000;
    // Calls under way on one connection, each way.
    static constexpr int MaximumCallsInFlight = 256;

    explicit MorvaneEndpoint(QObject *parent = nullptr);
    ~MorvaneEndpoint() override;

    bool isListening() const;
    int port() const;
    int clientCount() const;
    QVariantList clientIdList() const;
    bool isConnected() const;
    qulonglong currentClient() const;

    QQmlListProperty<QObject> objects();
    bool syncOnConnect() const;
    void setSyncOnConnect(bool sync);
    int reconnectDelay() const;
    void setReconnectDelay(int ms);
    int connectTimeout() const;
    void setConnectTimeout(int ms);
    int keepAlive() const;
    void setKeepAlive(int ms);
    qint64 sendBufferLimit() const;
    void setSendBufferLimit(qint64 bytes);

    // The TLS settings are read at each listen() and connect(); a change
    // leaves connections that exist as they are.
    bool isSecure() const;
    void setSecure(bool secure);
    QString certificate() const;
    void setCertificate(const QString &file);
    QString privateKey() const;
    void setPrivateKey(const QString &file);
    QString privateKeyPassphrase() const;
    void setPrivateKeyPassphrase(const QString &passphrase);
    QStringList caCertificates() const;
    void setCaCertificates(const QStringList &files);
    QStringList peerFingerprints() const;
    void setPeerFingerprints(const QStringList &fingerprints);
    bool requireClientCertificate() const;
    void setRequireClientCertificate(bool require);
    QStringList allowedNames() const;
    void setAllowedNames(const QStringList &names);
    // Peers may call the bound functions and hear of property changes, but
    // set no bound property.
    bool isReadOnly() const;
    void setReadOnly(bool readOnly);
    // The server's address, port, TLS identity and the time of connection;
    // empty without a connection.
    QVariantMap serverInfo() const;
    // The same of one client; empty, after a warning, for an unknown id.
    Q_REVISION(2) Q_INVOKABLE QVariantMap clientInfo(const QVariant &id) const;
    int callTimeout() const;
    void setCallTimeout(int ms);
    // The server role reached through relays and NATS, in place of listen():
    // "nats://host:port[,nats://host:port...][/space]", tls:// for TLS, with
    // "user:password@" or "token@" if need be. Joined when the
    // document is complete, or at once when set later.
    QString broker() const;
    void setBroker(const QString &address);
    // A file of "user=" and "password=" lines, or a "token=" line, for a
    // NATS server that asks who joins; read when the endpoint joins. The
    // TLS properties (caCertificates, peerFingerprints, certificate,
    // privateKey) serve the link to a tls:// server.
    QString brokerCredentials() const;
    void setBrokerCredentials(const QString &fileName);
    // WebSocket clients on the listening port beside TCP ones, from the
    // next listen() on; wss when secure.
    bool webSockets() const;
    void setWebSockets(bool enabled);
    // The Origins of the browser pages that may connect; a change applies
    // to connections from then on.
    QStringList allowedOrigins() const;
    void setAllowedOrigins(const QStringList &origins);

    // Calls from C++: the server of the client role, or one client. The
    // pending call is a child of the endpoint.
    MorvanePendingCall *startCall(const QString &name, const QVariantList &arguments = QVariantList());
    MorvanePendingCall *startCallTo(qulonglong clientId, const QString &name,
                                    const QVariantList &arguments = QVariantList());

    // One message to one client (ids a number) or to several (a list of
    // numbers), as call(ids, ...) sends it.
    Q_INVOKABLE void sendTo(const QVariant &ids, const QString &name, const QVariant &a0 = QVariant(),
                            const QVariant &a1 = QVariant(), const QVariant &a2 = QVariant(),
                            const QVariant &a3 = QVariant(), const QVariant &a4 = QVariant(),
                            const QVariant &a5 = QVariant(), const QVariant &a6 = QVariant(),
                            const QVariant &a7 = QVariant());

    // A call to the server, or to one client: a Promise fulfilled with the
    // peer's result or rejected with an Error that has code and message.
    Q_REVISION(2)
    Q_INVOKABLE QJSValue callServer(const QString &name, const QVariant &a0 = QVariant(),
                                    const QVariant &a1 = QVariant(), const QVariant &a2 = QVariant(),
                                    const QVariant &a3 = QVariant(), const QVariant &a4 = QVariant(),
                                    const QVariant &a5 = QVariant(), const QVariant &a6 = QVariant());
    Q_REVISION(2)
    Q_INVOKABLE QJSValue callTo(const QVariant &clientId, const QString &name, const QVariant &a0 = QVariant(),
                                const QVariant &a1 = QVariant(), const QVariant &a2 = QVariant(),
                                const QVariant &a3 = QVariant(), const QVariant &a4 = QVariant(),
                                const QVariant &a5 = QVariant(), const QVariant &a6 = QVariant());

    // Shares model, a list model (a QML ListModel or any
    // QAbstractItemModel's top rows), with every MorvaneListModel of the
    // name on the clients; another model of the name takes its place.
    Q_REVISION(2) Q_INVOKABLE bool shareModel(const QString &name, QObject *model);
    Q_REVISION(2) Q_INVOKABLE bool unshareModel(const QString &name);

    void classBegin() override;
    void componentComplete() override;

Q_SIGNALS:
    void listeningChanged();
    void portChanged();
    void clientCountChanged();
    void clientsChanged();
    void connectedChanged();
    void currentClientChanged();
    void syncOnConnectChanged();
    void reconnectDelayChanged();
    void connectTimeoutChanged();
    void keepAliveChanged();
    void sendBufferLimitChanged();
    void secureChanged();
    void certificateChanged();
    void privateKeyChanged();
    void privateKeyPassphraseChanged();
    void caCertificatesChanged();
    void peerFingerprintsChanged();
    void requireClientCertificateChanged();
    void allowedNamesChanged();
    Q_REVISION(2) void readOnlyChanged();
    Q_REVISION(2) void serverInfoChanged();
    void errorOccurred(int code, const QString &message);
    Q_REVISION(2) void callTimeoutChanged();
    Q_REVISION(2) void brokerChanged();
    Q_REVISION(2) void webSocketsChanged();
    Q_REVISION(2) void allowedOriginsChanged();
    Q_REVISION(2) void brokerCredentialsChanged();

protected:
    // For a subclass that brings its own private object (the relay's).
    MorvaneEndpoint(MorvaneEndpointPrivate &dd, QObject *parent);

private:
    Q_DECLARE_PRIVATE(MorvaneEndpoint)
};

#endif // MORVANEENDPOINT_H
