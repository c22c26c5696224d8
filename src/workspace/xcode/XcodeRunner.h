#pragma once

#include "platform/Error.h"
#include "workspace/xcode/JobRunner.h"
#include "workspace/xcode/XcodeOptions.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pontavo::XcodeRunner {

// The error of every Xcode operation: one German sentence for the user.
class Failure : public Error {
public:
    explicit Failure(std::optional<QString> description);
    const std::optional<QString>& errorDescription() const { return m_description; }

private:
    std::optional<QString> m_description;
};

// The private runners of one piece of work, so that another thread (a time limit) can
// interrupt every tool it runs, those running and those still to come. Thread-safe.
class ToolRuns {
public:
    void cancel();
    bool isCancelled() const;
    // A private, unbounded, silent runner; cancelled from the start once the runs are.
    std::shared_ptr<JobRunner> makeRunner();

private:
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<JobRunner>> m_runners;
    bool m_cancelled = false;
};

// Every operation below is blocking (tools can run for minutes): call it in a background task.

// Runs one tool with a private, unbounded, silent runner (one of `runs`, when given) and
// returns its whole output. A non-zero status throws Failure with the last 20 output lines (or
// the "endete mit Fehler" sentence when it printed nothing); a launch failure throws
// ProcessLaunchError.
QString runTool(const QString& executable, const QStringList& arguments, const QString& workingDirectory,
                ToolRuns* runs = nullptr);

// The JSON document in tool output with other lines around it: from the first line that begins
// with `opener` ('[' or '{') to the last line that begins with the matching closer.
std::optional<QByteArray> jsonBlock(const QString& text, QChar opener);

// The workspace (else the project) file name in the folder, alphabetically first.
QString container(const QString& projectFolder);
// Schemes of the folder's container and every destination; destinations are listed while the
// schemes are, and the call returns only once both have ended. Its tools are runs of `runs`.
XcodeOptions options(const QString& projectFolder, ToolRuns* runs = nullptr);
// This Mac, the connected physical devices and the available iOS simulators. Never fails.
std::vector<XcodeOptions::Destination> destinations(ToolRuns* runs = nullptr);
QByteArray optionsJSON(const XcodeOptions& options);

struct AppProduct {
    QString path;             // TARGET_BUILD_DIR + "/" + FULL_PRODUCT_NAME
    QString bundleIdentifier; // PRODUCT_BUNDLE_IDENTIFIER
    bool operator==(const AppProduct&) const = default;
};

// "-destination" value: "platform=macOS" for "mac", else "id=" + the id.
QString destinationSpecifier(const QString& destination);

// The app a scheme builds for a destination, from its build settings (private runner; its
// output stays out of any job log).
AppProduct appProduct(const QString& root, const QString& container, const QString& scheme,
                      const QString& destinationSpecifier);

// action "build", "test" or "run"; kind "mac", "device" or "simulator". True when every step
// gave its accepted status; false otherwise (a cancelled step gives -1).
bool buildOrRun(const QString& action, const QString& root, const QString& container, const QString& scheme,
                const QString& destination, const QString& kind, JobRunner& job);

// Archives for generic iOS devices and exports with the upload destination, in a temporary
// folder that is removed on every way out. True when both steps exited with 0.
bool testFlight(const QString& root, const QString& container, const QString& scheme,
                const std::optional<QString>& buildNumber, JobRunner& job);

} // namespace pontavo::XcodeRunner
