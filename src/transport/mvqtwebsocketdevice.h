// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTWEBSOCKETDEVICE_H
#define MVQTWEBSOCKETDEVICE_H

#include <QtCore/QByteArray>
#include <QtCore/QIODevice>
#include <QtNetwork/QHostAddress>

class QWebSocket;

// A WebSocket as the byte stream that a peer connection reads and writes.
// Every write is one binary message, so the one write per turn that a
// connection's batch makes costs one message however many frames it holds;
// every binary message that arrives is appended to what may be read. A text
// message, which carries no frames, closes the connection with 1003.
//
// The device takes the socket. Closing it closes the WebSocket with 1000
// (or the code of refuse()); a socket that still has its closing handshake
// to finish outlives the device until it has, or DrainTimeoutMs, as a child
// of the device's parent. The loss
// of the connection, however it comes, is readChannelFinished(), once.
class MvQtWebSocketDevice : public QIODevice
{
    Q_OBJECT

public:
    static constexpr int DrainTimeoutMs = 5000;

    // The socket must be connected; it becomes the device's child. secure:
    // it runs over TLS (wss).
    explicit MvQtWebSocketDevice(QWebSocket *socket, bool secure = false, QObject *parent = nullptr);
    ~MvQtWebSocketDevice() override;

    QWebSocket *webSocket() const { return m_socket; }
    QHostAddress peerAddress() const { return m_peerAddress; }
    quint16 peerPort() const { return m_peerPort; }
    // The page's origin; empty for a peer that is no browser page.
    QString origin() const { return m_origin; }
    bool isSecure() const { return m_secure; }
    // "peer at 127.0.0.1:5000", for warnings.
    QString describe() const;

    // Incoming messages above this size end the connection (1009).
    void setMaximumMessageSize(qint64 bytes);

    // Closes the WebSocket with code and reason; the loss follows.
    void refuse(int code, const QString &reason);

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    void close() override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    void binaryMessageReceived(const QByteArray &message);
    void textMessageReceived();
    void socketDisconnected();
    void letSocketGo();

    QWebSocket *m_socket;
    QByteArray m_incoming;
    int m_readPosition = 0;
    QHostAddress m_peerAddress;
    quint16 m_peerPort = 0;
    QString m_origin;
    qint64 m_maximumMessageSize = 0;
    bool m_secure = false;
    bool m_closing = false;
    bool m_lost = false;
};

#endif // MVQTWEBSOCKETDEVICE_H
