/*
 * Turns the current projects and shared folders into a two-level item tree and keeps it up to date
 * by merging instead of resetting. setProjects() and setFolders() each store their input, build
 * the full list of wanted sections from both, and hand it to mergeSections(), which applies the
 * differences to m_sections. A top-level index carries a null internal pointer and a child index
 * the pointer of its Section; the lookups and the model overrides tell the two levels apart by
 * that alone. Statistics are not stored here: data() asks the lookup whenever a subtitle is read.
 */
#include "app/sessions/SessionListModel.h"

#include "workspace/text/TextUtils.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>

namespace pontavo {

// The defaulted comparison covers the whole session, so a merge reports a kept row as changed only
// when its content differs.
struct SessionListModel::Row {
    QString key;
    QString folder;         // a folder row's path
    SessionSummary session; // a session row's session
    friend bool operator==(const Row&, const Row&) = default;
};

// Sections live on the heap because child indexes hold their address: when m_sections is
// reordered, only the owning pointers move and those indexes stay valid.
struct SessionListModel::Section {
    Kind kind = Kind::projectSection;
    QString key;
    QString path; // a project section's project
    QList<Row> rows;
};

namespace {

// cleanPath drops a trailing slash, which would otherwise leave fileName() empty: "/work/demo/"
// gives "demo". The root "/" has no name and is returned as it is.
QString folderName(const QString& path) {
    const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    return name.isEmpty() ? path : name;
}

} // namespace

SessionListModel::SessionListModel(StatsLookup stats, QObject* parent)
    : QAbstractItemModel(parent), m_stats(std::move(stats)) {}

// Defined here because destroying m_sections needs the complete Section type, which the header
// only declares.
SessionListModel::~SessionListModel() = default;

QString SessionListModel::sessionSubtitle(const SessionSummary& session, const std::optional<ZRStats>& stats,
                                          const QLocale& locale) {
    const QDateTime local = session.lastActivity.toLocalTime();
    // The abbreviated date: the locale's long form without the weekday and with the short
    // month name ("19. Dez. 2026").
    QString dateFormat = locale.dateFormat(QLocale::LongFormat);
    // A German "dddd, d. MMMM yyyy" loses "dddd, " here and becomes "d. MMM yyyy" with the next
    // replacement.
    dateFormat.remove(QRegularExpression(QStringLiteral("d{4}[,.\\s]*")));
    dateFormat.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    // Where a locale puts the weekday last, removing it leaves a space at the end.
    dateFormat = dateFormat.trimmed();
    // The short time without seconds, which some locales' short form carries.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // "HH:mm:ss" becomes "HH:mm", and "h:mm:ss AP" keeps its AM/PM mark.
    timeFormat.remove(QRegularExpression(QStringLiteral("[:.]ss?")));
    QStringList parts{locale.toString(local.date(), dateFormat) + QStringLiteral(", ") +
                      locale.toString(local.time(), timeFormat)};
    // Without statistics, or with a context of zero tokens, the line ends after the time.
    if (stats && stats->contextTokens >= 1) {
        parts << modelDisplayName(stats->model);
        parts << compactCount(stats->contextTokens, locale) + QStringLiteral(" Kontext");
    }
    return parts.join(QStringLiteral(" · "));
}

// ---- Merging ----

// Brings `current` into the order and content of `wanted` with the fewest row signals of one
// kind each: removals first, then per position a move or an insertion, then `update`.
template<typename List, typename Key, typename Update>
void SessionListModel::merge(const QModelIndex& parent, List& current, List& wanted, Key key, Update update) {
    QSet<QString> kept;
    for (const auto& entry : wanted) kept.insert(key(entry));
    // Runs from the back so that a removal doesn't shift the rows still to be checked.
    for (int i = int(current.size()) - 1; i >= 0; --i) {
        if (kept.contains(key(current[i]))) continue;
        beginRemoveRows(parent, i, i);
        current.erase(current.begin() + i);
        endRemoveRows();
    }
    // Positions below i already match, so the search for the next key starts at i. With current A,
    // B, C and wanted C, A, D, B has been removed above; then C moves from 1 to 0, A stays at 1
    // and D is inserted at 2.
    for (int i = 0; i < int(wanted.size()); ++i) {
        const QString wantedKey = key(wanted[i]);
        int found = i;
        while (found < int(current.size()) && key(current[found]) != wantedKey) ++found;
        if (found == int(current.size())) {
            beginInsertRows(parent, i, i);
            // The entry goes in complete, a new section with its rows, so it needs no update. It
            // is moved from, which is why its key was taken before.
            current.insert(current.begin() + i, std::move(wanted[i]));
            endInsertRows();
            continue;
        }
        if (found != i) {
            // found is greater than i here, so the row moves up and i is the right destination;
            // for a move down, Qt would expect the position after the target.
            beginMoveRows(parent, found, found, parent, i);
            auto moved = std::move(current[found]);
            current.erase(current.begin() + found);
            current.insert(current.begin() + i, std::move(moved));
            endMoveRows();
        }
        update(i, current[i], wanted[i]);
    }
}

void SessionListModel::mergeSections(std::vector<std::unique_ptr<Section>> wanted) {
    merge(QModelIndex(), m_sections, wanted, [](const std::unique_ptr<Section>& s) { return s->key; },
          [this](int row, std::unique_ptr<Section>& section, std::unique_ptr<Section>& target) {
              // The section already stands at its final row, so this index is the right parent for
              // the signals about its children. The existing Section stays and only its rows are
              // merged; its key already fixes kind and path.
              const QModelIndex parent = index(row, 0);
              merge(parent, section->rows, target->rows, [](const Row& r) { return r.key; },
                    [this, &parent](int at, Row& current, Row& next) {
                        if (current == next) return;
                        current = std::move(next);
                        const QModelIndex changed = index(at, 0, parent);
                        emit dataChanged(changed, changed);
                    });
          });
}

void SessionListModel::setProjects(const QList<ProjectSummary>& projects) {
    m_projects = projects;
    // Passes the stored folders back in, which makes the assignment there a self-assignment
    // without effect, and rebuilds the sections with the new projects.
    setFolders(m_folders);
}

void SessionListModel::setFolders(const QStringList& folders) {
    m_folders = folders;
    std::vector<std::unique_ptr<Section>> wanted;
    if (!folders.isEmpty()) {
        // The folder section goes in front of the projects; folderRow() relies on finding it
        // there.
        auto section = std::make_unique<Section>();
        section->kind = Kind::folderSection;
        section->key = QStringLiteral("folders");
        for (const QString& folder : folders) section->rows.append(Row{.key = folder, .folder = folder});
        wanted.push_back(std::move(section));
    }
    for (const ProjectSummary& project : m_projects) {
        auto section = std::make_unique<Section>();
        // The prefix keeps a project's key from ever equalling the folder section's key.
        section->key = QStringLiteral("p:") + project.path;
        section->path = project.path;
        for (const SessionSummary& session : project.sessions)
            section->rows.append(Row{.key = session.id, .session = session});
        wanted.push_back(std::move(section));
    }
    mergeSections(std::move(wanted));
}

void SessionListModel::statsChanged() {
    for (int row = 0; row < int(m_sections.size()); ++row) {
        const Section& section = *m_sections[size_t(row)];
        // An empty section has no last row: its range would end at row -1, an invalid index.
        if (section.kind != Kind::projectSection || section.rows.isEmpty()) continue;
        const QModelIndex parent = index(row, 0);
        emit dataChanged(index(0, 0, parent), index(int(section.rows.size()) - 1, 0, parent), {SubtitleRole});
    }
}

// ---- Lookup ----

SessionListModel::Section* SessionListModel::sectionOf(const QModelIndex& index) const {
    if (!index.isValid()) return nullptr;
    // A set pointer means a child, whose row counts within section->rows; without one, the row
    // counts within m_sections.
    if (auto* section = static_cast<Section*>(index.internalPointer())) return section;
    return m_sections[size_t(index.row())].get();
}

// Searches for the position instead of storing it, since merging moves sections. Gives -1 for a
// section that is not in the list.
int SessionListModel::sectionRow(const Section* section) const {
    for (int row = 0; row < int(m_sections.size()); ++row)
        if (m_sections[size_t(row)].get() == section) return row;
    return -1;
}

// The index must be valid, because the section is used unchecked; session(), data() and flags()
// test that first.
SessionListModel::Kind SessionListModel::kind(const QModelIndex& index) const {
    const Section* section = sectionOf(index);
    if (!index.internalPointer()) return section->kind;
    return section->kind == Kind::folderSection ? Kind::folder : Kind::session;
}

QString SessionListModel::path(const QModelIndex& index) const {
    const Section* section = sectionOf(index);
    if (!section) return {};
    if (section->kind == Kind::folderSection)
        return index.internalPointer() ? section->rows[index.row()].folder : QString();
    return section->path;
}

// The result points into the section's rows, so it must not be kept beyond the next setProjects()
// or setFolders().
const SessionSummary* SessionListModel::session(const QModelIndex& index) const {
    if (!index.isValid() || kind(index) != Kind::session) return nullptr;
    return &sectionOf(index)->rows[index.row()].session;
}

QModelIndex SessionListModel::projectSection(const QString& path) const {
    for (int row = 0; row < int(m_sections.size()); ++row)
        if (m_sections[size_t(row)]->kind == Kind::projectSection && m_sections[size_t(row)]->path == path)
            return index(row, 0);
    return {};
}

QModelIndex SessionListModel::sessionRow(const QString& sessionID) const {
    for (int row = 0; row < int(m_sections.size()); ++row) {
        const Section& section = *m_sections[size_t(row)];
        if (section.kind != Kind::projectSection) continue;
        for (int at = 0; at < int(section.rows.size()); ++at)
            if (section.rows[at].session.id == sessionID) return index(at, 0, index(row, 0));
    }
    return {};
}

QModelIndex SessionListModel::folderRow(const QString& path) const {
    if (m_sections.empty() || m_sections.front()->kind != Kind::folderSection) return {};
    const Section& section = *m_sections.front();
    for (int at = 0; at < int(section.rows.size()); ++at)
        if (section.rows[at].folder == path) return index(at, 0, index(0, 0));
    return {};
}

// ---- Model ----

QModelIndex SessionListModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || row < 0) return {};
    if (!parent.isValid()) return row < int(m_sections.size()) ? createIndex(row, 0, nullptr) : QModelIndex();
    // Folder and session rows have no children, which ends the tree at the second level.
    if (parent.internalPointer()) return {};
    Section* section = m_sections[size_t(parent.row())].get();
    return row < int(section->rows.size()) ? createIndex(row, 0, section) : QModelIndex();
}

QModelIndex SessionListModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || !child.internalPointer()) return {};
    const int row = sectionRow(static_cast<Section*>(child.internalPointer()));
    return row < 0 ? QModelIndex() : createIndex(row, 0, nullptr);
}

int SessionListModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return int(m_sections.size());
    if (parent.internalPointer()) return 0;
    return int(m_sections[size_t(parent.row())]->rows.size());
}

int SessionListModel::columnCount(const QModelIndex&) const { return 1; }

QVariant SessionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const Section* section = sectionOf(index);
    const Kind rowKind = kind(index);
    if (role == KindRole) return int(rowKind);
    switch (rowKind) {
    case Kind::folderSection:
        if (role == Qt::DisplayRole) return tr("Freigegebene Ordner");
        break;
    case Kind::projectSection:
        if (role == Qt::DisplayRole) return folderName(section->path);
        if (role == PathRole || role == Qt::ToolTipRole) return section->path;
        break;
    case Kind::folder: {
        const QString& folder = section->rows[index.row()].folder;
        if (role == Qt::DisplayRole || role == PathRole || role == Qt::ToolTipRole) return folder;
        break;
    }
    case Kind::session: {
        const SessionSummary& session = section->rows[index.row()].session;
        if (role == Qt::DisplayRole) return session.title;
        // The lookup runs on every read, so statsChanged() only has to make the view read again. A
        // model without a lookup shows the date and time alone.
        if (role == SubtitleRole) return sessionSubtitle(session, m_stats ? m_stats(session.id) : std::nullopt);
        if (role == SessionIDRole) return session.id;
        if (role == PathRole) return section->path;
        break;
    }
    }
    return {};
}

Qt::ItemFlags SessionListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    // Only sessions can be selected; section headers and folder rows stay enabled but never become
    // the selection.
    if (kind(index) == Kind::session) return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return Qt::ItemIsEnabled;
}

} // namespace pontavo
