#include "platform/desktop/Opener.h"

#include "platform/Tools.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace pontavo {

Opener::~Opener() = default;

void DesktopOpener::open(const QString& path, Failed failed) {
    // Absolute, so the tool never reads the path as one of its options.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const QString noOpener =
        QStringLiteral("Kein Programm zum Öffnen gefunden: „%1“ lässt sich nicht zeigen.").arg(absolute);
    // Not owned by anything: a tool that is still running when the host ends keeps running.
    auto* process = new QProcess;
    process->setProgram(toolPath(Tool::Open));
    process->setArguments({absolute});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, absolute, noOpener, failed](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(absolute)) && failed) failed(noOpener);
    });
    QObject::connect(process, &QProcess::finished, process,
                     [process, noOpener, failed](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        if ((status != QProcess::NormalExit || code != 0) && failed) failed(noOpener);
    });
    process->start();
}

} // namespace pontavo
