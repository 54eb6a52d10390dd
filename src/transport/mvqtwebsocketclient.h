// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTWEBSOCKETCLIENT_H
#define MVQTWEBSOCKETCLIENT_H

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <QtNetwork/QTcpSocket>

class QSslCertificate;
class QSslConfiguration;
class QWebSocket;

// The client role's connection to a server over a WebSocket (ws:// or
// wss://), such as through an HTTP proxy or a gateway that passes only
// WebSockets: a QTcpSocket to the element, so that the client role treats
// it as any server socket. It is connected once the opening handshake is
// over; every write is one binary message, every binary message arrives as
// bytes to read, and the WebSocket's loss or failure is the socket's.
class MvQtWebSocketClient : public QTcpSocket
{
    Q_OBJECT

public:
    explicit MvQtWebSocketClient(QObject *parent = nullptr);
    ~MvQtWebSocketClient() override;

    // Whether address is a WebSocket URL rather than a host.
    static bool isWebSocketUrl(const QString &address);

    // For wss: whom to trust and what to show.
    void setSslConfiguration(const QSslConfiguration &configuration);
    // Incoming messages above this size end the connection (1009).
    void setMaximumMessageSize(qint64 bytes);

    // Opens url; the port argument of connectToHost() is not used for a URL,
    // whose own port, or its scheme's, is.
    void openUrl(const QUrl &url);
    QUrl url() const { return m_url; }
    bool isSecure() const;
    // The server's certificate over wss; null otherwise.
    QSslCertificate peerCertificate() const;

    void connectToHost(const QString &hostName, quint16 port, OpenMode mode = ReadWrite,
                       NetworkLayerProtocol protocol = AnyIPProtocol) override;
    void disconnectFromHost() override;
    void close() override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool waitForConnected(int msecs = 30000) override;
    bool waitForReadyRead(int msecs = 30000) override;
    bool waitForBytesWritten(int msecs = 30000) override;
    bool waitForDisconnected(int msecs = 30000) override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void webSocketConnected();
    void webSocketLost();
    void webSocketFailed(QAbstractSocket::SocketError error);
    void binaryMessageReceived(const QByteArray &message);
    void textMessageReceived();

    QWebSocket *m_socket;
    QUrl m_url;
    QByteArray m_incoming;
    int m_readPosition = 0;
    bool m_closing = false;
    bool m_failureReported = false;
};

#endif // MVQTWEBSOCKETCLIENT_H
