/*
 * Runs the built host as a child process and drives it from outside, with a separate cloud tool
 * for reading and writing records. SetUp builds the environment in env, and every process started
 * here takes a copy of it, so a test changes env or calls useFakeAgent before start. From there a
 * test usually saves a command record, waits for its outcome, and checks the log, the
 * subscriptions table or the agents found in /proc. TearDown ends whatever hosts still run.
 */
#pragma once

// The real host program in a home of its own, with no display, watched through its log and the
// local cloud database, the way the phone would.

#include "support/Async.h"
#include "support/FakeAgent.h"
#include "support/Hermetic.h"
#include "support/QtPrinters.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <vector>

namespace pontavo::test {

using namespace std::chrono_literals;

// Both programs are taken from the build tree, through a path joined at compile time, so they have
// to be built before a test can start them.
inline const QString kHost = QStringLiteral(PONTAVO_BINARY_DIR "/src/app/pontavo");
inline const QString kCloudTool = QStringLiteral(PONTAVO_BINARY_DIR "/tools/pontavo-cloud/pontavo-cloud");

// The fake agents alive that were started on `session`; ended ones waiting to be reaped are
// not counted.
inline QList<pid_t> agentsOn(const QString& session) {
    QList<pid_t> pids;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const pid_t pid = pid_t(name.toInt(&numeric));
        if (!numeric) continue;
        // A process may end at any moment during the scan, so a file that no longer opens means
        // skipping that entry, not failing.
        QFile cmdline(QStringLiteral("/proc/") + name + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        // The arguments are separated by NUL bytes. The first must be the fake agent's own path,
        // so a wrapper script still in its shell lines does not count yet, and the session must be
        // one whole argument, not part of one.
        if (QFile::decodeName(args.value(0)) != kFakeAgent || !args.contains(session.toUtf8())) continue;
        QFile stat(QStringLiteral("/proc/") + name + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // The program name stands in parentheses and may itself contain spaces or ")", so the last
        // ")" is the one that ends it. In "4711 (sh) Z 1" it is at index 8 and the state letter at
        // 10, hence close + 2; "Z" is a zombie.
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0 || line.mid(close + 2, 1) == "Z") continue;
        pids.append(pid);
    }
    return pids;
}

class HostProcessTest : public test::HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        QDir().mkpath(root() + QStringLiteral("/run"));
        // A runtime directory must be accessible to its owner alone, and mkpath leaves the mode to
        // the umask.
        QFile::setPermissions(root() + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env = QProcessEnvironment::systemEnvironment();
        // A developer's desktop session would otherwise pass its display on to the host.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root() + QStringLiteral("/run"));
        env.insert(QStringLiteral("PONTAVO_XCRUN"), QStringLiteral(PONTAVO_BINARY_DIR "/tools/xcrun/xcrun"));
        // No machine services: the host must get along without them.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + root() + QStringLiteral("/no-bus"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + root() + QStringLiteral("/no-bus"));
    }
    void TearDown() override {
        // Hosts end before the base class's teardown, so that none still writes below root() while
        // it runs. Waiting also reaps the killed process.
        for (auto& host : hosts) {
            if (host->state() != QProcess::NotRunning) {
                host->kill();
                host->waitForFinished(5000);
            }
        }
        HermeticTest::TearDown();
    }

    // The reference stays valid until the fixture is destroyed, even when further hosts are
    // started, because the vector holds pointers and not the processes themselves. A failed start
    // is recorded as a test failure, yet the process is still returned.
    QProcess& start(const QStringList& arguments = {}) {
        hosts.push_back(std::make_unique<QProcess>());
        QProcess& host = *hosts.back();
        host.setProcessEnvironment(env);
        host.setWorkingDirectory(root());
        host.start(kHost, arguments);
        EXPECT_TRUE(host.waitForStarted(5000));
        return host;
    }

    // Reads the whole file anew on each call; a log not yet written gives an empty list.
    QStringList logLines() const {
        QFile file(dataHome() + QStringLiteral("/CorvessaHost/host.log"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    bool logged(const QString& text) const {
        for (const QString& line : logLines()) {
            if (line.contains(text)) return true;
        }
        return false;
    }

    struct ToolRun {
        int exit = -1;
        QByteArray output;
    };
    ToolRun cloud(const QStringList& arguments, const QByteArray& input = {}) const {
        QProcess tool;
        tool.setProcessEnvironment(env);
        tool.start(kCloudTool, arguments);
        tool.write(input);
        // Closing the channel gives the tool its end of input; without it, a tool reading standard
        // input would wait for more.
        tool.closeWriteChannel();
        tool.waitForFinished(20'000);
        return {tool.exitCode(), tool.readAllStandardOutput()};
    }
    // -1 tells a failed tool run from a type that has no records, which gives 0.
    int recordCount(const QString& type) const {
        const ToolRun run = cloud({QStringLiteral("list"), QStringLiteral("--type"), type});
        return run.exit == 0 ? int(QJsonDocument::fromJson(run.output).array().size()) : -1;
    }
    QString databasePath() const {
        return dataHome() + QStringLiteral("/CorvessaHost/cloud/iCloud.Brenvik.Corvessa.sqlite");
    }
    // A record's fields as the cloud tool prints them; empty when there is none.
    QJsonObject fields(const QString& recordName) const {
        return QJsonDocument::fromJson(cloud({QStringLiteral("get"), recordName}).output)
            .object()[QStringLiteral("fields")]
            .toObject();
    }
    // Fields come back wrapped by type, as {"string": "pending"}. A missing field, or one of
    // another type such as a date, gives an empty string.
    static QString text(const QJsonObject& fields, const QString& key) {
        return fields[key].toObject()[QStringLiteral("string")].toString();
    }
    // A pending command of the phone, "cmd-" + id, made now; `extra` adds or replaces fields.
    void saveCommand(const QString& id, const QString& kind, const QJsonObject& extra = {}) const {
        QJsonObject fields{
            {QStringLiteral("commandID"), id},
            {QStringLiteral("sessionID"), QString()},
            {QStringLiteral("kind"), kind},
            {QStringLiteral("createdAt"),
             QJsonObject{{QStringLiteral("date"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}}},
            {QStringLiteral("status"), QStringLiteral("pending")},
            {QStringLiteral("hostID"), QString()},
        };
        // Runs after the defaults are in place, so extra wins: a "sessionID" in it replaces the
        // empty one, and an unknown key is added.
        for (auto it = extra.begin(); it != extra.end(); ++it) fields.insert(it.key(), it.value());
        const QJsonObject command{{QStringLiteral("recordName"), QStringLiteral("cmd-") + id},
                                  {QStringLiteral("recordType"), QStringLiteral("ZRCommand")},
                                  {QStringLiteral("fields"), fields}};
        // A failed assertion leaves only this function; the calling test goes on.
        ASSERT_EQ(cloud({QStringLiteral("save"), QStringLiteral("-")}, QJsonDocument(command).toJson()).exit, 0);
    }
    // The command's status once it is no longer pending, followed by its error text; "pending"
    // when that does not happen within `timeout`.
    QString outcome(const QString& id, std::chrono::milliseconds timeout = 10s) const {
        QJsonObject saved;
        // A record that cannot be read counts as not finished, so if it never appears the result
        // is empty, not "pending". Status and error are joined without a separator: "failed" with
        // "gone" gives "failedgone".
        test::runUntil(
            [&] {
                saved = fields(QStringLiteral("cmd-") + id);
                return !saved.isEmpty() && text(saved, QStringLiteral("status")) != u"pending";
            },
            timeout);
        return text(saved, QStringLiteral("status")) + text(saved, QStringLiteral("error"));
    }
    // The fake agent found as `claude` on PATH, the way a machine without Xcode runs it, playing
    // the scripts of `scripts` (see the fake agent); `preamble` are shell lines before it starts.
    void useFakeAgent(const QString& scripts, const QString& preamble = {}) {
        const QString bin = root() + QStringLiteral("/bin");
        const QString claude = writeFile(
            bin + QStringLiteral("/claude"),
            QStringLiteral("#!/bin/sh\n%1\nFAKE_AGENT_MODE=current FAKE_AGENT_SCRIPTS='%2' exec '%3' \"$@\"\n")
                .arg(preamble, scripts, kFakeAgent)
                .toUtf8());
        QFile::setPermissions(claude, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
    }
    // A finished conversation of the project, in the agent's transcript folder for it: a
    // question and its answer. Returns the session's identifier.
    QString writeEarlierSession(const QString& project) const {
        // The agent's own folder name for a project: every character but ASCII letters and digits as "-".
        QString folder = project;
        // isLetterOrNumber also accepts letters such as "ü", so the limit of 128 is needed:
        // "/home/u/Grün 2" becomes "-home-u-Gr-n-2".
        for (QChar& c : folder)
            if (!(c.isLetterOrNumber() && c.unicode() < 128)) c = u'-';
        const QString transcripts =
            home() + QStringLiteral("/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig/projects/") + folder;
        const QString session = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QByteArray lines;
        for (const QJsonObject& message :
             {QJsonObject{{"role", "user"}, {"content", "Früher"}},
              QJsonObject{{"role", "assistant"},
                          {"stop_reason", "end_turn"},
                          {"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", "Ja"}}}}}}) {
            // One compact object per line, because an indented one would spread over several. Both
            // lines name the session that is also the file's name.
            lines += QJsonDocument(QJsonObject{{"type", message["role"]},
                                               {"uuid", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                               {"sessionId", session},
                                               {"cwd", project},
                                               {"timestamp", "2026-01-05T10:00:00.000Z"},
                                               {"message", message}})
                         .toJson(QJsonDocument::Compact) +
                     '\n';
        }
        writeFile(transcripts + u'/' + session + QStringLiteral(".jsonl"), lines);
        return session;
    }
    // Reads the database directly. Opening read-only never creates the file, so a missing database
    // gives an empty list, as does a missing table.
    QStringList subscriptions() const {
        const QByteArray path = QFile::encodeName(databasePath());
        sqlite3* db = nullptr;
        QStringList ids;
        if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT id FROM subscriptions", -1, &statement, nullptr) == SQLITE_OK) {
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    ids << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
                }
            }
            // The statement must be finalized before the connection closes; a null one, after a
            // failed prepare, is harmless.
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return ids;
    }
    // Only waits; the caller must have given the host a reason to end. A host that never started
    // counts as ended.
    static bool endsInTime(QProcess& host, std::chrono::milliseconds timeout = 20s) {
        return test::runUntil([&] { return host.state() == QProcess::NotRunning; }, timeout);
    }

    QProcessEnvironment env;
    // Every host started in the test, ended ones included, in order of starting.
    std::vector<std::unique_ptr<QProcess>> hosts;
};

} // namespace pontavo::test
