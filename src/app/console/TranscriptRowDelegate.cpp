/*
 * Draws the transcript's rows and works out their heights. `style` turns a row's kind into font,
 * colour, line limit and symbol, and `textRect` gives the area inside its margins; `sizeHint` and
 * `paint` build on both. Wrapped text goes through `layOut`, which measures without a painter and
 * draws with one. Heights are kept per row together with the width they were measured for, and
 * dropped when inserted rows shift them. For selecting text, a read-only editor is laid over the
 * row.
 */
#include "app/console/TranscriptRowDelegate.h"

#include "app/Symbols.h"
#include "app/console/TranscriptListModel.h"

#include <QFontDatabase>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextLayout>

namespace pontavo {

namespace {

using RowKind = TranscriptListModel::RowKind;

constexpr int kSideMargin = 12;
constexpr int kRowGap = 4;    // above and below every row
constexpr int kBubblePad = 8; // inside the user's bubble
constexpr int kIconGap = 4;
constexpr int kSpacing = 6; // between the parts of a file-change row

const QColor kGreen(0x2e, 0x9e, 0x44);
const QColor kRed(0xd3, 0x2f, 0x2f);

QFont captionFont(QFont base) {
    base.setPointSizeF(base.pointSizeF() * 0.85);
    return base;
}

// Takes only the size from `base`; the family is the system's fixed font.
QFont monospaceCaption(const QFont& base) {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(base.pointSizeF() * 0.85);
    return mono;
}

// Lays `text` out in `width`, at most `maxLines` lines (0: no limit); the last kept line is
// elided when text remains. Draws when `painter` is given; returns the height used.
int layOut(QPainter* painter, QString text, const QFont& font, const QPoint& origin, int width, int maxLines) {
    const QFontMetrics metrics(font);
    // A text layout breaks lines only at line separators, not at the text's own line breaks.
    text.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(text, font);
    QTextOption option;
    // Breaks between words where it can, and inside a word too long for the line, such as a path.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    int lines = 0;
    QString elidedTail;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        ++lines;
        if (maxLines > 0 && lines == maxLines) {
            const int rest = line.textStart();
            // Asks for one line more just to learn whether text remains. That line stays in the
            // layout, so with a limit of 2 the layout holds 3 lines, and drawing has to stop at
            // the second.
            if (layout.createLine().isValid()) {
                // Everything from the start of the last kept line is joined into one line, with
                // line breaks turned into spaces, and then cut to the width. The ellipsis appears
                // only if the joined text is too wide.
                elidedTail = metrics.elidedText(text.mid(rest).simplified(), Qt::ElideRight, width);
            }
            y += line.height();
            break;
        }
        y += line.height();
    }
    layout.endLayout();
    if (painter) {
        for (int i = 0; i < layout.lineCount(); ++i) {
            if (!elidedTail.isNull() && i == lines - 1) {
                painter->setFont(font);
                // `drawText` takes the baseline, while the layout gives the top of the line; the
                // ascent bridges the two.
                painter->drawText(QPointF(origin.x(), origin.y() + layout.lineAt(i).y() + metrics.ascent()), elidedTail);
                break;
            }
            layout.lineAt(i).draw(painter, origin);
        }
    }
    // Rounded up, so a height of 44.2 gives 45 and the last line is not clipped.
    return qCeil(y);
}

} // namespace

// The looks of one row, derived from its kind. `maxLines` is handed to `layOut`, where 0 means no
// limit.
struct TranscriptRowDelegate::Style {
    RowKind kind;
    QFont font;
    QColor color;
    int maxLines = 0;
    QString symbol; // drawn before the text
};

// The view needs its model before the delegate is made: the connection is set up once, here, and a
// model set later is not watched.
TranscriptRowDelegate::TranscriptRowDelegate(QListView* view) : QStyledItemDelegate(view), m_view(view) {
    // New items go in before the notices and move them down: from the first new row on, the
    // heights held belong to other rows.
    if (QAbstractItemModel* model = view->model())
        connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int) {
            // With heights held for rows 0 to 6, an insertion at row 5 drops those of 5 and 6 and
            // keeps the rest.
            m_heights.removeIf([first](const auto& entry) { return entry.key() >= first; });
        });
}

// The lower bound keeps room for text while the view is very narrow: a user row still has 80 - 2 *
// 12 - 2 * 8 = 40 pixels.
int TranscriptRowDelegate::rowWidth() const { return qMax(80, m_view->viewport()->width()); }

TranscriptRowDelegate::Style TranscriptRowDelegate::style(const QModelIndex& index, const QPalette& palette) const {
    const QFont base = m_view->font();
    const QColor text = palette.color(QPalette::Text);
    const QColor secondary = palette.color(QPalette::PlaceholderText);
    switch (RowKind(index.data(TranscriptListModel::KindRole).toInt())) {
    case RowKind::user: return {RowKind::user, base, text, 0, {}};
    case RowKind::assistant: return {RowKind::assistant, base, text, 0, {}};
    case RowKind::fileChange: return {RowKind::fileChange, captionFont(base), text, 1, QStringLiteral("doc.text")};
    case RowKind::tool:
        return {RowKind::tool, monospaceCaption(base), secondary, 2, QStringLiteral("wrench.and.screwdriver")};
    case RowKind::thinking: {
        QFont italic = captionFont(base);
        italic.setItalic(true);
        return {RowKind::thinking, italic, secondary, 3, {}};
    }
    case RowKind::image: return {RowKind::image, captionFont(base), secondary, 1, QStringLiteral("photo")};
    case RowKind::notice: return {RowKind::notice, base, kRed, 0, {}};
    case RowKind::calmNotice:
        return {RowKind::calmNotice, base, secondary, 0, {}};
    }
    // Reached only by a number that is no RowKind; such a row looks like assistant text.
    return {RowKind::assistant, base, text, 0, {}};
}

// A row 400 pixels wide leaves 376 for text, or 360 inside the user's bubble. The symbol's width
// is not taken off here; callers do that.
QRect TranscriptRowDelegate::textRect(const QRect& row, const QModelIndex& index) const {
    QRect inner = row.adjusted(kSideMargin, kRowGap, -kSideMargin, -kRowGap);
    if (RowKind(index.data(TranscriptListModel::KindRole).toInt()) == RowKind::user)
        inner.adjust(kBubblePad, kBubblePad, -kBubblePad, -kBubblePad);
    return inner;
}

QSize TranscriptRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const int width = rowWidth();
    // A held height counts only for the width it was measured at. After a resize the row is
    // measured again and its entry replaced.
    if (const auto it = m_heights.constFind(index.row()); it != m_heights.cend() && it->first == width)
        return {width, it->second};
    const Style s = style(index, option.palette);
    // Only the width is used, so the height of 1000 has no effect.
    const int textWidth = textRect(QRect(0, 0, width, 1000), index).width();
    int height = 0;
    // These rows are always a single line, so no text has to be laid out.
    if (s.kind == RowKind::fileChange || s.kind == RowKind::image) {
        height = QFontMetrics(s.font).height();
    } else {
        // The symbol is a square as high as the font, followed by the gap; `paint` advances by the
        // same amount.
        const int iconWidth = s.symbol.isEmpty() ? 0 : QFontMetrics(s.font).height() + kIconGap;
        height = qMax(QFontMetrics(s.font).height(),
                      layOut(nullptr, index.data().toString(), s.font, {}, textWidth - iconWidth, s.maxLines));
    }
    // A user row with one line of 16 pixels comes to 16 + 8 + 16 = 40: text, row gaps, bubble
    // padding.
    height += 2 * kRowGap + (s.kind == RowKind::user ? 2 * kBubblePad : 0);
    m_heights.insert(index.row(), {width, height});
    return {width, height};
}

void TranscriptRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const Style s = style(index, option.palette);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect text = textRect(option.rect, index);
    if (s.kind == RowKind::user) {
        QColor tint = option.palette.color(QPalette::Highlight);
        tint.setAlphaF(0.15);
        QPainterPath bubble;
        // Uses the row's margins without the bubble padding, so the bubble extends 8 pixels beyond
        // the text on each side.
        bubble.addRoundedRect(QRectF(option.rect.adjusted(kSideMargin, kRowGap, -kSideMargin, -kRowGap)), 8, 8);
        painter->fillPath(bubble, tint);
    }
    painter->setPen(s.color);
    painter->setFont(s.font);
    const QFontMetrics metrics(s.font);
    int x = text.left();
    if (!s.symbol.isEmpty()) {
        const int size = metrics.height();
        painter->drawPixmap(x, text.top(), symbolPixmap(s.symbol, s.color, size, painter->device()->devicePixelRatioF()));
        x += size + kIconGap;
    }
    // Drawn in three pieces because each has its own colour; `x` moves past each piece. A name 60
    // pixels wide starting at 30 puts the added count at 96.
    if (s.kind == RowKind::fileChange) {
        const QString name = index.data().toString();
        const QString added = index.data(TranscriptListModel::AddedTextRole).toString();
        const QString removed = index.data(TranscriptListModel::RemovedTextRole).toString();
        const int baseline = text.top() + metrics.ascent();
        painter->drawText(x, baseline, name);
        x += metrics.horizontalAdvance(name) + kSpacing;
        painter->setPen(kGreen);
        painter->drawText(x, baseline, added);
        x += metrics.horizontalAdvance(added) + kSpacing;
        painter->setPen(kRed);
        painter->drawText(x, baseline, removed);
    } else {
        layOut(painter, index.data().toString(), s.font, QPoint(x, text.top()), text.right() - x, s.maxLines);
    }
    painter->restore();
}

QWidget* TranscriptRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const {
    auto* editor = new QPlainTextEdit(parent);
    editor->setReadOnly(true);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The default margin would shift the text away from the corner where the row draws it.
    editor->document()->setDocumentMargin(0);
    return editor;
}

void TranscriptRowDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    // The cast relies on `createEditor` making nothing but this type.
    auto* text = static_cast<QPlainTextEdit*>(editor);
    text->setPlainText(index.data().toString());
    // With everything selected, the whole text can be copied at once.
    text->selectAll();
}

void TranscriptRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                                 const QModelIndex& index) const {
    // The row's own text area fits because only user and assistant rows are editable, and neither
    // has a symbol in front of its text.
    editor->setGeometry(textRect(option.rect, index));
}

} // namespace pontavo
