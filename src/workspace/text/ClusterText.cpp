/*
 * Collects pieces of text up to a limit, first as raw UTF-8 bytes and then, once those outgrow the
 * limit or a UTF-16 piece arrives, as a QString. After the cut is made, later pieces are ignored;
 * `take` ends the collecting and is meant to be called once.
 */
#include "workspace/text/ClusterText.h"

namespace pontavo {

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
    const qsizetype cut = stableCharacterCut(m_text, m_limit);
    // A negative cut means the end is not settled yet. With a limit of 240 and 300 units held, the
    // next count waits until there are more than 600.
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
