#pragma once

// Builds agent transcript lines for tests: every line type and block the transcript reader
// looks at, with the keys it reads. Lines are written with Qt's JSON, independent of the
// parser under test.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>

namespace pontavo::test::transcript {

inline const QString kTimestamp = QStringLiteral("2025-06-01T10:00:00.250Z");

// Content blocks.
QJsonObject text(const QString& text);
QJsonObject thinking(const QString& text);
QJsonObject toolUse(const QString& id, const QString& name, const QJsonObject& input = {});
QJsonObject toolResult(const QString& toolUseID, const QJsonValue& content = QStringLiteral("ok"));
// Elements of a tool result's content list.
QJsonObject textElement(const QString& text);
QJsonObject imageElement(const QByteArray& bytes);

// A question tool call: each question with its option labels.
QJsonObject askUserQuestion(const QString& id, const QList<std::pair<QString, QStringList>>& questions);

QJsonObject usage(qint64 input, qint64 output, qint64 cacheRead = 0, qint64 cacheWrite = 0,
                  std::optional<qint64> thinking = std::nullopt);

// One transcript line. Empty strings and undefined values are left out of the JSON.
struct Line {
    QString type = QStringLiteral("user");
    QString uuid;
    QString timestamp = kTimestamp;
    bool sidechain = false;
    bool meta = false;
    QString gitBranch;
    QString cwd;
    QJsonValue content = QJsonValue::Undefined; // the message content: a string or a block list
    QString messageID;
    QString model;
    QJsonValue stopReason = QJsonValue::Undefined; // a string or null
    QJsonObject usage;
    QJsonObject toolUseResult;
    QJsonObject attachment;
    QJsonObject extra; // further top-level keys, written as given

    QJsonObject object() const;
    QByteArray json() const; // the line with its line feed
};

Line user(const QString& uuid, const QJsonValue& content);
Line assistant(const QString& uuid, const QJsonValue& content, const QString& stopReason = QStringLiteral("end_turn"));
// A hook line carrying messages the user sent while the agent worked.
Line midTurn(const QString& uuid, const QStringList& contents);
// The hook text the agent records for a message sent mid-turn.
QString midTurnText(const QString& message);
// Today's form of a message sent mid-turn: a queued command whose prompt is a string or a
// content list.
Line queuedCommand(const QString& uuid, const QJsonValue& prompt);
// The user line carrying answers to a question tool call.
Line answers(const QString& uuid, const QJsonObject& answers, const QStringList& questions);

QByteArray lines(std::initializer_list<Line> lines);
// Appends bytes to a file (creating it).
void append(const QString& path, const QByteArray& bytes);

} // namespace pontavo::test::transcript
