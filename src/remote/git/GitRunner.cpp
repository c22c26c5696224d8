#include "remote/git/GitRunner.h"

#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Tools.h"
#include "platform/async/Background.h"
#include "remote/executor/CommandPayload.h"
#include "remote/executor/RemoteCommandError.h"
#include "remote/results/ResultFile.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace pontavo {

namespace GitRunner {

namespace {

// Room for the characters the cut keeps, however many bytes each of them takes.
constexpr qsizetype kKeptBytes = kOutputLimit * 16;

bool isAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Keeps only what the cut needs of output that may run to megabytes: leading blanks are
// skipped, the next bytes kept up to a bound, and of the rest only whether it holds more
// than blanks.
class BoundedOutput {
public:
    void add(QByteArrayView chunk) {
        if (m_kept.isEmpty()) {
            qsizetype skip = 0;
            while (skip < chunk.size() && isAsciiBlank(chunk[skip])) ++skip;
            chunk = chunk.sliced(skip);
        }
        const qsizetype room = std::min(kKeptBytes - m_kept.size(), chunk.size());
        m_kept.append(chunk.first(room));
        for (char c : chunk.sliced(room)) {
            if (!isAsciiBlank(c)) {
                m_more = true;
                break;
            }
        }
    }

    // Trimmed, and cut to its first characters with "\n…" when longer.
    QString text() const {
        const QString text = QString::fromUtf8(m_kept).trimmed();
        if (!m_more && characterCount(text) <= kOutputLimit) return text;
        return firstCharacters(text, kOutputLimit) + QStringLiteral("\n…");
    }

private:
    QByteArray m_kept;
    bool m_more = false;
};

} // namespace

QString run(const QStringList& arguments, const QString& folder, std::chrono::milliseconds timeLimit) {
    ProcessSpec spec;
    spec.program = toolPath(Tool::Git);
    spec.arguments = QStringList{QStringLiteral("-C"), folder} + arguments;
    // git looks for a repository in the folder only: one of its parents may be a repository
    // outside the project, and "add -A" there would take in everything below it.
    spec.environment = {{QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0")},
                        {QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8")},
                        {QStringLiteral("GIT_CEILING_DIRECTORIES"), QFileInfo(folder).absolutePath()}};
    spec.input = ProcessSpec::Input::Null;
    spec.standardOutput = ProcessSpec::Output::Pipe;
    spec.standardError = ProcessSpec::Output::IntoStdout;
    spec.ownProcessGroup = true;

    auto output = std::make_shared<BoundedOutput>();
    ReadOptions options;
    options.timeLimit = timeLimit;
    options.onOutput = [output](const QByteArray& chunk) { output->add(chunk); };
    options.keepOutput = false;
    const ProcessResult result = runProcess(spec, options); // a launch error passes through

    const QString text = output->text();
    // A hook that left a child holding the pipe ends at the limit too; what counts is how git ended.
    if (result.ok()) return text;
    if (!text.isEmpty()) throw Failure(text);
    const int status = result.crashed ? result.signal : result.exitCode;
    throw Failure(QStringLiteral("git endete mit Fehler %1.").arg(status));
}

QString perform(const QString& action, const QString& message, const QString& folder,
                std::chrono::milliseconds timeLimit) {
    struct stat st {};
    // A link counts by what it points to: a dangling ".git" is no repository.
    if (::stat(QFile::encodeName(folder + QStringLiteral("/.git")).constData(), &st) != 0) {
        throw Failure(QStringLiteral("Das Projekt ist kein Git-Repository."));
    }
    if (action == QLatin1String("status")) {
        const QString status = run({QStringLiteral("status"), QStringLiteral("--porcelain=v1"), QStringLiteral("-b")}, folder, timeLimit);
        QString log;
        try {
            log = run({QStringLiteral("log"), QStringLiteral("-8"), QStringLiteral("--pretty=format:%h%x09%s%x09%cr")}, folder,
                      timeLimit);
        } catch (const Failure&) {
            // A repository without commits has no log; the status stands alone.
        }
        return status + QStringLiteral("\n---\n") + log;
    }
    if (action == QLatin1String("commit")) {
        const QString trimmed = message.trimmed();
        if (trimmed.isEmpty() || characterCount(trimmed) > kMessageLimit) {
            throw Failure(QStringLiteral("Die Commit-Nachricht fehlt oder ist zu lang."));
        }
        run({QStringLiteral("add"), QStringLiteral("-A")}, folder, timeLimit);
        return run({QStringLiteral("commit"), QStringLiteral("-m"), trimmed}, folder, timeLimit);
    }
    if (action == QLatin1String("push")) return run({QStringLiteral("push")}, folder, timeLimit);
    throw Failure(QStringLiteral("Unbekannte Git-Aktion."));
}

} // namespace GitRunner

Task<void> runGit(CloudStore& store, SharedProjects shared, ZRCommand command, std::chrono::milliseconds timeLimit) {
    const std::optional<QJsonObject> object = readPayloadObject(command.answerJSON);
    if (!object) throw RemoteCommandError(RemoteCommandError::Code::notShared);
    const QJsonObject& payload = *object;
    const QJsonValue action = payload.value(QLatin1String("action"));
    if (!action.isString()) throw RemoteCommandError(RemoteCommandError::Code::notShared);
    const QString root = ProjectBoundary::sharedRoot(payload, shared);
    const QString message = payload.value(QLatin1String("message")).toString();

    auto work = [root, shared, action = action.toString(), message, timeLimit] {
        return GitRunner::perform(action, message, ProjectBoundary::resolveRoot(root, shared), timeLimit);
    };
    const QString text = co_await inBackground(std::move(work));
    const QString fileName = QStringLiteral("git.txt");
    co_await publishText(store, text, fileName, text.toUtf8().size(), command);
}

} // namespace pontavo
