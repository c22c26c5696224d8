#include "cloud/RecordFields.h"

#include <QTextBoundaryFinder>

namespace pontavo::recordfields {

QString firstCharacters(const QString& text, qsizetype count) {
    // A cluster is at least one code unit, so a text this short cannot be too long.
    if (text.size() <= count) return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype clusters = 0;
    qsizetype end = 0;
    while (clusters < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) return text;
        end = next;
        ++clusters;
    }
    return text.left(end);
}

} // namespace pontavo::recordfields
