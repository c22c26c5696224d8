#pragma once

#include "cloud/records/ZRStats.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QAbstractItemModel>
#include <QList>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pontavo {

// The session list as a two-level tree: first the section of shared folders (only when there
// is one) with a row per folder, then a section per project with a row per session. New
// values are merged in place: rows that stay keep their indexes (and with them the view's
// selection and scroll position), rows that go are removed, new ones are inserted where they
// belong and moved ones are moved.
class SessionListModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum class Kind { folderSection, projectSection, folder, session };

    enum Role {
        KindRole = Qt::UserRole + 1, // Kind as int
        PathRole,                    // the folder's or the project's path
        SubtitleRole,                // a session row's second line
        SessionIDRole,
    };

    using StatsLookup = std::function<std::optional<ZRStats>(const QString& sessionID)>;

    explicit SessionListModel(StatsLookup stats, QObject* parent = nullptr);
    ~SessionListModel() override;

    void setProjects(const QList<ProjectSummary>& projects);
    void setFolders(const QStringList& folders);
    // The published statistics changed: every session's subtitle may read differently.
    void statsChanged();

    const QList<ProjectSummary>& projects() const { return m_projects; }
    Kind kind(const QModelIndex& index) const;
    // The project path of a project section or of a session row; a folder row's path.
    QString path(const QModelIndex& index) const;
    // The session of a session row, else none.
    const SessionSummary* session(const QModelIndex& index) const;
    QModelIndex projectSection(const QString& path) const;
    QModelIndex sessionRow(const QString& sessionID) const;
    QModelIndex folderRow(const QString& path) const;

    // Date and time, then the model and the context size once the session was published with
    // a context: "19.12.26, 08:30 · Opus 4.1 · 12 Tsd. Kontext".
    static QString sessionSubtitle(const SessionSummary& session, const std::optional<ZRStats>& stats,
                                   const QLocale& locale = QLocale());

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Section;

    struct Row;

    Section* sectionOf(const QModelIndex& index) const;
    int sectionRow(const Section* section) const;
    void mergeSections(std::vector<std::unique_ptr<Section>> wanted);
    template<typename List, typename Key, typename Update>
    void merge(const QModelIndex& parent, List& current, List& wanted, Key key, Update update);

    StatsLookup m_stats;
    QList<ProjectSummary> m_projects;
    QStringList m_folders;
    std::vector<std::unique_ptr<Section>> m_sections;
};

} // namespace pontavo
