#pragma once

#include <QFileInfo>
#include <QList>
#include <QString>

namespace pontavo {

// The entries of a folder in the file system's own order, hidden ones included; empty when
// the folder cannot be listed. Other programs' folders are read with it, where an
// unreadable folder simply holds nothing.
QList<QFileInfo> folderEntries(const QString& folder);

} // namespace pontavo
