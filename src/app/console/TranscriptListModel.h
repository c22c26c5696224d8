#pragma once

#include <QAbstractListModel>

#include <memory>

namespace pontavo {

class AgentConsoleModel;

// The console's rows: one per transcript item, then one per notice. Mirrors the console
// model's counts so that rows are announced before the view reads them.
class TranscriptListModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum class RowKind { user, assistant, fileChange, tool, thinking, image, notice, calmNotice };
    enum Roles {
        KindRole = Qt::UserRole + 1, // RowKind as int
        IdRole,                      // the item's id; empty for a notice
        AddedTextRole,               // "+N" on a file-change row
        RemovedTextRole,             // "−N" on a file-change row
    };

    explicit TranscriptListModel(std::shared_ptr<AgentConsoleModel> model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    // DisplayRole: the text the row shows (the file name on a file-change row, "Bild" on an image row).
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    int itemCount() const { return m_itemCount; }

private:
    void itemsAppended();
    void noticesAppended();

    std::shared_ptr<AgentConsoleModel> m_model;
    int m_itemCount = 0;
    int m_noticeCount = 0;
};

} // namespace pontavo
