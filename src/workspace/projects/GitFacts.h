#pragma once

#include <QString>

#include <chrono>
#include <optional>

namespace pontavo {

// The web address of a project's "origin" remote, read from ".git/config" and turned into an
// https address; absent when there is none. One small file read; never fails.
std::optional<QString> gitRemoteURL(const QString& projectFolder);

// The normalised address of the first "url" line of the origin remote's section.
std::optional<QString> parseOriginURL(const QString& configText);

// An http(s), ssh or git URL, or the scp form user@host:path, as "https://host/path" without a
// trailing ".git"; absent for any other form.
std::optional<QString> normalizeRemoteURL(const QString& raw);

// True when git's porcelain status of the folder lists anything. False when the folder has no
// ".git" (git is not started), when git fails, or when it takes longer than `timeLimit`.
// Blocking: run it on a background thread.
bool isGitDirty(const QString& folder, std::chrono::milliseconds timeLimit = std::chrono::seconds(20));

} // namespace pontavo
