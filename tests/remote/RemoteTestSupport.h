#pragma once

#include "agent/launch/AgentLauncher.h"
#include "support/QtPrinters.h"
#include "cloud/settings/HostIdentity.h"
#include "cloud/settings/SessionSettings.h"
#include "support/Async.h"
#include "support/FakeAgent.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <utility>
#include <vector>

namespace pontavo::test {

inline const QString kStandInXcrun = QStringLiteral(PONTAVO_BINARY_DIR "/tools/xcrun/xcrun");

// What the fake agent recorded of its runs: arguments, working folder, lines read.
using AgentRecord = FakeAgentRecord;

// A hermetic test whose agent is the fake agent, found as `claude` on PATH by the stand-in
// dry run, as on a machine without Xcode.
class FakeAgentTest : public HermeticTest {
protected:
    void SetUp() override {
        HermeticTest::SetUp();
        m_saved = {{"PATH", qgetenv("PATH")}, {"SHELL", qgetenv("SHELL")}};
        const QString agentDir = root() + QStringLiteral("/agents");
        QDir().mkpath(agentDir);
        ASSERT_TRUE(QFile::link(kFakeAgent, agentDir + QStringLiteral("/claude")));
        qputenv("PATH", QFile::encodeName(agentDir) + ":/usr/bin:/bin");
        qputenv("SHELL", "/bin/true");
        qputenv("PONTAVO_XCRUN", QFile::encodeName(kStandInXcrun));
        recordFile = root() + QStringLiteral("/agent-record");
        qputenv("FAKE_AGENT_RECORD", QFile::encodeName(recordFile));
        AgentLauncher::LoginShellPath::resetForTesting();
        setSharedKeyValueStore(nullptr);
        resetHostIdentifierForTesting();
    }

    void TearDown() override {
        for (const auto& [name, value] : m_saved) qputenv(name, value);
        for (const char* name : {"PONTAVO_XCRUN", "FAKE_AGENT_RECORD", "FAKE_AGENT_SCRIPT"}) qunsetenv(name);
        AgentLauncher::LoginShellPath::resetForTesting();
        setSharedKeyValueStore(nullptr);
        resetHostIdentifierForTesting();
        HermeticTest::TearDown();
    }

    // The script every agent started from now on plays.
    void agentScript(const QStringList& lines) {
        const QString file = writeFile(root() + QStringLiteral("/script-%1").arg(++m_scripts), lines.join(u'\n').toUtf8());
        qputenv("FAKE_AGENT_SCRIPT", QFile::encodeName(file));
    }

    AgentRecord agentRecord() const { return AgentRecord::read(recordFile); }
    // Waits until the agent has read `count` lines in all.
    bool waitForAgentLines(qsizetype count) {
        return runUntil([&] { return agentRecord().stdinLines.size() >= count; });
    }

    QString recordFile;

private:
    std::vector<std::pair<const char*, QByteArray>> m_saved;
    int m_scripts = 0;
};

// Lines of the fake agent's script.
inline QString controlRequestLine(const QString& requestID, const QString& tool, const QString& input) {
    return QStringLiteral(R"(out {"type":"control_request","request_id":"%1","request":{"subtype":"can_use_tool","tool_name":"%2","input":%3}})")
        .arg(requestID, tool, input);
}
inline QString resultLine(bool isError = false) {
    return QStringLiteral(R"(out {"type":"result","subtype":"success","is_error":%1,"result":"fertig"})")
        .arg(isError ? "true" : "false");
}

} // namespace pontavo::test
