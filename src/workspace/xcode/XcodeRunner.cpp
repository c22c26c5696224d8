/*
 * Asks Apple's command line tools what a project can be built for, and builds, tests, starts or
 * uploads it with them. Queries go through runTool, which uses a private runner with an unbounded
 * log, returns the whole output and throws Failure on a non-zero status; jsonBlock then cuts the
 * JSON out of that text. Jobs instead run step by step on the caller's JobRunner, so their output
 * streams into its log, and they stop at the first step that fails. A ToolRuns shared between
 * queries lets another thread cancel them together.
 */
#include "workspace/xcode/XcodeRunner.h"

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Tools.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include <sys/stat.h>

namespace pontavo::XcodeRunner {

namespace {

// xcodebuild takes workspaces and projects under different options. Whatever lacks the workspace
// ending counts as a project, which fits the two kinds of name that container() returns.
QString containerOption(const QString& container) {
    return container.endsWith(QLatin1String(".xcworkspace")) ? QStringLiteral("-workspace")
                                                             : QStringLiteral("-project");
}

void appendLine(JobRunner& job, const QString& line) { job.log().append(line); }

// Success only means well-formed JSON; callers still have to check whether they got an object or
// an array.
std::optional<QJsonDocument> parseJson(const QByteArray& bytes) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) return std::nullopt;
    return doc;
}

// A missing key and a value of another type both give a null string, so an optional detail never
// makes its entry invalid.
QString optionalText(const QJsonObject& object, const QString& key) {
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : QString();
}

// An empty piece passes, since all_of holds for an empty range.
bool isDigits(QStringView piece) {
    return std::all_of(piece.begin(), piece.end(), [](QChar c) { return c.isNumber(); });
}

// "com.apple.CoreSimulator.SimRuntime.iOS-17-5" -> "iOS 17.5"
QString runtimeLabel(const QString& identifier) {
    // Without the marker the whole identifier is used as the name.
    const QLatin1String marker("SimRuntime.");
    const qsizetype at = identifier.lastIndexOf(marker);
    const QString name = at < 0 ? identifier : identifier.mid(at + marker.size());
    const QStringList pieces = name.split(u'-');
    QStringList version;
    // Piece 0 is the platform, so the version starts at 1 and ends before the first piece that is
    // not a number: "iOS-17-5" gives "17" and "5".
    for (qsizetype i = 1; i < pieces.size() && isDigits(pieces[i]); ++i) version.append(pieces[i]);
    if (version.isEmpty()) return pieces.first();
    return pieces.first() + u' ' + version.join(u'.');
}

// Adds the physical devices, as far as they can be found out. A failed tool or an unexpected
// layout leaves the list as it was, so the choices already in it remain usable. The JSON comes
// through a temporary file, which keeps it apart from whatever the tool prints.
void appendDevices(std::vector<XcodeOptions::Destination>& out, ToolRuns* runs) {
    QString file;
    try {
        file = paths::tempFilePath(QStringLiteral("devices-"), QStringLiteral(".json"));
    } catch (const std::exception&) {
        return;
    }
    // Set up before the tool runs, so the file is removed on each return below and also when an
    // exception passes through.
    struct RemoveFile {
        QString path;
        ~RemoveFile() { QFile::remove(path); }
    } removeFile{file};

    try {
        runTool(toolPath(Tool::Xcrun),
                {QStringLiteral("devicectl"), QStringLiteral("list"), QStringLiteral("devices"),
                 QStringLiteral("--json-output"), file},
                QStringLiteral("/tmp"), runs);
    } catch (const std::exception&) {
        return;
    }
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return;
    const auto doc = parseJson(f.readAll());
    if (!doc || !doc->isObject()) return;
    const QJsonValue result = doc->object().value(QStringLiteral("result"));
    if (!result.isObject()) return;
    const QJsonValue devices = result.toObject().value(QStringLiteral("devices"));
    if (!devices.isArray()) return;
    const QJsonArray list = devices.toArray();
    // Checked for the whole list before the first entry is added: one malformed element rejects
    // the list instead of leaving half of it in the result.
    if (!std::all_of(list.begin(), list.end(), [](const QJsonValue& v) { return v.isObject(); })) return;

    for (const QJsonValue& value : list) {
        const QJsonObject device = value.toObject();
        const QJsonObject hardware = device.value(QStringLiteral("hardwareProperties")).toObject();
        const QJsonObject properties = device.value(QStringLiteral("deviceProperties")).toObject();
        const QJsonObject connection = device.value(QStringLiteral("connectionProperties")).toObject();
        if (hardware.value(QStringLiteral("reality")) != QJsonValue(QStringLiteral("physical"))) continue;
        const QJsonValue tunnel = connection.value(QStringLiteral("tunnelState"));
        // Other states are still offered. A device that is known but not connected gets a suffix:
        // platform "iOS", version "17.5" and a tunnel state other than "connected" give "iOS 17.5
        // · nicht verbunden".
        if (tunnel == QJsonValue(QStringLiteral("unavailable"))) continue;
        const QJsonValue udid = hardware.value(QStringLiteral("udid"));
        const QJsonValue name = properties.value(QStringLiteral("name"));
        // Both are needed: the identifier addresses the device in later commands, the name is what
        // the user sees. An entry without either is skipped alone.
        if (!udid.isString() || !name.isString()) continue;
        const QString platform = optionalText(hardware, QStringLiteral("platform"));
        const QString version = optionalText(properties, QStringLiteral("osVersionNumber"));
        QString detail = platform + u' ' + version;
        if (tunnel != QJsonValue(QStringLiteral("connected"))) detail += QStringLiteral(" · nicht verbunden");
        out.push_back({udid.toString(), name.toString(), QStringLiteral("device"), detail});
    }
}

// Adds the available iOS simulators, newest runtime text first. As with the devices, a failure
// adds nothing and is not reported to the caller.
void appendSimulators(std::vector<XcodeOptions::Destination>& out, ToolRuns* runs) {
    QString output;
    try {
        output = runTool(toolPath(Tool::Xcrun),
                         {QStringLiteral("simctl"), QStringLiteral("list"), QStringLiteral("devices"),
                          QStringLiteral("available"), QStringLiteral("-j")},
                         QStringLiteral("/tmp"), runs);
    } catch (const std::exception&) {
        return;
    }
    // Standard output and error share one log, so the JSON may have notices before or after it.
    const auto block = jsonBlock(output, u'{');
    if (!block) return;
    const auto doc = parseJson(*block);
    if (!doc || !doc->isObject()) return;
    const QJsonValue devicesValue = doc->object().value(QStringLiteral("devices"));
    if (!devicesValue.isObject()) return;
    const QJsonObject runtimes = devicesValue.toObject();
    // A pass for validation only. Nothing is appended until all runtimes have the expected shape,
    // so a bad one further down cannot leave a partial list.
    for (auto it = runtimes.begin(); it != runtimes.end(); ++it) {
        if (!it.value().isArray()) return;
        const QJsonArray sims = it.value().toArray();
        if (!std::all_of(sims.begin(), sims.end(), [](const QJsonValue& v) { return v.isObject(); })) return;
    }

    QStringList identifiers = runtimes.keys();
    // Descending by text, not by version number: an identifier ending in "iOS-18-0" comes before
    // one ending in "iOS-17-5".
    std::sort(identifiers.begin(), identifiers.end(), [](const QString& a, const QString& b) { return b < a; });
    for (const QString& identifier : identifiers) {
        // Runtimes of other platforms are left out; within a runtime the simulators keep the order
        // the tool gave them.
        if (!identifier.contains(QLatin1String("iOS"))) continue;
        const QString label = runtimeLabel(identifier);
        for (const QJsonValue& value : runtimes.value(identifier).toArray()) {
            const QJsonObject sim = value.toObject();
            const QJsonValue udid = sim.value(QStringLiteral("udid"));
            const QJsonValue name = sim.value(QStringLiteral("name"));
            if (!udid.isString() || !name.isString()) continue;
            QString detail = label;
            if (sim.value(QStringLiteral("state")) == QJsonValue(QStringLiteral("Booted")))
                detail += QStringLiteral(" · läuft");
            out.push_back({udid.toString(), name.toString(), QStringLiteral("simulator"), detail});
        }
    }
}

// A fresh folder of our own in the per-user temporary folder; mkdir fails rather than reuse
// anything that is already there.
QString makeTemporaryFolder(const QString& prefix) {
    const QString dir =
        paths::tempDir() + u'/' + prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Mode 0700 keeps other users out of the folder, which will hold the archive and the export
    // options.
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0) {
        // Saved first, because building the messages below may call functions that change errno.
        const int error = errno;
        throw Error(QStringLiteral("Der temporäre Ordner konnte nicht angelegt werden."),
                    QStringLiteral("mkdir %1 failed: %2").arg(dir, QString::fromLocal8Bit(std::strerror(error))));
    }
    return dir;
}

// Describes an export that is uploaded to App Store Connect with automatic signing. Gives empty
// bytes when no XML was produced, which writeNewFile turns into an error.
QByteArray exportOptionsPlist() {
    plist_t dict = plist_new_dict();
    // The dictionary takes ownership of each new string, so the single plist_free below releases
    // them too.
    plist_dict_set_item(dict, "method", plist_new_string("app-store-connect"));
    plist_dict_set_item(dict, "destination", plist_new_string("upload"));
    plist_dict_set_item(dict, "signingStyle", plist_new_string("automatic"));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    plist_free(dict);
    QByteArray bytes;
    if (xml) {
        // Copies the text, as the library's buffer is released on the next line and must go
        // through its own free function.
        bytes = QByteArray(xml, static_cast<qsizetype>(length));
        plist_to_xml_free(xml);
    }
    return bytes;
}

// Creates the file, readable and writable by its owner only, or throws. NewOnly makes an existing
// file an error instead of overwriting it.
void writeNewFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // The conditions run in order, so empty content fails before a file is created. The flush
    // hands buffered bytes to the system here, where a failure can still be reported before
    // another process reads the file.
    if (bytes.isEmpty() ||
        !f.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        f.write(bytes) != bytes.size() || !f.flush()) {
        throw Error(QStringLiteral("Die Exportoptionen konnten nicht geschrieben werden."),
                    QStringLiteral("writing %1 failed: %2").arg(path, f.errorString()));
    }
}

} // namespace

// The base class is initialised before the member, so both texts are copied out before the
// description is moved. Without a description the base gets empty texts while m_description stays
// empty, which keeps "none" distinct from an empty text.
Failure::Failure(std::optional<QString> description)
    : Error(description.value_or(QString()), description.value_or(QString())), m_description(std::move(description)) {}

// Works in two steps: under the lock it sets the flag and takes strong references to the runners
// still alive, then it cancels them with the lock released. The references keep a runner from
// being destroyed in between, and makeRunner is not held up while processes are being signalled.
void ToolRuns::cancel() {
    std::vector<std::shared_ptr<JobRunner>> running;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        for (const std::weak_ptr<JobRunner>& runner : m_runners) {
            if (std::shared_ptr<JobRunner> alive = runner.lock()) running.push_back(std::move(alive));
        }
    }
    for (const std::shared_ptr<JobRunner>& runner : running) runner->cancel();
}

bool ToolRuns::isCancelled() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

// Creates a runner that cancel() can reach. Its log is unbounded because callers parse the output
// from the beginning, and echoing is set before the runner is shared, as JobRunner requires.
std::shared_ptr<JobRunner> ToolRuns::makeRunner() {
    auto runner = std::make_shared<JobRunner>(true);
    runner->setEchoesCommands(false);
    std::lock_guard lock(m_mutex);
    // Checked under the same lock as the registration: a concurrent cancel() either finds the
    // runner in the list or has already set this flag, so no runner slips through. A runner
    // cancelled here returns -1 from run.
    if (m_cancelled) runner->cancel();
    // The list holds weak references, so finished runners leave expired entries; clearing them on
    // each call keeps it from growing with the number of runs.
    std::erase_if(m_runners, [](const std::weak_ptr<JobRunner>& r) { return r.expired(); });
    m_runners.push_back(runner);
    return runner;
}

// Runs one query tool to its end and returns what it printed, standard error included. Blocking,
// like JobRunner::run, whose ProcessLaunchError passes through. Without a ToolRuns a local one is
// used, which nobody else can cancel.
QString runTool(const QString& executable, const QStringList& arguments, const QString& workingDirectory,
                ToolRuns* runs) {
    ToolRuns own;
    const std::shared_ptr<JobRunner> runner = (runs ? runs : &own)->makeRunner();
    const int status = runner->run(executable, arguments, workingDirectory);
    if (status == 0) return runner->log().text();
    // Reached for a cancelled run too, since its status is -1. The last 20 lines become the
    // message; a silent tool that exits with 65 gives its path followed by " endete mit Fehler
    // 65."
    QString text = runner->log().tail(20);
    if (text.isEmpty()) text = executable + QStringLiteral(" endete mit Fehler ") + QString::number(status) + u'.';
    throw Failure(text);
}

// Finds the JSON by its layout: from the first line that begins with the opener to the last one
// that begins with the matching closer. The lines "note", "{", an indented member, "}" and "done"
// give the middle three. Indented brackets belong to nested values and are passed over, and the
// closer must begin a line of its own, so this suits indented output, not JSON on a single line.
std::optional<QByteArray> jsonBlock(const QString& text, QChar opener) {
    const QChar closer = opener == u'[' ? u']' : u'}';
    const QStringList lines = text.split(u'\n');
    qsizetype first = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith(opener)) {
            first = i;
            break;
        }
    }
    if (first < 0) return std::nullopt;
    qsizetype last = -1;
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (lines[i].startsWith(closer)) {
            last = i;
            break;
        }
    }
    // Covers a missing closer as well, as last is then still -1.
    if (last < first) return std::nullopt;
    return lines.mid(first, last - first + 1).join(u'\n').toUtf8();
}

// Returns the bare file name, so commands that use it must run in the project folder.
QString container(const QString& projectFolder) {
    QStringList names = folderEntryNames(projectFolder);
    // Sorting makes the choice the same on each call, whatever order the folder is listed in.
    std::sort(names.begin(), names.end());
    // The ending is the outer loop, so a workspace anywhere in the folder wins over a project:
    // "App.xcodeproj" and "Demo.xcworkspace" give the latter.
    for (const QLatin1String ending : {QLatin1String(".xcworkspace"), QLatin1String(".xcodeproj")}) {
        for (const QString& name : names) {
            if (name.endsWith(ending)) return name;
        }
    }
    throw Failure(QStringLiteral("Im Projektordner liegt kein Xcode-Projekt oder -Workspace."));
}

// The Mac needs no tool to be found, so the result has at least one entry even when both listings
// fail.
std::vector<XcodeOptions::Destination> destinations(ToolRuns* runs) {
    std::vector<XcodeOptions::Destination> out;
    out.push_back({QStringLiteral("mac"), QStringLiteral("Dieser Mac"), QStringLiteral("mac"), QStringLiteral("macOS")});
    appendDevices(out, runs);
    appendSimulators(out, runs);
    return out;
}

// A folder without a container or a failed scheme listing throws; devices and simulators that
// cannot be listed are merely absent. The ToolRuns, when given, is used from two threads at once,
// which its mutex allows for.
XcodeOptions options(const QString& projectFolder, ToolRuns* runs) {
    XcodeOptions result;
    result.container = container(projectFolder);

    // The destination tools run beside the scheme listing; the future is waited for on every
    // way out, so nothing outlives the call.
    std::future<std::vector<XcodeOptions::Destination>> listed =
        std::async(std::launch::async, [runs] { return destinations(runs); });
    QString output;
    try {
        output = runTool(
            toolPath(Tool::Xcodebuild),
            {QStringLiteral("-list"), QStringLiteral("-json"), containerOption(result.container), result.container},
            projectFolder, runs);
    } catch (...) {
        listed.wait();
        throw;
    }
    result.destinations = listed.get();

    // A listing that ran but cannot be understood leaves the schemes empty instead of throwing, so
    // the destinations are still returned.
    if (const auto block = jsonBlock(output, u'{')) {
        if (const auto doc = parseJson(*block); doc && doc->isObject()) {
            const QJsonObject top = doc->object();
            QJsonValue entry = top.value(QStringLiteral("workspace"));
            // The tool names the top entry after the kind of container it was given.
            if (entry.isUndefined()) entry = top.value(QStringLiteral("project"));
            const QJsonValue schemes = entry.toObject().value(QStringLiteral("schemes"));
            if (entry.isObject() && schemes.isArray()) {
                const QJsonArray list = schemes.toArray();
                // Either all names are taken or none, so a partly understood list is not offered
                // as complete.
                if (std::all_of(list.begin(), list.end(), [](const QJsonValue& v) { return v.isString(); })) {
                    for (const QJsonValue& v : list) result.schemes.append(v.toString());
                }
            }
        }
    }
    return result;
}

QByteArray optionsJSON(const XcodeOptions& options) { return options.toJson(); }

// "mac" is the one fixed identifier; others are device or simulator UDIDs, so "ABC" becomes
// "id=ABC". Only xcodebuild wants this form, while devicectl and simctl take the bare UDID.
QString destinationSpecifier(const QString& destination) {
    return destination == QLatin1String("mac") ? QStringLiteral("platform=macOS") : QStringLiteral("id=") + destination;
}

// Asks xcodebuild for the build settings and takes the first entry that describes an app. Nothing
// is built here, so the product exists at the returned path only after a build with the same
// scheme and destination.
AppProduct appProduct(const QString& root, const QString& container, const QString& scheme,
                      const QString& specifier) {
    const QString output = runTool(toolPath(Tool::Xcodebuild),
                                   {containerOption(container), container, QStringLiteral("-scheme"), scheme,
                                    QStringLiteral("-destination"), specifier, QStringLiteral("-showBuildSettings"),
                                    QStringLiteral("-json")},
                                   root);
    const Failure unreadable(QStringLiteral("Die Build-Einstellungen ließen sich nicht lesen."));
    const auto block = jsonBlock(output, u'[');
    if (!block) throw unreadable;
    const auto doc = parseJson(*block);
    if (!doc || !doc->isArray()) throw unreadable;
    const QJsonArray entries = doc->array();
    // An entry that is no object makes the whole answer unreadable, while an object with
    // unsuitable settings is only skipped in the loop below.
    if (!std::all_of(entries.begin(), entries.end(), [](const QJsonValue& v) { return v.isObject(); }))
        throw unreadable;

    for (const QJsonValue& entry : entries) {
        const QJsonValue settingsValue = entry.toObject().value(QStringLiteral("buildSettings"));
        if (!settingsValue.isObject()) continue;
        const QJsonObject settings = settingsValue.toObject();
        if (!std::all_of(settings.begin(), settings.end(), [](const QJsonValue& v) { return v.isString(); }))
            continue;
        // A scheme may also cover frameworks, extensions or test bundles, which cannot be started
        // as an app.
        if (settings.value(QStringLiteral("WRAPPER_EXTENSION")).toString() != QLatin1String("app")) continue;
        const QString dir = QStringLiteral("TARGET_BUILD_DIR"), name = QStringLiteral("FULL_PRODUCT_NAME"),
                      bundle = QStringLiteral("PRODUCT_BUNDLE_IDENTIFIER");
        if (!settings.contains(dir) || !settings.contains(name) || !settings.contains(bundle)) continue;
        // A build directory "/b/Debug" and a product name "App.app" give "/b/Debug/App.app".
        return {settings.value(dir).toString() + u'/' + settings.value(name).toString(), settings.value(bundle).toString()};
    }
    throw Failure(QStringLiteral("Das Scheme baut keine App, die sich starten ließe."));
}

// Returns false when a step ends with a failure status or the job is cancelled, and lets
// exceptions through when a tool cannot start or no app is found. Each step relies on the one
// before it: build, look up the product, install, launch.
bool buildOrRun(const QString& action, const QString& root, const QString& container, const QString& scheme,
                const QString& destination, const QString& kind, JobRunner& job) {
    const QString xcodebuild = toolPath(Tool::Xcodebuild);
    const QString xcrun = toolPath(Tool::Xcrun);
    const QString specifier = destinationSpecifier(destination);

    // Only "test" changes the xcodebuild action; "run" starts with an ordinary build and goes on
    // below.
    const QString buildAction = action == QLatin1String("test") ? QStringLiteral("test") : QStringLiteral("build");
    if (job.run(xcodebuild,
                {containerOption(container), container, QStringLiteral("-scheme"), scheme,
                 QStringLiteral("-destination"), specifier, buildAction},
                root) != 0)
        return false;
    if (action != QLatin1String("run")) return true;

    appendLine(job, QStringLiteral("\n— Starten —"));
    // Must use the specifier of the build above, since the product folder depends on the platform:
    // a device build and a simulator build lie in different places.
    const AppProduct app = appProduct(root, container, scheme, specifier);

    if (kind == QLatin1String("device")) {
        if (job.run(xcrun,
                    {QStringLiteral("devicectl"), QStringLiteral("device"), QStringLiteral("install"),
                     QStringLiteral("app"), QStringLiteral("--device"), destination, app.path},
                    root) != 0)
            return false;
        // An instance that is still running is ended first, so the launch starts the copy just
        // installed.
        return job.run(xcrun,
                       {QStringLiteral("devicectl"), QStringLiteral("device"), QStringLiteral("process"),
                        QStringLiteral("launch"), QStringLiteral("--device"), destination,
                        QStringLiteral("--terminate-existing"), app.bundleIdentifier},
                       root) == 0;
    }
    if (kind == QLatin1String("simulator")) {
        // 149: the simulator was already booted.
        const int boot = job.run(xcrun, {QStringLiteral("simctl"), QStringLiteral("boot"), destination}, root);
        // A cancelled boot gives -1 and stops here as well.
        if (boot != 0 && boot != 149) return false;
        if (job.run(xcrun, {QStringLiteral("simctl"), QStringLiteral("install"), destination, app.path}, root) != 0)
            return false;
        return job.run(xcrun, {QStringLiteral("simctl"), QStringLiteral("launch"), destination, app.bundleIdentifier},
                       root) == 0;
    }
    // Any other kind is treated as the Mac: the product is opened where it was built, with no
    // install step.
    return job.run(toolPath(Tool::Open), {app.path}, root) == 0;
}

// Archives the scheme for iOS and uploads the archive, as two xcodebuild runs joined by files in a
// temporary folder. True means that both ended with status 0.
bool testFlight(const QString& root, const QString& container, const QString& scheme,
                const std::optional<QString>& buildNumber, JobRunner& job) {
    const QString folder = makeTemporaryFolder(QStringLiteral("testflight-"));
    // Declared right after the folder is made, so the archive and options are removed on success,
    // failure, cancellation and exceptions alike.
    struct RemoveFolder {
        QString path;
        ~RemoveFolder() { QDir(path).removeRecursively(); }
    } removeFolder{folder};

    const QString archive = folder + QStringLiteral("/App.xcarchive");
    const QString exportOptions = folder + QStringLiteral("/ExportOptions.plist");
    const QString exportFolder = folder + QStringLiteral("/export");
    // Written before the archive is built, so a problem with the file shows up before the long
    // step and not after it.
    writeNewFile(exportOptions, exportOptionsPlist());

    QStringList archiveArguments{containerOption(container),
                                 container,
                                 QStringLiteral("-scheme"),
                                 scheme,
                                 QStringLiteral("-destination"),
                                 QStringLiteral("generic/platform=iOS"),
                                 QStringLiteral("-archivePath"),
                                 archive,
                                 QStringLiteral("-allowProvisioningUpdates")};
    // A build setting on the command line overrides the project's own for this run: "42" gives
    // "CURRENT_PROJECT_VERSION=42" and changes no project file. Without a number the project's
    // value applies.
    if (buildNumber) archiveArguments.append(QStringLiteral("CURRENT_PROJECT_VERSION=") + *buildNumber);
    archiveArguments.append(QStringLiteral("archive"));

    const QString xcodebuild = toolPath(Tool::Xcodebuild);
    appendLine(job, QStringLiteral("— Archivieren —"));
    if (job.run(xcodebuild, archiveArguments, root) != 0) return false;

    appendLine(job, QStringLiteral("\n— Hochladen —"));
    // The upload is part of the export: the options file names "upload" as the destination, so no
    // separate tool has to send the result.
    return job.run(xcodebuild,
                   {QStringLiteral("-exportArchive"), QStringLiteral("-archivePath"), archive,
                    QStringLiteral("-exportOptionsPlist"), exportOptions, QStringLiteral("-exportPath"), exportFolder,
                    QStringLiteral("-allowProvisioningUpdates")},
                   root) == 0;
}

} // namespace pontavo::XcodeRunner
