/*
 * Measures and paints the rows of the session list. Measuring and painting must agree: both break
 * a title with the same helper and font, and the height reserved for a session is the sum of what
 * painting then draws, from top padding to the hairline at the bottom. The row's kind decides the
 * path, and kinds drawn by their own widgets get a height but no painting. Heights depend on the
 * viewport's width, so they hold only for the width they were measured at.
 */
#include "app/sessions/SessionRowDelegate.h"

#include "app/sessions/SessionListModel.h"
#include "app/widgets/TextStyles.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QTextLayout>

namespace pontavo {

namespace {

using Kind = SessionListModel::Kind;

constexpr int kRowPad = 5;
constexpr int kTitleLines = 2;

Kind kindOf(const QModelIndex& index) { return Kind(index.data(SessionListModel::KindRole).toInt()); }

// The title's lines in `width`, at most two, the second elided when text remains.
QStringList titleLines(const QString& title, const QFont& font, int width) {
    QTextLayout layout(title, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // On the last allowed line the wrapped piece is dropped and everything from its start is
        // elided instead. With two lines, the second pass finds one line stored, takes the rest of
        // the title, folds its line breaks and runs of spaces, and cuts it with an ellipsis if it
        // is too wide.
        if (lines.size() == kTitleLines - 1) {
            lines << QFontMetrics(font).elidedText(title.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        lines << title.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // An empty result would give a session row no title height, so there is at least one line.
    if (lines.isEmpty()) lines << QString();
    return lines;
}

} // namespace

SessionRowDelegate::SessionRowDelegate(QAbstractItemView* view) : QStyledItemDelegate(view), m_view(view) {}

// The floor keeps wrapping possible in a very narrow window: a 320 pixel viewport gives 296, one
// of 60 gives 80 instead of 36.
int SessionRowDelegate::textWidth() const { return qMax(80, m_view->viewport()->width() - 2 * kSideMargin); }

QSize SessionRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QFont base = option.font;
    const int width = m_view->viewport()->width();
    switch (kindOf(index)) {
    case Kind::folderSection: return {width, QFontMetrics(styledFont(base, TextStyle::captionSemibold)).height() + 14};
    case Kind::projectSection: return {width, QFontMetrics(base).height() + 18};
    case Kind::folder: return {width, QFontMetrics(base).height() + 10};
    case Kind::session: {
        // For a two-line title this comes to two line spacings, the caption's height and 11
        // pixels: 5 above, 5 below and 1 for the hairline.
        const int lines = int(titleLines(index.data().toString(), base, textWidth()).size());
        const int height = lines * QFontMetrics(base).lineSpacing() +
                           QFontMetrics(styledFont(base, TextStyle::caption)).height() + 2 * kRowPad + 1;
        return {width, height};
    }
    }
    return QStyledItemDelegate::sizeHint(option, index);
}

void SessionRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Kind kind = kindOf(index);
    // Leaves before the painter's state is saved, so there is nothing to restore here; later exits
    // must restore it.
    if (kind == Kind::projectSection || kind == Kind::folder) return; // their widgets draw them
    painter->save();
    const QRect rect = option.rect.adjusted(kSideMargin, 0, -kSideMargin, 0);
    if (kind == Kind::folderSection) {
        painter->setFont(styledFont(option.font, TextStyle::captionSemibold));
        painter->setPen(secondaryColor(option.palette));
        painter->drawText(rect.adjusted(0, 0, 0, -3), Qt::AlignLeft | Qt::AlignBottom, index.data().toString());
        painter->restore();
        return;
    }

    const bool selected = option.state & QStyle::State_Selected;
    if (selected) {
        QColor tint = option.palette.color(QPalette::Highlight);
        tint.setAlphaF(m_view->hasFocus() ? 0.25 : 0.14);
        painter->fillRect(option.rect, tint);
    }
    const QFont base = option.font;
    const QFontMetrics metrics(base);
    int y = rect.top() + kRowPad;
    painter->setFont(base);
    painter->setPen(option.palette.color(QPalette::Text));
    for (const QString& line : titleLines(index.data().toString(), base, rect.width())) {
        // Drawing at a point places the baseline there, hence the ascent on top of the line's
        // upper edge.
        painter->drawText(QPoint(rect.left(), y + metrics.ascent()), line);
        y += metrics.lineSpacing();
    }
    const QFont caption = styledFont(base, TextStyle::caption);
    painter->setFont(caption);
    painter->setPen(secondaryColor(option.palette));
    const QFontMetrics captionMetrics(caption);
    painter->drawText(QPoint(rect.left(), y + captionMetrics.ascent()),
                      captionMetrics.elidedText(index.data(SessionListModel::SubtitleRole).toString(), Qt::ElideRight,
                                                rect.width()));
    // A hairline between rows, as lists draw them.
    QColor line = option.palette.color(QPalette::Mid);
    line.setAlphaF(0.35);
    painter->setPen(line);
    painter->drawLine(rect.left(), option.rect.bottom(), option.rect.right(), option.rect.bottom());
    painter->restore();
}

} // namespace pontavo
