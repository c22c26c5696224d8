/*
 * Presents the console model's two growing lists as one flat list, items first and notices after
 * them. The texts stay in the console model; only the two counts are held here, and they decide
 * which list a row belongs to. Each append signal compares the held count with the real one and
 * announces the difference as inserted rows.
 */
#include "app/console/TranscriptListModel.h"

#include "app/console/AgentConsoleModel.h"

#include <QFileInfo>

namespace pontavo {

TranscriptListModel::TranscriptListModel(std::shared_ptr<AgentConsoleModel> model, QObject* parent)
    : QAbstractListModel(parent), m_model(std::move(model)) {
    m_itemCount = int(m_model->items().size());
    m_noticeCount = int(m_model->notices().size());
    // The console view connects to the same signal after making this model. Slots run in the order
    // of connection, so the new rows are in place when it scrolls to the last item.
    connect(m_model.get(), &AgentConsoleModel::itemsAppended, this, &TranscriptListModel::itemsAppended);
    connect(m_model.get(), &AgentConsoleModel::noticesAppended, this, &TranscriptListModel::noticesAppended);
}

void TranscriptListModel::itemsAppended() {
    const int count = int(m_model->items().size());
    if (count == m_itemCount) return;
    // Going from 5 to 8 items inserts rows 5 to 7, and a notice at row 5 moves to row 8.
    beginInsertRows({}, m_itemCount, count - 1);
    // The count must change between begin and end, so that views see the old row count before and
    // the new one after.
    m_itemCount = count;
    endInsertRows();
}

void TranscriptListModel::noticesAppended() {
    const int count = int(m_model->notices().size());
    if (count == m_noticeCount) return;
    // With 8 items, going from 2 to 3 notices inserts row 10 alone: 8 + 2 to 8 + 3 - 1.
    beginInsertRows({}, m_itemCount + m_noticeCount, m_itemCount + count - 1);
    m_noticeCount = count;
    endInsertRows();
}

int TranscriptListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: no row has children.
    return parent.isValid() ? 0 : m_itemCount + m_noticeCount;
}

Qt::ItemFlags TranscriptListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const auto kind = RowKind(index.data(KindRole).toInt());
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // The editor is a read-only text field, so the user's and the assistant's texts can be selected.
    if (kind == RowKind::user || kind == RowKind::assistant) flags |= Qt::ItemIsEditable;
    return flags;
}

QVariant TranscriptListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const int row = index.row();
    // Split by the held count, not by the size of `items()`, which has already grown when an
    // insertion is being announced.
    if (row >= m_itemCount) {
        const qsizetype at = row - m_itemCount;
        const QString& notice = m_model->notices().at(at);
        switch (role) {
        case Qt::DisplayRole: return notice;
        case KindRole:
            return int(m_model->isErrorNotice(at) ? RowKind::notice : RowKind::calmNotice);
        case IdRole: return QString();
        default: return {};
        }
    }
    const TranscriptItem& item = m_model->items().at(row);
    RowKind kind = RowKind::user;
    switch (item.role) {
    case TranscriptItem::Role::user: kind = RowKind::user; break;
    case TranscriptItem::Role::assistant: kind = RowKind::assistant; break;
    // A tool item that carries a file change gets a row kind of its own; the code below reads
    // `fileChange` for that kind only.
    case TranscriptItem::Role::tool: kind = item.fileChange ? RowKind::fileChange : RowKind::tool; break;
    case TranscriptItem::Role::thinking: kind = RowKind::thinking; break;
    case TranscriptItem::Role::image: kind = RowKind::image; break;
    }
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        if (kind == RowKind::fileChange) return QFileInfo(item.fileChange->path).fileName();
        if (kind == RowKind::image) return tr("Bild");
        return item.text;
    case KindRole: return int(kind);
    case IdRole: return item.id;
    case AddedTextRole:
        // Other rows give an invalid value rather than "+0".
        return kind == RowKind::fileChange ? tr("+%1").arg(qlonglong(item.fileChange->added)) : QVariant();
    case RemovedTextRole:
        return kind == RowKind::fileChange ? tr("\u2212%1").arg(qlonglong(item.fileChange->removed)) : QVariant();
    default: return {};
    }
}

} // namespace pontavo
