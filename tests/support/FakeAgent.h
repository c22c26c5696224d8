#pragma once

// The fake agent of tests/fakes/agent and what it records of its runs.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace pontavo::test {

inline const QString kFakeAgent = QStringLiteral(PONTAVO_BINARY_DIR "/tests/fakes/agent/fake-agent");

// The file FAKE_AGENT_RECORD names: "arg", "cwd" and "env" lines at each run's start, "stdin"
// for every line read.
struct FakeAgentRecord {
    QStringList args;
    QString cwd; // of the last run
    int runs = 0;
    QStringList envNames;
    QStringList stdinLines;

    QList<QJsonObject> stdinObjects() const {
        QList<QJsonObject> out;
        for (const QString& line : stdinLines) out.append(QJsonDocument::fromJson(line.toUtf8()).object());
        return out;
    }
    // Every run starts with its arguments; the value after `option` in each run, in order.
    QStringList optionValues(const QString& option) const {
        QStringList out;
        for (qsizetype i = 0; i + 1 < args.size(); ++i)
            if (args[i] == option) out.append(args[i + 1]);
        return out;
    }

    static FakeAgentRecord read(const QString& file) {
        FakeAgentRecord r;
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return r;
        for (const QString& line : QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
            const QString kind = line.section(u' ', 0, 0);
            const QString value = line.section(u' ', 1);
            if (kind == u"arg") r.args.append(value);
            else if (kind == u"cwd") {
                r.cwd = value;
                ++r.runs;
            }
            else if (kind == u"env") r.envNames.append(value);
            else if (kind == u"stdin") r.stdinLines.append(value);
        }
        return r;
    }
};

} // namespace pontavo::test
