#pragma once

#include "cloud/store/CloudStore.h"
#include "cloud/records/ZRCommand.h"
#include "platform/Error.h"
#include "platform/async/Task.h"
#include "remote/boundary/ProjectBoundary.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace pontavo {

// git for the phone: status with the last commits, commit everything, push.
namespace GitRunner {

// A git step that did not succeed; the text (a German sentence or git's own output) is what
// the phone shows.
class Failure : public Error {
public:
    explicit Failure(const QString& text) : Error(text, QStringLiteral("git: ") + text) {}
};

// How long one git invocation may run before its process group is ended.
inline constexpr std::chrono::milliseconds kTimeLimit{90'000};
// Output beyond this many characters is cut and marked with "\n…".
inline constexpr qsizetype kOutputLimit = 20000;
inline constexpr qsizetype kMessageLimit = 2000;

// One action ("status", "commit", "push") in the repository at `folder`; returns the text for
// the phone. Throws Failure, and the launch error of git. Blocking: background only.
QString perform(const QString& action, const QString& message, const QString& folder,
                std::chrono::milliseconds timeLimit = kTimeLimit);

// One git invocation in `folder`, without a terminal prompt, output and errors together; the
// output trimmed and cut. A status other than 0 throws Failure. Blocking.
QString run(const QStringList& arguments, const QString& folder, std::chrono::milliseconds timeLimit = kTimeLimit);

} // namespace GitRunner

// The `git` command: the payload's "root" (shared), "action" and "message"; git's output goes
// back as the text attachment "git.txt". Throws the JSON reader's error, RemoteCommandError
// notShared, GitRunner::Failure, and the errors of launching and saving.
Task<void> runGit(CloudStore& store, SharedProjects shared, ZRCommand command,
                  std::chrono::milliseconds timeLimit = GitRunner::kTimeLimit);

} // namespace pontavo
