#include "workspace/ClusterText.h"

#include <QTextBoundaryFinder>

namespace pontavo {

namespace {

// Position after the first `count` characters when that boundary lies before the end of
// `text` (boundaries before the end no longer change when more text follows); -1 otherwise.
qsizetype cutWithin(QStringView text, qsizetype count) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype pos = 0;
    for (qsizetype i = 0; i < count; ++i) {
        pos = finder.toNextBoundary();
        if (pos < 0) return -1;
    }
    return pos < text.size() ? pos : -1;
}

qsizetype stableCut(QStringView text, qsizetype count) {
    if (text.size() <= count) return -1;
    // A cluster is rarely longer than a few code units: look at a prefix first.
    const qsizetype window = count * 8 + 16;
    if (window < text.size()) {
        const qsizetype cut = cutWithin(text.first(window), count);
        if (cut >= 0) return cut;
    }
    return cutWithin(text, count);
}

} // namespace

QString firstCharacters(QStringView text, qsizetype count) {
    if (count <= 0) return {};
    const qsizetype cut = stableCut(text, count);
    return cut >= 0 ? text.first(cut).toString() : text.toString();
}

BoundedText::BoundedText(qsizetype limit) : m_limit(limit), m_checkAt(limit) {}

void BoundedText::append(QStringView piece) {
    if (m_full) return;
    if (m_inUtf8) leaveUtf8();
    m_text.append(piece);
    check();
}

void BoundedText::appendUtf8(std::string_view piece) {
    if (m_full) return;
    if (m_inUtf8) {
        m_utf8.append(piece);
        if (static_cast<qsizetype>(m_utf8.size()) > m_limit) leaveUtf8();
        return;
    }
    m_text.append(QString::fromUtf8(piece.data(), static_cast<qsizetype>(piece.size())));
    check();
}

void BoundedText::leaveUtf8() {
    m_inUtf8 = false;
    m_text.append(QString::fromUtf8(m_utf8.data(), static_cast<qsizetype>(m_utf8.size())));
    m_utf8 = std::string();
    check();
}

void BoundedText::check() {
    if (m_text.size() <= m_checkAt) return;
    const qsizetype cut = stableCut(m_text, m_limit);
    if (cut >= 0) {
        m_text.truncate(cut);
        m_full = true;
        return;
    }
    // Counting again only after the text has doubled keeps the total work linear.
    m_checkAt = m_text.size() * 2;
}

QString BoundedText::take() {
    if (m_inUtf8) {
        m_inUtf8 = false;
        m_full = true;
        return QString::fromUtf8(m_utf8.data(), static_cast<qsizetype>(m_utf8.size()));
    }
    if (!m_full) m_text = firstCharacters(m_text, m_limit);
    m_full = true;
    return std::move(m_text);
}

} // namespace pontavo
