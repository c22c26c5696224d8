#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <memory>

namespace pontavo::test {

// A small HTTP/1.1 server on 127.0.0.1 for the update tests. Each path has a canned answer;
// an unknown path gets 404. It lives as long as the test that made it.
class LoopbackServer : public QObject {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        std::chrono::milliseconds delay{0}; // before anything is sent
        bool stall = false;                 // send nothing at all
        bool stallAfterHeaders = false;     // send the status line, headers and half the body
        // The body (or its half) in four pieces this far apart, so a client sees it arrive.
        std::chrono::milliseconds pieceDelay{0};
        qint64 stream = 0; // in place of the body: this many bytes without a length, as fast as they are taken
        std::chrono::milliseconds trickle{0}; // the body one byte at a time, this far apart
    };

    LoopbackServer() {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
            }
        });
    }

    QUrl url(const QString& path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    void set(const QString& path, Answer answer) { m_answers[path] = std::move(answer); }
    int hits(const QString& path) const { return m_hits.value(path); }
    QByteArray lastRequest() const { return m_lastRequest; }
    // Bytes of streamed or trickled bodies handed to the connection so far.
    qint64 bodyBytesSent() const { return m_bodyBytesSent; }

private:
    void read(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray request = buffer.left(end);
        buffer.clear();
        m_lastRequest = request;
        const QList<QByteArray> words = request.split(' ');
        const QString path = words.size() > 1 ? QString::fromLatin1(words[1]) : QString();
        m_hits[path] += 1;
        const Answer answer = m_answers.value(path, Answer{.status = 404, .body = "not here"});
        if (answer.stall) return;
        QTimer::singleShot(answer.delay, socket, [this, socket, answer] {
            QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Length: " +
                              QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
            if (answer.stream > 0) {
                socket->write("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n");
                streamBody(socket, answer.stream);
                return;
            }
            if (answer.trickle.count() > 0) {
                socket->write(head);
                trickleBody(socket, answer.body, answer.trickle);
                return;
            }
            const QByteArray body = answer.stallAfterHeaders ? answer.body.left(answer.body.size() / 2) : answer.body;
            if (answer.pieceDelay.count() <= 0) {
                socket->write(head + body);
                if (!answer.stallAfterHeaders) socket->disconnectFromHost();
                return;
            }
            socket->write(head);
            const qsizetype piece = (body.size() + 3) / 4;
            for (int i = 0; i < 4; ++i) {
                QTimer::singleShot(answer.pieceDelay * i, socket, [socket, answer, part = body.mid(i * piece, piece), i] {
                    socket->write(part);
                    if (i == 3 && !answer.stallAfterHeaders) socket->disconnectFromHost();
                });
            }
        });
    }

    // Keeps about a megabyte in the socket's buffer until `total` bytes have gone.
    void streamBody(QTcpSocket* socket, qint64 total) {
        auto left = std::make_shared<qint64>(total);
        auto refill = [this, socket, left] {
            static const QByteArray block(1 << 16, 'x');
            while (*left > 0 && socket->bytesToWrite() < (1 << 20)) {
                const qint64 n = std::min<qint64>(*left, block.size());
                socket->write(block.constData(), n);
                *left -= n;
                m_bodyBytesSent += n;
            }
            if (*left == 0) socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, refill);
        refill();
    }
    void trickleBody(QTcpSocket* socket, const QByteArray& body, std::chrono::milliseconds every) {
        auto* timer = new QTimer(socket);
        auto next = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [this, socket, timer, body, next] {
            if (*next >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            socket->write(body.mid((*next)++, 1));
            m_bodyBytesSent += 1;
        });
        timer->start(every);
    }

    qint64 m_bodyBytesSent = 0;
    QTcpServer m_server;
    QMap<QString, Answer> m_answers;
    QMap<QString, int> m_hits;
    QMap<QTcpSocket*, QByteArray> m_buffers;
    QByteArray m_lastRequest;
};

} // namespace pontavo::test
