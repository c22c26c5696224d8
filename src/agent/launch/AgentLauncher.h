#pragma once

#include "agent/launch/AgentLaunch.h"
#include "platform/async/Task.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace pontavo {

// Finds out how Xcode starts the agent: runs its dry run, reads the environment and the command
// line from the output and adds a PATH that also finds the user's own tools. Stateless but for
// the login shell's PATH, which is probed once per run.
class AgentLauncher {
public:
    AgentLauncher() = delete;

    // Runs the dry run on a background thread. Throws ProcessLaunchError or AgentLauncherError.
    static Task<AgentLaunch> resolve();
    // The same, blocking the calling thread.
    static AgentLaunch resolveBlocking();

    // The launch as the dry run's output describes it; its environment is exactly the listed
    // variables. Throws AgentLauncherError (Unparsable).
    static AgentLaunch parseDryRunOutput(const QString& output);

    // Words by single-quote rules only; double quotes and backslashes are ordinary characters.
    static QStringList splitCommandLine(const QString& text);

    // The agent's PATH: the usual tool folders, the login shell's PATH, then `ownPath`, each
    // entry once.
    static QString composePath(const QString& ownPath);

    // Lines split at every line break character, each one on its own (CR LF leaves an empty line).
    static QStringList splitLines(const QString& text);

    // The PATH of the user's login shell, probed on first use and kept for the whole run.
    struct LoginShellPath {
        static QString value();
        // Runs `$SHELL -l -i -c` (in its own process group) and reads the PATH it prints; empty
        // when the shell cannot start, prints no marker or is ended at `limit`.
        static QString probe(std::chrono::milliseconds limit = std::chrono::seconds(5));
        static void resetForTesting();
    };
};

} // namespace pontavo
