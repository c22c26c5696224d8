#pragma once

#include <QString>

namespace pontavo::paths {

// Every function reads the environment anew, so tests can point the host at fresh folders.
QString home();        // $HOME
QString dataHome();    // $XDG_DATA_HOME, default ~/.local/share
QString configHome();  // $XDG_CONFIG_HOME, default ~/.config
QString appSupport();  // dataHome()/CorvessaHost: the host's own files
QString appConfig();   // configHome()/CorvessaHost: the defaults store

// A per-user temporary folder with mode 0700 below $TMPDIR (default /tmp), created on first
// use. Refuses a folder that is a link, not a folder or owned by someone else. Throws Error.
QString tempDir();

// A fresh path inside tempDir(): prefix + random UUID + suffix. Nothing is created.
QString tempFilePath(const QString& prefix, const QString& suffix = {});

} // namespace pontavo::paths
