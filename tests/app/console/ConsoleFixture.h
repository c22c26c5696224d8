#pragma once

// A console test's world: a project folder, a transcript path, and a dry run that names the
// fake agent with a script of the test's.

#include "agent/prompts/AgentPrompt.h"
#include "support/FakeAgent.h"
#include "support/Hermetic.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>


namespace pontavo::test {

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
        qputenv("PONTAVO_XCRUN", QFile::encodeName(xcrun)); // the fixture puts the environment back
    }

    QString dryRuns() const { return root() + "/dry-runs"; }
    QString recordFile() const { return root() + "/record"; }
    int dryRunCount() const { return lines(dryRuns()).size(); }
    FakeAgentRecord agentRecord() const { return FakeAgentRecord::read(recordFile()); }
    static QStringList lines(const QString& file) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    QString project;
    QString transcript;
};

} // namespace pontavo::test
