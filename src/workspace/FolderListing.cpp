/*
 * Asks QDir for everything directly inside one folder; System adds broken links, FIFOs and
 * devices.
 */
#include "workspace/FolderListing.h"

#include <QDir>

namespace pontavo {

QList<QFileInfo> folderEntries(const QString& folder) {
    const QDir dir(folder);
    return dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                             QDir::Unsorted);
}

} // namespace pontavo
