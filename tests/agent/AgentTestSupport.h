#pragma once

#include "agent/session/AgentEvent.h"
#include "platform/DebugLog.h"
#include "support/QtPrinters.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <vector>

namespace pontavo::test {

// Compact text of an event for comparisons: "started(s1)", "prompt(r1 Bash {...} tu1)", "exited".
inline QString describeEvent(const AgentEvent& event) {
    struct Visitor {
        QString operator()(const AgentEvent::Started& e) const { return "started(" + e.sessionID + ")"; }
        QString operator()(const AgentEvent::Text& e) const { return "text(" + e.text + ")"; }
        QString operator()(const AgentEvent::ToolUse& e) const { return "toolUse(" + e.name + ")"; }
        QString operator()(const AgentEvent::Prompt& e) const {
            return "prompt(" + e.prompt.requestID + " " + e.prompt.toolName + " " +
                   QString::fromUtf8(e.prompt.inputJSON) + " " + e.prompt.toolUseID + ")";
        }
        QString operator()(const AgentEvent::PromptCancelled& e) const { return "promptCancelled(" + e.requestID + ")"; }
        QString operator()(const AgentEvent::Finished& e) const {
            return QStringLiteral("finished(%1 %2)").arg(e.isError ? "error" : "ok", e.text);
        }
        QString operator()(const AgentEvent::Exited&) const { return QStringLiteral("exited"); }
    };
    return std::visit(Visitor{}, event.payload);
}

inline QStringList describeEvents(const std::vector<AgentEvent>& events) {
    QStringList out;
    for (const auto& e : events) out.append(describeEvent(e));
    return out;
}

// Turns the host log on into a file of the test and reads its lines back without timestamps,
// as "[category] message".
class LogCapture {
public:
    explicit LogCapture(QString file) : m_file(std::move(file)) { DebugLog::shared().enable(m_file); }

    QStringList lines() const {
        QFile f(m_file);
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringList out;
        for (const QString& line : QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts))
            out.append(line.mid(25)); // "YYYY-MM-DDTHH:MM:SS.mmmZ "
        return out;
    }
    // The lines logged since the last call.
    QStringList take() {
        const QStringList all = lines();
        const QStringList fresh = all.mid(m_seen);
        m_seen = all.size();
        return fresh;
    }
    QStringList matching(const QString& prefix) const {
        QStringList out;
        for (const QString& line : lines())
            if (line.startsWith(prefix)) out.append(line);
        return out;
    }

private:
    QString m_file;
    qsizetype m_seen = 0;
};

} // namespace pontavo::test
