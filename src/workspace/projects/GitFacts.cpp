/*
 * Turns a project's git configuration text into a browsable https address, and separately asks git
 * whether the working tree has changes. The address path involves no process: gitRemoteURL reads
 * the config file, parseOriginURL finds the origin section's url line, and normalizeRemoteURL
 * rewrites what it holds. The functions share no state, and a failure at one step ends as an
 * absent value or false.
 */
#include "workspace/projects/GitFacts.h"

#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Tools.h"

#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include <atomic>

namespace pontavo {

namespace {

bool isWebScheme(QStringView scheme) {
    return scheme == u"http" || scheme == u"https" || scheme == u"ssh" || scheme == u"git";
}

} // namespace

std::optional<QString> normalizeRemoteURL(const QString& raw) {
    QString host;
    QString path;
    const QUrl url(raw, QUrl::StrictMode);
    // The URL type folds the scheme to lower case; the comparison is on the text as written.
    const QStringView writtenScheme = QStringView(raw).left(raw.indexOf(u':'));
    if (url.isValid() && !url.scheme().isEmpty() && isWebScheme(writtenScheme)) {
        host = url.host(QUrl::FullyEncoded);
        // A web-scheme URL without a host ends here and is not tried as the scp form.
        if (host.isEmpty()) return std::nullopt;
        path = url.path(QUrl::FullyDecoded);
    } else {
        const qsizetype at = raw.indexOf(u'@');
        const qsizetype colon = raw.indexOf(u':');
        // The "@" has to come before the first colon: "git@host:team/app.git" gives host "host"
        // and path "/team/app.git".
        if (at < 0 || colon < 0 || at > colon) return std::nullopt;
        host = raw.mid(at + 1, colon - at - 1);
        path = u'/' + raw.mid(colon + 1);
    }
    qsizetype begin = 0;
    qsizetype end = path.size();
    while (begin < end && path[begin] == u'/') ++begin;
    while (end > begin && path[end - 1] == u'/') --end;
    path = path.mid(begin, end - begin);
    // The outer slashes must be gone by now, or "team/app.git/" would keep its ".git".
    if (path.endsWith(QStringLiteral(".git"))) path.chop(4);
    if (host.isEmpty() || path.isEmpty()) return std::nullopt;
    return QStringLiteral("https://") + host + u'/' + path;
}

std::optional<QString> parseOriginURL(const QString& configText) {
    bool inOrigin = false;
    for (const QString& rawLine : configText.split(u'\n')) {
        const QString line = trimSpacesAndTabs(rawLine);
        if (line.startsWith(u'[')) {
            QString header = line;
            header.remove(u' ');
            // Each section header sets the flag anew, so a url line of a later remote is not taken
            // for origin's.
            inOrigin = header == QStringLiteral("[remote\"origin\"]");
        } else if (inOrigin && line.startsWith(QStringLiteral("url")) && line.contains(u'=')) {
            // The first url line decides, even when its address cannot be normalised. The cut is
            // at the first "=", so a later one stays in the address.
            return normalizeRemoteURL(trimSpacesAndTabs(QStringView(line).mid(line.indexOf(u'=') + 1)));
        }
    }
    return std::nullopt;
}

std::optional<QString> gitRemoteURL(const QString& projectFolder) {
    const auto text = readUtf8File(projectFolder + QStringLiteral("/.git/config"));
    if (!text) return std::nullopt;
    return parseOriginURL(*text);
}

bool isGitDirty(const QString& folder, std::chrono::milliseconds timeLimit) {
    // A ".git" file counts as well as a folder, since linked worktrees have a file there.
    if (!QFileInfo::exists(folder + QStringLiteral("/.git"))) return false;
    ProcessSpec spec;
    spec.program = toolPath(Tool::Git);
    spec.arguments = {QStringLiteral("-C"), folder, QStringLiteral("status"), QStringLiteral("--porcelain")};
    // A status check must not take the index lock from a git the user runs at the same time.
    spec.environment = {{QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0")}};
    spec.standardError = ProcessSpec::Output::Null;
    // Only whether there is any output matters: a large status is not kept.
    std::atomic<bool> anyOutput = false;
    ReadOptions options{.timeLimit = timeLimit};
    options.onOutput = [&anyOutput](const QByteArray& chunk) {
        if (!chunk.isEmpty()) anyOutput = true;
    };
    options.keepOutput = false;
    try {
        const ProcessResult result = runProcess(spec, options);
        // A run that timed out or failed counts as not dirty, even if some output had already
        // arrived.
        return !result.timedOut && result.ok() && anyOutput;
    } catch (const ProcessLaunchError&) {
        return false;
    }
}

} // namespace pontavo
