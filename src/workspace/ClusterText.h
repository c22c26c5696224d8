#pragma once

#include <QString>
#include <QStringView>

#include <string_view>

namespace pontavo {

// Texts are cut by user-perceived characters (extended grapheme clusters), never inside one.

// The first `count` characters of `text` (all of it when it has no more).
QString firstCharacters(QStringView text, qsizetype count);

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

    qsizetype m_limit;
    qsizetype m_checkAt;
    bool m_full = false;
    QString m_text;
};

} // namespace pontavo
