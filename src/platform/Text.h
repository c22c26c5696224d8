#pragma once

#include <QString>
#include <QStringView>

namespace pontavo {

// Texts are counted and cut by user-perceived characters (extended grapheme clusters), so a
// cut never splits an accented letter or an emoji.

// The first `count` characters of `text` (all of it when it has no more).
QString firstCharacters(QStringView text, qsizetype count);
// As above; a text that is not cut is handed back shared, not copied (records keep thousands).
QString firstCharacters(const QString& text, qsizetype count);

qsizetype characterCount(QStringView text);

// Where `text` is cut after its first `count` characters, when that cut lies before its end
// (and so stays put however the text goes on); -1 when the text has no more characters.
qsizetype stableCharacterCut(QStringView text, qsizetype count);

// The text without spaces and tabs at both ends (line breaks and other white space stay), as
// the formats of other programs' output and files are read.
QString trimSpacesAndTabs(QStringView text);

// The plain 8-4-4-4-12 hexadecimal form of a session identifier, nothing around it.
bool isPlainUUID(const QString& text);

} // namespace pontavo
