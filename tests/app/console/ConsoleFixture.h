#pragma once

// A console test's world: a project folder, a transcript path, and a dry run that names the
// fake agent with a script of the test's.

#include "agent/prompts/AgentPrompt.h"
#include "support/Hermetic.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <sys/stat.h>

#include <optional>

namespace pontavo::test {

inline const QString kFakeAgent = QStringLiteral(PONTAVO_BINARY_DIR "/tests/fakes/agent/fake-agent");

// Sets environment variables and puts the old values back afterwards.
class ConsoleEnv {
public:
    void set(const char* name, const QString& value) {
        if (!m_saved.contains(name))
            m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv(name, QFile::encodeName(value));
    }
    ~ConsoleEnv() {
        for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
            if (it.value()) qputenv(it.key().constData(), *it.value());
            else qunsetenv(it.key().constData());
        }
    }

private:
    QMap<QByteArray, std::optional<QByteArray>> m_saved;
};

inline QString promptLineForTest() {
    return QStringLiteral(R"(out {"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool",)"
                          R"("tool_name":"Bash","input":{"command":"ls"}}})");
}

inline AgentPrompt prompt(const QString& id, const QString& tool = QStringLiteral("Bash")) {
    return AgentPrompt{.requestID = id, .toolUseID = {}, .toolName = tool, .inputJSON = R"({"command":"ls"})"};
}

class ConsoleTest : public HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        project = root() + "/Projekt";
        QDir().mkpath(project);
        transcript = root() + "/sess-1.jsonl";
    }

    SessionSummary summary() const {
        return SessionSummary{.id = "sess-1", .title = "Titel", .lastActivity = {}, .fileURL = transcript};
    }

    // A dry run that names the fake agent with `script`; every run appends a line to dryRuns.
    void agentScript(const QStringList& script, bool dryRunFails = false) {
        const QString scriptFile = writeFile(root() + "/agent-script", script.join('\n').toUtf8());
        const QString xcrun = writeFile(
            root() + "/xcrun",
            QStringLiteral("#!/bin/sh\necho run >> '%1'\n%2printf '%s\\n' 'Environment:' '  FAKE_AGENT_SCRIPT=%3' "
                           "'  FAKE_AGENT_RECORD=%4' 'Full command:' \"'%5'\"\n")
                .arg(dryRuns(), dryRunFails ? QStringLiteral("echo kaputt; exit 1\n") : QString(), scriptFile,
                     recordFile(), kFakeAgent)
                .toUtf8());
        ::chmod(QFile::encodeName(xcrun).constData(), 0755);
        env.set("PONTAVO_XCRUN", xcrun);
    }

    QString dryRuns() const { return root() + "/dry-runs"; }
    QString recordFile() const { return root() + "/record"; }
    int dryRunCount() const { return lines(dryRuns()).size(); }
    QStringList recorded(const QString& kind) const {
        QStringList out;
        for (const QString& line : lines(recordFile()))
            if (line.section(' ', 0, 0) == kind) out.append(line.section(' ', 1));
        return out;
    }
    static QStringList lines(const QString& file) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    ConsoleEnv env;
    QString project;
    QString transcript;
};

} // namespace pontavo::test
