#pragma once

#include "platform/Text.h"

#include <QString>
#include <QStringView>

#include <string>
#include <string_view>

namespace pontavo {

// Builds a text that is cut to its first `limit` characters, and stops taking pieces as soon
// as the cut is certain, so a huge input costs only what the kept part costs.
class BoundedText {
public:
    explicit BoundedText(qsizetype limit);

    bool full() const { return m_full; }
    void append(QStringView piece);
    void append(QLatin1StringView piece) { append(QString(piece)); }
    void appendUtf8(std::string_view piece);
    QString take();

private:
    void check();
    void leaveUtf8();

    qsizetype m_limit;
    qsizetype m_checkAt;
    bool m_full = false;
    // Pieces stay UTF-8 while there are no more bytes than the limit (so no more characters
    // either, and nothing to cut): one conversion at the end instead of one per piece.
    bool m_inUtf8 = true;
    std::string m_utf8;
    QString m_text;
};

} // namespace pontavo
