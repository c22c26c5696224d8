#pragma once

#include <QHash>
#include <QStyledItemDelegate>

class QListView;

namespace pontavo {

// Draws one console row by its kind: the user's text in a tinted bubble, the assistant's text,
// a file change with its counts, a tool line, a thinking line, an image label or a red notice.
class TranscriptRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    // After the view's model is set.
    explicit TranscriptRowDelegate(QListView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // A read-only text field over the row's text, so that it can be selected and copied.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

private:
    struct Style;
    Style style(const QModelIndex& index, const QPalette& palette) const;
    QRect textRect(const QRect& row, const QModelIndex& index) const;
    int rowWidth() const;

    QListView* m_view;
    // A row's height holds for as long as the width does and no row is inserted above it.
    mutable QHash<int, std::pair<int, int>> m_heights; // row -> (width, height)
};

} // namespace pontavo
