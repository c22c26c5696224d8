#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

namespace pontavo {

// How the agent is started: program, the variables Xcode sets for it (PATH composed by the
// host) and the remaining words of its command line.
struct AgentLaunch {
    QString executable;
    QMap<QString, QString> environment;
    QStringList arguments;

    friend bool operator==(const AgentLaunch&, const AgentLaunch&) = default;
};

} // namespace pontavo
