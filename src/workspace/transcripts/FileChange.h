#pragma once

#include <QHashFunctions>
#include <QString>

namespace pontavo {

// What one file-editing tool call did to one file.
struct FileChange {
    QString path;       // as the tool input names it, neither normalised nor resolved
    qint64 added = 0;   // lines added
    qint64 removed = 0; // lines removed
    QString diff;       // removed and added lines with context, at most 15000 characters
    bool isNew = false; // the tool's result says it created the file

    friend bool operator==(const FileChange&, const FileChange&) = default;
};

inline size_t qHash(const FileChange& c, size_t seed = 0) {
    return qHashMulti(seed, c.path, c.added, c.removed, c.diff, c.isNew);
}

} // namespace pontavo
