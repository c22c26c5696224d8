#include "platform/desktop/Opener.h"

#include "platform/Tools.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace pontavo {

Opener::~Opener() = default;

void DesktopOpener::open(const QString& path) {
    // Absolute, so the tool never reads the path as one of its options.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QProcess process;
    process.setProgram(toolPath(Tool::Open));
    process.setArguments({absolute});
    process.setStandardInputFile(QProcess::nullDevice());
    if (!process.startDetached()) QDesktopServices::openUrl(QUrl::fromLocalFile(absolute));
}

} // namespace pontavo
