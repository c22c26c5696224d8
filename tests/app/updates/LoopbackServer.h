#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <chrono>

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
        QTimer::singleShot(answer.delay, socket, [socket, answer] {
            QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Length: " +
                              QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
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

    QTcpServer m_server;
    QMap<QString, Answer> m_answers;
    QMap<QString, int> m_hits;
    QMap<QTcpSocket*, QByteArray> m_buffers;
    QByteArray m_lastRequest;
};

} // namespace pontavo::test
