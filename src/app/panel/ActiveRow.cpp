/*
 * Lays out one conversation as a mark on the left and two lines of text on the right. The row
 * keeps a copy of the conversation and never changes afterwards: the panel compares these copies
 * with the current list and builds new rows when they differ.
 */
#include "app/panel/ActiveRow.h"

#include "app/Symbols.h"
#include "app/widgets/ElidedLabel.h"
#include "app/widgets/Spinner.h"
#include "app/widgets/TextStyles.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace pontavo {

ActiveRow::ActiveRow(const ZRConversation& conversation, QWidget* parent)
    : QWidget(parent), m_conversation(conversation),
      m_waiting(conversation.status == ZRConversation::Status::waiting) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // Symbol and spinner both get the height of a text line as their size, so the texts start at
    // the same place in either case.
    const int size = QFontMetrics(font()).height();
    if (m_waiting) {
        auto* symbol = new QLabel(this);
        symbol->setObjectName(QStringLiteral("waitingSymbol"));
        symbol->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.circle.fill"), kWaitingOrange, size,
                                       devicePixelRatioF()));
        symbol->setFixedSize(size, size);
        row->addWidget(symbol);
    } else {
        row->addWidget(new Spinner(this, size));
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(new ElidedLabel(conversation.title, Qt::ElideRight, this));
    auto* project = styledLabel(conversation.projectName, TextStyle::caption, TextColor::secondary, this);
    texts->addWidget(project);
    row->addLayout(texts, 1);
}

} // namespace pontavo
