/*
 * Saves a record for each shared project whose icon, skills, remote URL or platforms differ from
 * those last saved. The slow lookups run in a background job that returns plain values;
 * saveProjects then updates the caches, picks the changed projects by fingerprint and saves them.
 * Platforms take a separate path: refreshPlatforms detects them on its own thread pool and
 * requests another publish when they change, so a save never waits for them.
 */
#include "publisher/CloudPublisher.h"

#include "cloud/store/CloudStore.h"
#include "cloud/settings/HostIdentity.h"
#include "cloud/records/ZRProject.h"
#include "platform/Bus.h"
#include "platform/async/Background.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "publisher/WakeSignals.h"
#include "workspace/projects/GitFacts.h"
#include "workspace/projects/ProjectIcon.h"
#include "workspace/projects/ProjectPlatforms.h"
#include "workspace/projects/Skills.h"

#include <QFileInfo>
#include <QPointer>
#include <QThreadPool>

namespace pontavo {

namespace {

constexpr qint64 kIconLifetimeSeconds = 300;
constexpr qint64 kPlatformLifetimeSeconds = 900;

// Only compared within one run, never stored.
QString fingerprint(const ZRProject& project) {
    // The icon enters as its hash, which keeps the fingerprint short; no icon counts as 0.
    return skillsJSON(project.skills) + project.repoURL.value_or(QString()) + project.platforms.join(u',') +
           QString::number(project.icon ? qHash(*project.icon) : 0);
}

} // namespace

Task<void> CloudPublisher::publishProjects(QStringList paths) {
    if (paths.isEmpty()) co_return;
    // The job gets copies of the paths and the icon cache, so it touches no member while the
    // publisher goes on working.
    auto lookUp = [paths, icons = m_projectIcons.get(), started = m_clock.now()] {
        return lookUpProjects(paths, icons, started);
    };
    ProjectLookups found = co_await inBackground(std::move(lookUp));
    co_await saveProjects(std::move(found));
}

// The result's lists are matched by index: icons to staleIcons, skills and repoURLs to paths. Each
// loop must therefore append exactly one entry per path, even an empty one.
CloudPublisher::ProjectLookups CloudPublisher::lookUpProjects(QStringList paths, const QHash<QString, IconCheck>& icons,
                                                              QDateTime started) {
    ProjectLookups found{.paths = std::move(paths), .started = std::move(started)};
    if (found.paths.isEmpty()) return found;
    for (const QString& path : found.paths) {
        const auto cached = icons.constFind(path);
        // An icon checked at 12:00:00 is looked up again by a pass that starts at 12:05:00 or
        // later.
        if (cached == icons.cend() || cached->checked.secsTo(found.started) >= kIconLifetimeSeconds) found.staleIcons << path;
    }
    for (const QString& path : found.staleIcons) found.icons << ProjectIcon::findProjectIcon(path);
    const QList<ZRSkill> user = userSkills();
    for (const QString& path : found.paths) {
        found.skills << discoverSkills(path, user);
        // Without a .git there is no configuration to read.
        const bool repository = QFileInfo::exists(path + QStringLiteral("/.git"));
        if (repository) found.repositories.insert(path);
        found.repoURLs << (repository ? gitRemoteURL(path) : std::nullopt);
    }
    return found;
}

// The lookups' icons go into the cache; each project's platform lookup starts where due.
void CloudPublisher::noteProjectLookups(const ProjectLookups& found) {
    for (const QString& path : found.paths) refreshPlatforms(path);
    for (qsizetype i = 0; i < found.staleIcons.size(); ++i) {
        // A search that found no icon is cached as well, so it is not repeated before its lifetime
        // ends.
        m_projectIcons.edit([&](auto& icons) { icons.insert(found.staleIcons[i], IconCheck{found.started, found.icons[i]}); });
    }
}

// The record and fingerprint of each project whose facts differ from its last saved ones, each
// project once: two folders of transcripts may name the same one.
std::vector<CloudPublisher::ChangedProject> CloudPublisher::changedProjects(const ProjectLookups& found) const {
    const QString hostID = hostIdentifier();
    std::vector<ChangedProject> changed;
    QSet<QString> met;
    for (qsizetype i = 0; i < found.paths.size(); ++i) {
        const QString& path = found.paths[i];
        // The set grows only for a path not met before, so an unchanged size marks a repeat.
        const qsizetype before = met.size();
        met.insert(path);
        if (met.size() == before) continue;
        const QList<ZRSkill>& skills = found.skills[i];
        // Icon and platforms come from the caches, not from the lookups. Platforms not yet
        // detected are empty here; the detection requests a new pass once it has them.
        const ZRProject project{.path = path,
                                .icon = m_projectIcons->value(path).icon,
                                .skills = std::vector<ZRSkill>(skills.begin(), skills.end()),
                                .repoURL = found.repoURLs[i],
                                .platforms = m_projectPlatforms->value(path).platforms,
                                .hostID = hostID};
        QString print = fingerprint(project);
        const auto published = m_publishedSkills->constFind(path);
        if (published != m_publishedSkills->cend() && *published == print) continue;
        clouddb::Record record = project.toRecord();
        // Taken before the record is moved away: saveProjects matches refused records to their
        // projects by this name.
        QString name = record.recordID().recordName;
        changed.push_back({path, std::move(print), std::move(name), std::move(record)});
    }
    return changed;
}

// One save of the changed projects' records, then one deletion of the unowned twins of those
// saved. A refused record keeps its old fingerprint, so the next pass tries it again.
Task<void> CloudPublisher::saveProjects(ProjectLookups found) {
    if (found.paths.isEmpty()) co_return;
    // Must come before changedProjects, which reads the new icons from the cache.
    noteProjectLookups(found);
    std::vector<ChangedProject> changed = changedProjects(found);
    if (changed.empty()) co_return;

    std::vector<clouddb::Record> records;
    records.reserve(changed.size());
    // Only the record is moved out; path, fingerprint and record name are still needed after the
    // save.
    for (ChangedProject& project : changed) records.push_back(std::move(project.record));
    QSet<QString> refused;
    try {
        Task<clouddb::SaveFailures> saving = m_store.saveEach(std::move(records), clouddb::SavePolicy::AllKeys);
        const clouddb::SaveFailures failures = co_await std::move(saving);
        for (const auto& [id, error] : failures) refused.insert(id.recordName);
    } catch (const std::exception&) {
        co_return; // none is known to be saved
    }
    std::erase_if(changed, [&](const ChangedProject& project) { return refused.contains(project.recordName); });
    if (changed.empty()) co_return;

    // The same projects' records from before they carried a host identifier.
    std::vector<clouddb::RecordID> unowned;
    unowned.reserve(changed.size());
    // An empty host identifier gives the twin's record ID. Refused projects have already left the
    // list, so their twins are not deleted while the newer record is unsaved.
    for (const ChangedProject& project : changed) unowned.push_back(ZRProject::recordID(project.path, QString()));
    try {
        co_await m_store.deleteRecords(std::move(unowned));
    } catch (const std::exception&) {
        // The twin stays; the record itself is saved.
    }
    m_publishedSkills.edit([&](auto& skillsByPath) {
        for (const ChangedProject& project : changed) skillsByPath.insert(project.path, project.print);
    });
}

// Starts at most one detection per path at a time, and none while the cached result is younger
// than 900 seconds.
void CloudPublisher::refreshPlatforms(const QString& path) {
    const auto cached = m_projectPlatforms->constFind(path);
    if (cached != m_projectPlatforms->cend() && cached->checked.secsTo(m_clock.now()) < kPlatformLifetimeSeconds) return;
    if (m_platformLookups->contains(path)) return;
    // Marked before the task starts, so that a call made during the detection returns early.
    m_platformLookups.edit([&](auto& lookups) { lookups.insert(path); });

    QThreadPool* runner = m_platformRunner.get();
    auto lookup = [self = QPointer<CloudPublisher>(this), runner, path]() -> Task<void> {
        auto schedule = [runner](std::function<void()> job) { runner->start(std::move(job)); };
        auto detect = [path] { return ProjectPlatforms::detectPlatforms(path); };
        const QStringList platforms = co_await runScheduled(std::move(schedule), std::move(detect));
        // The publisher may be gone by the time the detection ends; no member may be used before
        // this test.
        if (!self) co_return;
        self->m_platformLookups.edit([&](auto& lookups) { lookups.remove(path); });
        const auto previous = self->m_projectPlatforms->constFind(path);
        // Compared before the insertion below overwrites the old entry. A first result counts as
        // changed even when it is empty.
        const bool same = previous != self->m_projectPlatforms->cend() && previous->platforms == platforms;
        const PlatformCheck check{self->m_clock.now(), platforms};
        self->m_projectPlatforms.edit([&](auto& checks) { checks.insert(path, check); });
        // Posted after the cache is updated, so the requested pass finds the new platforms.
        if (!same) Bus::shared().post(publishRequested);
    };
    spawn(std::move(lookup));
}

} // namespace pontavo
