/*
 * Turns the text of an Xcode dry run into a program, its arguments and its environment.
 * resolveBlocking runs the tool, parseDryRunOutput reads the variables and the command from the
 * captured text, and composePath supplies the PATH that is put in last. resolve does the same work
 * off the calling thread. The login shell's PATH is the only state kept between calls; it sits
 * behind a mutex, and the first reader has to wait for the shell.
 */
#include "agent/launch/AgentLauncher.h"

#include "agent/launch/AgentLauncherError.h"
#include "platform/DebugLog.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Tools.h"
#include "platform/async/Background.h"

#include <QDir>
#include <QSet>

#include <mutex>
#include <optional>

namespace pontavo {

namespace {

// Shared by splitLines and withoutEnvironmentLines, so the parser and the filter cut the output at
// the same places.
bool isLineBreak(QChar c) {
    switch (c.unicode()) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x85: case 0x2028: case 0x2029: return true;
    default: return false;
    }
}

// Environment lines: two leading blanks and an "=" somewhere.
bool looksLikeEnvironmentLine(const QString& line) {
    return line.startsWith(QLatin1String("  ")) && line.contains(u'=');
}

// Accepts ASCII capitals, digits and underscores only. A line for a lower-case name such as
// "http_proxy" therefore never reaches the launch environment.
bool isVariableName(const QString& name) {
    if (name.isEmpty()) return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_')) return false;
    }
    return true;
}

// The dry run's output as it may be shown: every environment line left out (values can be
// secrets, and the text reaches the phone and the log), everything else unchanged.
QString withoutEnvironmentLines(const QString& output) {
    QString kept;
    qsizetype start = 0;
    while (start <= output.size()) {
        qsizetype end = start;
        while (end < output.size() && !isLineBreak(output[end])) ++end;
        const QString line = output.mid(start, end - start);
        // The break belongs to the line before it, so a dropped line takes its break along. The
        // three lines "a", "  K=v" and "b" become "a" and "b" with no blank line between them.
        const qsizetype next = end < output.size() ? end + 1 : end;
        if (!looksLikeEnvironmentLine(line)) kept += output.mid(start, next - start);
        // At the end of the text next equals end, so without this exit start would stay at size()
        // and the loop would never finish.
        if (end >= output.size()) break;
        start = next;
    }
    return kept;
}

QStringList pathEntries(const QString& path) { return path.split(u':', Qt::SkipEmptyParts); }

} // namespace

QStringList AgentLauncher::splitLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isLineBreak(text[i])) {
            lines.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    lines.append(text.mid(start));
    return lines;
}

// A quote only switches the mode and does not end a word, so a'b c'd gives the single word "ab
// cd", and '' on its own gives an empty word. A quote left open draws the rest of the text, blanks
// included, into the last word.
QStringList AgentLauncher::splitCommandLine(const QString& text) {
    QStringList words;
    QString word;
    bool inWord = false; // a word has begun (also an empty quoted one)
    bool quoted = false;
    for (QChar c : text) {
        if (c == u'\'') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && c.isSpace()) {
            if (inWord) words.append(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.append(word);
    return words;
}

AgentLaunch AgentLauncher::parseDryRunOutput(const QString& output) {
    const QStringList lines = splitLines(output);
    AgentLaunch launch;
    for (const QString& line : lines) {
        if (!looksLikeEnvironmentLine(line)) continue;
        // The first "=" ends the name, so a value may contain more of them: "  OPTS=a=b" gives
        // OPTS the value "a=b". The value is kept untrimmed, and a name listed twice keeps its
        // last value.
        const qsizetype eq = line.indexOf(u'=');
        const QString name = trimSpacesAndTabs(line.left(eq));
        if (!isVariableName(name)) continue;
        launch.environment.insert(name, line.mid(eq + 1));
    }
    // Only the first marker line counts, and the command is read from the line directly after it.
    qsizetype marker = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(QLatin1String("Full command:"))) {
            marker = i;
            break;
        }
    }
    if (marker < 0 || marker + 1 >= lines.size())
        throw AgentLauncherError(AgentLauncherError::Code::unparsable, QStringLiteral("Full command fehlt"));
    QStringList words = splitCommandLine(lines[marker + 1]);
    if (words.isEmpty())
        throw AgentLauncherError(AgentLauncherError::Code::unparsable, QStringLiteral("Full command leer"));
    // A relative program is resolved against the host's current directory and an absolute one
    // stays as it is. A bare name is not looked up in PATH.
    launch.executable = QDir::current().absoluteFilePath(words.takeFirst());
    launch.arguments = words;
    return launch;
}

// Order matters, because a PATH lookup takes the first match: the fixed folders come before the
// login shell's entries, and those before ownPath. A repeated entry keeps its earliest place, so
// an ownPath of "/usr/local/bin:/x" can add only "/x". The call may block while the login shell is
// probed for the first time.
QString AgentLauncher::composePath(const QString& ownPath) {
    QStringList candidates = {paths::home() + QStringLiteral("/.local/bin"), QStringLiteral("/opt/homebrew/bin"),
                              QStringLiteral("/opt/homebrew/sbin"), QStringLiteral("/usr/local/bin")};
    candidates += pathEntries(LoginShellPath::value());
    candidates += pathEntries(ownPath);
    QStringList kept;
    QSet<QString> seen;
    for (const QString& entry : candidates) {
        if (entry.isEmpty() || seen.contains(entry)) continue;
        seen.insert(entry);
        kept.append(entry);
    }
    return kept.join(u':');
}

AgentLaunch AgentLauncher::resolveBlocking() {
    // Standard error is merged into the captured output, so the text of a failed run carries the
    // tool's error messages into the exception.
    const ProcessSpec spec{
        .program = toolPath(Tool::Xcrun),
        .arguments = {QStringLiteral("mcpbridge"), QStringLiteral("run-agent"), QStringLiteral("--dry-run"),
                      QStringLiteral("claude")},
        .standardOutput = ProcessSpec::Output::Pipe,
        .standardError = ProcessSpec::Output::IntoStdout,
    };
    const ProcessResult result = runProcess(spec);
    const QString output = result.outputText();
    if (!result.ok()) throw AgentLauncherError(AgentLauncherError::Code::dryRunFailed, withoutEnvironmentLines(output));
    AgentLaunch launch = parseDryRunOutput(output);
    const QString path = composePath(qEnvironmentVariable("PATH"));
    hostLog(QStringLiteral("agent"), [&] {
        return QStringLiteral("PATH für den Agenten: %1 Einträge").arg(pathEntries(path).size());
    });
    // Has to come after parsing: insert replaces a PATH the dry run may have listed, so the agent
    // gets the composed one.
    launch.environment.insert(QStringLiteral("PATH"), path);
    return launch;
}

Task<AgentLaunch> AgentLauncher::resolve() {
    Task<AgentLaunch> resolved = inBackground([] { return resolveBlocking(); });
    AgentLaunch launch = co_await std::move(resolved);
    co_return launch;
}

// ---- login shell PATH ----

namespace {
std::mutex g_loginPathLock; // held across the first probe so concurrent first readers wait for it
std::optional<QString> g_loginPath;
} // namespace

QString AgentLauncher::LoginShellPath::value() {
    std::lock_guard lock(g_loginPathLock);
    // An empty result is stored as well, so a shell that failed once is not started again until
    // resetForTesting clears the value.
    if (!g_loginPath) g_loginPath = probe();
    return *g_loginPath;
}

void AgentLauncher::LoginShellPath::resetForTesting() {
    std::lock_guard lock(g_loginPathLock);
    g_loginPath.reset();
}

QString AgentLauncher::LoginShellPath::probe(std::chrono::milliseconds limit) {
    QString shell = qEnvironmentVariable("SHELL");
    if (shell.isEmpty()) shell = QStringLiteral("/bin/zsh");
    // An interactive login shell reads the user's startup files, and these may print text of their
    // own. The line break before the marker puts it at the start of a line even then, and the null
    // input keeps a startup file from waiting for typed text.
    const ProcessSpec spec{
        .program = shell,
        .arguments = {QStringLiteral("-l"), QStringLiteral("-i"), QStringLiteral("-c"),
                      QStringLiteral("printf '\\n__PATH__%s\\n' \"$PATH\"")},
        .input = ProcessSpec::Input::Null,
        .standardOutput = ProcessSpec::Output::Pipe,
        .standardError = ProcessSpec::Output::Null,
        // Its own group, so the limit ends the shell's children too and none keeps the pipe open.
        .ownProcessGroup = true,
    };
    ProcessResult result;
    try {
        result = runProcess(spec, ReadOptions{.timeLimit = limit, .killGrace = std::chrono::milliseconds(500)});
    } catch (const ProcessLaunchError&) {
        return {};
    }
    const QStringList lines = splitLines(result.outputText());
    // Searching from the end makes the last marker win over anything printed earlier. The 8 is the
    // length of "__PATH__". The exit status is not consulted, so a shell that prints the marker
    // and then ends with an error still supplies its PATH.
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (lines[i].startsWith(QLatin1String("__PATH__"))) return lines[i].mid(8);
    }
    return {};
}

} // namespace pontavo
