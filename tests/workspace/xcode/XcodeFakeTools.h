/*
 * Replaces the Xcode command-line tools with fake scripts and talks to them through files in one
 * scenario folder per test. SetUp creates that folder and exports its path and the script paths as
 * environment variables; the setters write files named after a key plus a suffix, and calls()
 * reads back the log of invocations. The setters need SetUp to have run, because they build their
 * paths from m_scenario. Waiting for a tool means polling its log, so those helpers work by
 * repeated reading, not by signals.
 */
#pragma once

#include "platform/Paths.h"
#include "support/Hermetic.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "workspace/xcode/XcodeOptions.h"

#include <ostream>

namespace pontavo {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in this
// namespace. It lets a failed comparison show the four fields as text.
inline void PrintTo(const XcodeOptions::Destination& d, std::ostream* os) {
    *os << "{" << d.id.toStdString() << ", " << d.name.toStdString() << ", " << d.kind.toStdString() << ", "
        << d.detail.toStdString() << "}";
}
} // namespace pontavo

namespace pontavo::test {

// Points the Xcode tools at the fake scripts of tests/fakes/xcode, steered through a scenario
// folder per test (see tests/fakes/xcode/common.sh for its files).
class XcodeFakeTest : public HermeticTest {
protected:
    void SetUp() override {
        // The base fixture goes first because the paths below are built on root().
        HermeticTest::SetUp();
        m_scenario = root() + QStringLiteral("/xcode");
        QDir().mkpath(m_scenario);
        QDir().mkpath(projectFolder());
        qputenv("PONTAVO_FAKE_XCODE", QFile::encodeName(m_scenario));
        for (const auto& [var, name] : {std::pair{"PONTAVO_XCODEBUILD", "xcodebuild"}, std::pair{"PONTAVO_XCRUN", "xcrun"},
                                        std::pair{"PONTAVO_OPEN", "open"}, std::pair{"PONTAVO_ICTOOL", "ictool"}})
            qputenv(var, QFile::encodeName(fake(QString::fromLatin1(name))));
    }
    void TearDown() override {
        // The same five variables as in SetUp. One added there has to be added here too, or it
        // would stay set for later tests in the same process.
        for (const char* var : {"PONTAVO_FAKE_XCODE", "PONTAVO_XCODEBUILD", "PONTAVO_XCRUN", "PONTAVO_OPEN", "PONTAVO_ICTOOL"})
            qunsetenv(var);
        HermeticTest::TearDown();
    }

    // The scripts are taken from the build folder; the macro must be a string literal, since it is
    // joined to the path at compile time.
    static QString fake(const QString& name) {
        return QStringLiteral(PONTAVO_BINARY_DIR "/tests/fakes/xcode/") + name;
    }
    QString scenario() const { return m_scenario; }
    // The project folder the tools are run in ("<root>/Projekt"), created by SetUp.
    QString projectFolder() const { return root() + QStringLiteral("/Projekt"); }

    void setOutput(const QString& key, const QByteArray& out) const { writeFile(m_scenario + u'/' + key + QStringLiteral(".out"), out); }
    void setStatus(const QString& key, int status) const { setValue(key, QStringLiteral("status"), status); }
    void setSleep(const QString& key, int seconds) const { setValue(key, QStringLiteral("sleep"), seconds); }
    void setInterruptStatus(const QString& key, int status) const { setValue(key, QStringLiteral("intstatus"), status); }
    void setKilledBy(const QString& key, int signal) const { setValue(key, QStringLiteral("kill"), signal); }
    void setOrphan(const QString& key) const { writeFile(m_scenario + u'/' + key + QStringLiteral(".orphan"), {}); }

    // Every call so far: the tool name followed by its arguments.
    std::vector<QStringList> calls() const {
        // The log is read afresh on each call. While no tool has run there is no file, and the
        // result is an empty list.
        QFile f(m_scenario + QStringLiteral("/calls.log"));
        std::vector<QStringList> out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // Splitting at tabs keeps empty arguments: "open\t\tx" gives three entries.
            if (!line.isEmpty()) out.push_back(QString::fromUtf8(line).split(u'\t'));
        }
        return out;
    }
    std::vector<QStringList> callsOf(const QString& tool) const {
        std::vector<QStringList> out;
        for (auto& c : calls()) {
            // The tool name is cut off, so index 0 in a test is the first argument.
            if (c.first() == tool) out.push_back(c.mid(1));
        }
        return out;
    }

    // Waits (really, briefly) until a fake has logged its n-th call.
    bool waitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        // Counts the calls of all tools together. The test is >= because polling may see the count
        // only after it has passed n.
        return waitFor([&] { return calls().size() >= n; }, limit);
    }
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            // The limit is checked only after done() has said no, so a condition that comes true
            // during the last sleep still counts.
            if (timer.elapsed() > limit.count()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Entries of the per-user temporary folder whose names begin with prefix.
    QStringList tempEntries(const QString& prefix) const;

private:
    void setValue(const QString& key, const QString& kind, int value) const {
        // For example, setStatus("simctl-list", 2) writes "2\n" to simctl-list.status. A second
        // call with the same key and kind replaces the value.
        writeFile(m_scenario + u'/' + key + u'.' + kind, QByteArray::number(value) + '\n');
    }
    QString m_scenario;
};

inline QStringList XcodeFakeTest::tempEntries(const QString& prefix) const {
    QStringList out;
    // Files, folders and hidden entries are all listed, so a leftover of whatever sort is noticed.
    for (const QString& name : QDir(paths::tempDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        if (name.startsWith(prefix)) out.append(name);
    return out;
}

} // namespace pontavo::test
