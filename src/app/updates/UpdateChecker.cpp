/*
 * Looks for a newer release, downloads and stages it, and hands over to a shell script that swaps
 * the install folder and starts the host again. A check fetches the manifest, verifies its
 * signature and compares versions; the result is published as a state. An installation refuses
 * early what it can't replace, then downloads, compares the hash, extracts beside the install
 * folder and verifies the copy. The running installation is left untouched until the script runs,
 * and the script must be started before the host quits. Checks and installations can overlap
 * across their waits, so a flag keeps a check's result from replacing an installation's progress.
 */
#include "app/updates/UpdateChecker.h"

#include "app/BuildConfig.h"
#include "app/DefaultsKeys.h"
#include "app/updates/NetworkError.h"
#include "app/updates/UpdateArchive.h"
#include "app/updates/UpdateError.h"
#include "app/updates/VersionOrder.h"
#include "publisher/HostVersion.h"
#include "platform/Defaults.h"
#include "platform/Paths.h"
#include "platform/Tools.h"
#include "platform/async/AsyncEvent.h"
#include "platform/async/Background.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QUuid>

#include <memory>

#include <unistd.h>

namespace pontavo {

namespace {

// 86,400 seconds are 24 hours, counted from the end of one check to the start of the next.
constexpr auto kCheckPeriod = std::chrono::seconds(86'400);
// A manifest is a few hundred bytes of JSON; release notes leave it far below this.
constexpr qint64 kMaxManifestBytes = 1 << 20;
// What the download holds before it is on disk.
constexpr qint64 kDownloadBufferBytes = 1 << 20;
// The marker shows that a folder was made by an installation. It must be present both in the
// folder being replaced and in the release that replaces it.
const QString kInstallMarker = QStringLiteral("pontavo-install.json");

struct ReplyDeleter {
    // Deletion waits for the event loop, since a reply may still be inside one of its own signals.
    // Its slots can therefore outlive the coroutine that made the request, and share ownership of
    // the buffers and flags they use.
    void operator()(QNetworkReply* reply) const { reply->deleteLater(); }
};
using Reply = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Resumes once the reply has finished, with or without an error.
Task<void> finished(QNetworkReply* reply) {
    // A reply that is already done emits no further signal, so waiting for one would never end.
    if (reply->isFinished()) co_return;
    AsyncEvent done;
    QObject::connect(reply, &QNetworkReply::finished, reply, [&done] { done.set(); });
    co_await done;
}

int httpStatus(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

bool isHttp(const QUrl& url) { return url.scheme() == u"http" || url.scheme() == u"https"; }

// Removes a folder and everything in it; true when nothing is left.
bool removeFolder(const QString& path) {
    // The existence test follows links, so a dangling link looks absent and has to be asked for
    // separately.
    if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink()) return true;
    // A link to a folder is removed as a link; recursing would empty the folder it points to.
    if (QFileInfo(path).isSymLink() || !QFileInfo(path).isDir()) return QFile::remove(path);
    return QDir(path).removeRecursively();
}

struct Marker {
    QString version;
    QString build;
};

// The version and build an install folder's marker names; absent when it cannot be read.
std::optional<Marker> readMarker(const QString& folder) {
    QFile file(folder + u'/' + kInstallMarker);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    // Text that does not parse gives a null document, which is no object and so ends here too.
    if (!document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    // A missing or non-text value reads as empty, which matches no announced release.
    return Marker{object.value(QLatin1String("version")).toString(), object.value(QLatin1String("build")).toString()};
}

// Checks an extracted release before it may replace the running host.
void verifyStaged(const QString& staged, const HostRelease& release, const QString& digest,
                  const UpdateSettings& settings) {
    // The program must carry the same file name as the running one, because the swap script starts
    // it by that name.
    const QFileInfo program(staged + u'/' + settings.programName);
    if (!QFileInfo::exists(staged + u'/' + kInstallMarker) || !program.isFile() || !program.isExecutable()) {
        throw UpdateError::rejected(QStringLiteral("Im .tar.gz liegt keine App."));
    }
    const std::optional<Marker> marker = readMarker(staged);
    if (!marker) throw UpdateError::rejected(QStringLiteral("Die App ist nicht lesbar."));
    // Verified with the hash computed from the file, so the signature covers the bytes that were
    // downloaded.
    verifyReleaseSignature(release, digest, settings.publicKey);
    // The marker lies inside the signed archive; comparing it ties the announced version to the
    // contents.
    if (marker->version != release.version || marker->build != release.build) {
        throw UpdateError::rejected(QStringLiteral("Die Version in der Datei entspricht nicht der angekündigten."));
    }
    // Equal versions are refused as well, so a correctly signed older release cannot replace a
    // newer host.
    if (!isNewer(marker->version, marker->build, settings.runningVersion, settings.runningBuild)) {
        throw UpdateError::rejected(QStringLiteral("Die Version ist nicht neuer als die laufende."));
    }
}

} // namespace

UpdateSettings UpdateSettings::forThisBuild(QString lockPath) {
    // The install folder is wherever the running program lies. Qt needs its application object to
    // exist before it can tell that path.
    const QFileInfo program(QCoreApplication::applicationFilePath());
    return UpdateSettings{
        .builtInManifestURL = QUrl(QStringLiteral(PONTAVO_UPDATE_BASE_URL) + QStringLiteral("/pontavo/version.json")),
        .publicKey = QByteArray::fromBase64(QByteArrayLiteral(PONTAVO_UPDATE_PUBLIC_KEY)),
        .runningVersion = QString::fromLatin1(kHostVersion),
        .runningBuild = QStringLiteral(PONTAVO_BUILD),
        .installFolder = program.absolutePath(),
        .programName = program.fileName(),
        .lockPath = std::move(lockPath),
        .quit = [] { QCoreApplication::quit(); },
    };
}

UpdateChecker::UpdateChecker(Clock& clock, UpdateSettings settings, QObject* parent)
    : QObject(parent), m_clock(clock), m_settings(std::move(settings)) {
    // Replies belong to the Reply holders, so the network manager must not delete them as well.
    m_network.setAutoDeleteReplies(false);
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::setState(State state) {
    // Setting an equal state emits nothing, so listeners hear of real changes only.
    if (state == m_state) return;
    m_state = std::move(state);
    emit stateChanged();
}

void UpdateChecker::setDownloadFraction(std::optional<double> fraction) {
    if (fraction == m_downloadFraction) return;
    m_downloadFraction = fraction;
    emit downloadFractionChanged();
}

QUrl UpdateChecker::manifestURL() const {
    // A stored address overrides the built-in one. Empty text, or text that strict parsing
    // rejects, falls back to the built-in address.
    if (const auto text = Defaults::shared().string(kUpdateManifestURLKey); text && !text->isEmpty()) {
        const QUrl url(*text, QUrl::StrictMode);
        if (url.isValid()) return url;
    }
    return m_settings.builtInManifestURL;
}

Task<HostRelease> UpdateChecker::fetchManifest() {
    QNetworkRequest request(manifestURL());
    // Bypasses any cache, because a stored manifest could hide a new release.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(int(m_settings.manifestTimeout.count()));
    request.setRawHeader("Accept", "application/json");
    Reply reply(m_network.get(request));
    QNetworkReply* raw = reply.get();
    // Read as it comes, and only so much: a server streaming without end must not fill the memory.
    raw->setReadBufferSize(kMaxManifestBytes);
    auto body = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    connect(raw, &QNetworkReply::readyRead, raw, [raw, body, tooLarge] {
        // Reads up to one byte beyond the limit, so that excess can be told from an exact fit:
        // 1,048,576 bytes pass, 1,048,577 abort the transfer.
        body->append(raw->read(kMaxManifestBytes + 1 - body->size()));
        if (body->size() > kMaxManifestBytes) {
            *tooLarge = true;
            raw->abort();
        }
    });
    // The time-out above counts silence only; a server trickling a byte now and then must still
    // end the check.
    auto timedOut = std::make_shared<bool>(false);
    // The reply is the timer's context, so the timer dies with it and never aborts a deleted
    // reply.
    QTimer::singleShot(m_settings.manifestTimeout, raw, [raw, timedOut] {
        *timedOut = true;
        raw->abort();
    });
    co_await finished(raw);
    // Collects what arrived after the last signal. When the body is already one byte over, this
    // asks for zero bytes.
    body->append(raw->read(kMaxManifestBytes + 1 - body->size()));
    // Size and time-out come before the general error test: both abort the reply, and the
    // cancellation it then reports would show an oversized manifest as a time-out.
    if (*tooLarge || body->size() > kMaxManifestBytes) {
        throw Error(QStringLiteral("Die Update-Beschreibung des Servers ist zu groß."),
                    QStringLiteral("manifest larger than %1 bytes").arg(kMaxManifestBytes));
    }
    if (*timedOut) throw NetworkError(QNetworkReply::TimeoutError, QStringLiteral("whole transfer timed out"));
    const int status = httpStatus(raw);
    // A transfer that broke off after the status line failed in transport all the same.
    if (raw->error() != QNetworkReply::NoError && (status == 0 || status == 200)) {
        throw NetworkError(raw->error(), raw->errorString());
    }
    if (status != 200) throw NetworkError::badServerResponse(status);
    HostRelease release = decodeHostRelease(*body);
    // A forged manifest goes no further: no banner, no announcement in the heartbeat.
    verifyReleaseSignature(release, release.sha256, m_settings.publicKey);
    co_return release;
}

Task<void> UpdateChecker::check(bool userInitiated) {
    // A running background check does not set the checking state, so a check by the user may start
    // beside it.
    if (std::holds_alternative<Installing>(m_state) || std::holds_alternative<Checking>(m_state)) co_return;
    if (userInitiated) setState(Checking{});
    std::optional<HostRelease> found;
    QString failure;
    try {
        found = co_await fetchManifest();
    } catch (const std::exception& e) {
        failure = localizedText(e);
    }
    // An installation that began meanwhile keeps its progress on show.
    if (m_installing) co_return;
    // Read after the wait, since the user may have started a check meanwhile. Whichever check ends
    // first then resolves the checking state.
    const bool checking = std::holds_alternative<Checking>(m_state);
    if (found) {
        // A background check reports a newer release but otherwise stays quiet: an earlier offer
        // or failure remains on show when nothing newer is found or the fetch fails.
        if (isNewer(found->version, found->build, runningVersion(), runningBuild())) {
            setState(Available{*found});
        } else if (userInitiated || checking) {
            setState(UpToDate{});
        }
    } else if (userInitiated) {
        setState(Failed{QStringLiteral("Die Suche nach Updates ist fehlgeschlagen: ") + failure});
    } else if (checking) {
        // This background check failed while the user's was still pending; the user's own check
        // sets its result when it ends.
        setState(Idle{});
    }
}

Task<void> UpdateChecker::runPeriodicChecks(StopToken stop) {
    while (!stop.stop_requested()) {
        co_await check(false);
        co_await sleepFor(kCheckPeriod, m_clock, stop);
    }
}

Task<void> UpdateChecker::install(HostRelease release) {
    // The flag is set before the first wait, so a second call returns at once. It is cleared on
    // failure and stays set once the script has started.
    if (m_installing) co_return;
    m_installing = true;
    setState(Installing{QStringLiteral("Lade Version ") + release.version + QStringLiteral(" …")});
    QString staged;
    try {
        staged = co_await prepareUpdate(release);
    } catch (const std::exception& e) {
        // The download may have stopped midway, which would leave its progress bar standing.
        setDownloadFraction(std::nullopt);
        m_installing = false;
        setState(Failed{localizedText(e)});
        co_return;
    }
    setState(Installing{QStringLiteral("Starte neu …")});
    try {
        launchSwapScript(staged);
    } catch (const std::exception& e) {
        m_installing = false;
        setState(Failed{localizedText(e)}); // the staged copy stays for the next attempt
        co_return;
    }
    // Quitting comes last, as the script is by now waiting for the lock.
    if (m_settings.quit) m_settings.quit();
}

Task<void> UpdateChecker::download(const QUrl& url, const QString& path) {
    // Shared with the reply's slot, which may hold the file open after this coroutine has ended.
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::WriteOnly)) {
        throw Error(QStringLiteral("Der Download ließ sich nicht speichern."),
                    QStringLiteral("open %1: %2").arg(path, file->errorString()));
    }
    QNetworkRequest request(url);
    // Limits silence, not the whole transfer: a slow download may go on as long as bytes keep
    // coming.
    request.setTransferTimeout(int(m_settings.downloadTimeout.count()));
    Reply reply(m_network.get(request));
    auto writeFailed = std::make_shared<bool>(false);
    QNetworkReply* raw = reply.get();
    // Without a bound the network side reads ahead of the disk without end.
    raw->setReadBufferSize(kDownloadBufferBytes);
    connect(raw, &QNetworkReply::readyRead, raw, [raw, file, writeFailed] {
        // Reads even when the status is not 200, to make room in the bounded buffer; the body of
        // an error page is discarded and never reaches the file.
        const QByteArray bytes = raw->readAll();
        if (httpStatus(raw) == 200 && file->write(bytes) != bytes.size()) *writeFailed = true;
    });
    // Integer division steps the fraction: 1,234 of 5,000 bytes give 24 and so 0.24. An unknown
    // total shows no progress.
    connect(raw, &QNetworkReply::downloadProgress, this, [this, raw](qint64 received, qint64 total) {
        if (total <= 0 || httpStatus(raw) != 200) return;
        // Whole percents: the panel redraws only when the bar moves.
        setDownloadFraction(double(received * 100 / total) / 100.0);
    });
    co_await finished(raw);
    setDownloadFraction(std::nullopt);
    // Three cases in order: no HTTP answer is a network error, an answer other than 200 is a bad
    // download even though Qt reports an error too, and a 200 that broke off is a network error
    // again.
    if (reply->error() != QNetworkReply::NoError && httpStatus(raw) == 0) {
        throw NetworkError(reply->error(), reply->errorString());
    }
    if (httpStatus(raw) != 200) throw UpdateError::badDownload(QStringLiteral("Server antwortet nicht mit der Datei"));
    if (reply->error() != QNetworkReply::NoError) throw NetworkError(reply->error(), reply->errorString());
    // Takes the bytes left after the last signal. The flush matters because the file can stay open
    // here while the hash is read through another handle.
    const QByteArray rest = reply->readAll();
    if (file->write(rest) != rest.size() || *writeFailed || !file->flush()) {
        throw Error(QStringLiteral("Der Download ließ sich nicht speichern."),
                    QStringLiteral("write %1: %2").arg(path, file->errorString()));
    }
}

Task<QString> UpdateChecker::prepareUpdate(HostRelease release) {
    const QString installed = QDir::cleanPath(m_settings.installFolder);
    const QFileInfo installedInfo(installed);
    const QString parent = installedInfo.absolutePath();
    // Only a folder that an installation made is replaced; a build tree or a system folder never.
    if (!QFileInfo::exists(installed + u'/' + kInstallMarker)) {
        throw UpdateError::notInstallable(QStringLiteral("Dieser Host läuft nicht aus einem Installationsordner und wird nicht ersetzt."));
    }
    // The swap renames folders inside the parent, so write access to the parent is what counts,
    // not to the install folder.
    if (::access(QFile::encodeName(parent).constData(), W_OK) != 0) {
        throw UpdateError::notInstallable(QStringLiteral("In den Ordner „") + QFileInfo(parent).fileName() +
                                          QStringLiteral("“ darf der Host sich nicht selbst schreiben. Lade das .tar.gz von der Website."));
    }
    // The address may be absolute or relative: "Host.tar.gz" beside "/pontavo/version.json"
    // becomes "/pontavo/Host.tar.gz". An empty address is invalid and refused here, where
    // resolving alone would give the manifest itself. Other schemes, such as local files, are
    // refused too.
    const QUrl relative(release.dmg, QUrl::StrictMode);
    const QUrl address = manifestURL().resolved(relative);
    if (!relative.isValid() || !address.isValid() || !isHttp(address)) {
        throw UpdateError::badDownload(QStringLiteral("ungültige Adresse"));
    }

    // A random name gives each attempt its own work folder, so a leftover from another run is
    // never reused.
    const QString work = paths::tempDir() + QStringLiteral("/host-update-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!QDir().mkpath(work)) {
        throw Error(QStringLiteral("Der Arbeitsordner für das Update ließ sich nicht anlegen."), QStringLiteral("mkpath ") + work);
    }
    // Lies next to the install folder so that the swap can be a rename within one parent:
    // "pontavo" is staged as ".pontavo-update".
    const QString staged = parent + QStringLiteral("/.") + installedInfo.fileName() + QStringLiteral("-update");
    bool stagedMade = false;
    try {
        const QString archive = work + QStringLiteral("/Host.tar.gz");
        co_await download(address, archive);
        setState(Installing{QStringLiteral("Prüfe den Download …")});
        auto hash = [archive] { return sha256Hex(archive); };
        const QString digest = co_await inBackground(hash);
        // The computed hash is in lower case, so the announced one is lowered to match.
        if (digest != release.sha256.toLower()) {
            throw UpdateError::rejected(QStringLiteral("Die Prüfsumme der Datei stimmt nicht."));
        }
        setState(Installing{QStringLiteral("Kopiere die neue Version …")});
        // A copy for the background work, which then does not reach into this object.
        const UpdateSettings settings = m_settings;
        auto stage = [staged] {
            // What an earlier attempt left must go, or it would mix into this one.
            if (!removeFolder(staged)) {
                throw UpdateError::notInstallable(QStringLiteral("Die Kopie eines früheren Updates lässt sich nicht entfernen: ") + staged);
            }
            // Creating the folder fails if it exists, which guarantees the extraction the empty
            // folder it expects.
            if (!QDir().mkdir(staged)) {
                throw Error(QStringLiteral("Der Ordner für die neue Version ließ sich nicht anlegen."), QStringLiteral("mkdir ") + staged);
            }
        };
        co_await inBackground(stage);
        // Set only after the folder was made, so the clean-up below leaves alone a folder this
        // attempt did not create.
        stagedMade = true;
        auto extractAndVerify = [archive, staged, release, digest, settings] {
            extractReleaseArchive(archive, staged);
            verifyStaged(staged, release, digest, settings);
        };
        co_await inBackground(extractAndVerify);
    } catch (...) {
        // Cleans up and passes the original exception on. On success the work folder goes as well,
        // but the staged copy stays for the swap script.
        if (stagedMade) removeFolder(staged);
        removeFolder(work);
        throw;
    }
    removeFolder(work);
    co_return staged;
}

QString swapScript() {
    // Waits up to $5 seconds for the lock on $1 and gives up without changes if it stays taken.
    // The installation $3 is renamed to "$3.old" and the staged $2 takes its name; if that second
    // rename fails, the old folder moves back. The -T makes mv take the target as the name itself,
    // not as a folder to move into. It then starts $4 from $3, or from the old folder if $3 has no
    // such program, in a session of its own and from "/", so no replaced folder stays its working
    // directory.
    return QStringLiteral(
        "flock -w \"$5\" \"$1\" true || exit 1\n"
        "rm -rf \"$3.old\"\n"
        "if mv -T \"$3\" \"$3.old\"; then\n"
        "  if mv -T \"$2\" \"$3\"; then rm -rf \"$3.old\"; else mv -T \"$3.old\" \"$3\"; fi\n"
        "fi\n"
        "cd /\n"
        "if [ -x \"$3/$4\" ]; then exec setsid \"$3/$4\"; fi\n"
        "exec setsid \"$3.old/$4\"");
}

void UpdateChecker::launchSwapScript(const QString& staged) {
    QProcess process;
    process.setProgram(toolPath(Tool::Sh));
    // The word after the script fills $0, so the values after it become $1 to $5: lock, staged
    // folder, install folder, program name and wait. Passing them as arguments keeps spaces and
    // quotes in paths from being read as shell code.
    process.setArguments({QStringLiteral("-c"), swapScript(), QStringLiteral("sh"), m_settings.lockPath, staged,
                          QDir::cleanPath(m_settings.installFolder), m_settings.programName,
                          QString::number(m_settings.swapWait.count())});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // Detached, because the script has to outlive this process; success means that it started, not
    // that the swap worked.
    if (!process.startDetached()) {
        throw Error(QStringLiteral("Der Neustart ließ sich nicht einleiten."),
                    QStringLiteral("cannot start the swap script: ") + process.errorString());
    }
}

} // namespace pontavo
