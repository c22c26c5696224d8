#pragma once

#include "app/updates/HostRelease.h"
#include "platform/async/Clock.h"
#include "platform/async/Stop.h"
#include "platform/async/Task.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <variant>

namespace pontavo {

// What the checker needs of the build and of the running host. `forThisBuild` gives the values
// of the running program; tests set their own.
struct UpdateSettings {
    QUrl builtInManifestURL;
    QByteArray publicKey; // Ed25519, 32 raw bytes; empty refuses every update
    QString runningVersion;
    QString runningBuild;
    std::chrono::milliseconds manifestTimeout{20'000};
    std::chrono::milliseconds downloadTimeout{60'000}; // of silence, not of the whole transfer
    // The folder the host runs from, the program's name inside it, and the lock the running
    // host holds until it has ended.
    QString installFolder;
    QString programName;
    QString lockPath;
    // How long the swap waits for the old host to end.
    std::chrono::seconds swapWait{30};
    std::function<void()> quit; // ends the host once the swap runs

    static UpdateSettings forThisBuild(QString lockPath);
};

// The host's self-update model, on the main thread: checks the manifest at start and daily,
// and installs an announced release.
class UpdateChecker : public QObject {
    Q_OBJECT
public:
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Checking {
        friend bool operator==(const Checking&, const Checking&) = default;
    };
    struct UpToDate {
        friend bool operator==(const UpToDate&, const UpToDate&) = default;
    };
    struct Available {
        HostRelease release;
        friend bool operator==(const Available&, const Available&) = default;
    };
    struct Installing {
        QString progress;
        friend bool operator==(const Installing&, const Installing&) = default;
    };
    struct Failed {
        QString message;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    using State = std::variant<Available, Installing, Failed, Idle, Checking, UpToDate>;

    UpdateChecker(Clock& clock, UpdateSettings settings, QObject* parent = nullptr);
    ~UpdateChecker() override;

    const State& state() const { return m_state; }
    // Observers hear only of a real change.
    void setState(State state);

    // The share of the download that has arrived, while the download runs and its length is
    // known; absent otherwise.
    std::optional<double> downloadFraction() const { return m_downloadFraction; }

    QString runningVersion() const { return m_settings.runningVersion; }
    QString runningBuild() const { return m_settings.runningBuild; }

    // "updateManifestURL" from the user defaults when it parses, else the built-in address.
    QUrl manifestURL() const;

    // Fetches and decodes the manifest and checks its signature. Throws NetworkError, the
    // decoder's Error or UpdateError.
    Task<HostRelease> fetchManifest();

    // Never throws. A user check shows its outcome; a background check only a newer release.
    Task<void> check(bool userInitiated);
    // Checks now and then every 86,400 seconds on the continuous clock, until stopped.
    Task<void> runPeriodicChecks(StopToken stop = {});

    // Downloads, verifies and stages the release, starts the swap and ends the host. Reports
    // through the state; never throws. A second call while one runs is ignored.
    Task<void> install(HostRelease release);

signals:
    void stateChanged();
    void downloadFractionChanged();

private:
    struct Download;

    Task<QString> prepareUpdate(HostRelease release);
    Task<void> download(const QUrl& url, const QString& file);
    void setDownloadFraction(std::optional<double> fraction);
    void launchSwapScript(const QString& staged);

    Clock& m_clock;
    UpdateSettings m_settings;
    QNetworkAccessManager m_network;
    State m_state = Idle{};
    std::optional<double> m_downloadFraction;
    bool m_installing = false;
};

// The script that swaps the staged folder in once the old host has ended: $1 the lock the old
// host holds, $2 the staged folder, $3 the installed folder, $4 the program's name, $5 the
// longest wait for the lock in seconds. Whatever fails, it starts the host that is then in
// place, in a session of its own.
QString swapScript();

} // namespace pontavo
