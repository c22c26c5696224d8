#pragma once

#include <QStyledItemDelegate>

class QAbstractItemView;

namespace pontavo {

// Draws the session list's rows: a session's title (at most two lines) over its subtitle, a
// section's header text. Rows that carry a widget of their own (project headers, folder rows)
// get only their height here.
class SessionRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit SessionRowDelegate(QAbstractItemView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int kSideMargin = 12;

private:
    int textWidth() const;

    QAbstractItemView* m_view;
};

} // namespace pontavo
