/*
 * Gives each error code its two texts, a German sentence and a bare name. The constructor looks
 * both up once and hands them to the Error base, so the class itself keeps only the code. A new
 * code needs a case in both switches.
 */
#include "remote/executor/RemoteCommandError.h"

namespace pontavo {

namespace {
QString describe(RemoteCommandError::Code code) {
    using Code = RemoteCommandError::Code;
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // out a code without a sentence.
    switch (code) {
    case Code::expired: return QStringLiteral("Der Befehl war zu alt und wurde nicht ausgeführt.");
    case Code::notShared: return QStringLiteral("Das Projekt dieser Konversation ist im Host nicht freigegeben.");
    case Code::notRunning: return QStringLiteral("Es läuft gerade nichts, was abgebrochen werden könnte.");
    case Code::unknownPrompt: return QStringLiteral("Die Rückfrage ist nicht mehr offen.");
    case Code::invalidAnswer: return QStringLiteral("Die Antwort hat ein unerwartetes Format.");
    case Code::attachmentMissing: return QStringLiteral("Ein Anhang ist nicht angekommen.");
    case Code::imageMissing: return QStringLiteral("Das Bild wurde im Verlauf nicht gefunden.");
    case Code::invalidNewSession: return QStringLiteral("Die neue Konversation konnte nicht angelegt werden.");
    case Code::outsideProject: return QStringLiteral("Der Pfad liegt nicht in einem freigegebenen Projekt.");
    case Code::fileMissing: return QStringLiteral("Die Datei wurde auf dem Mac nicht gefunden.");
    case Code::unknownMode: return QStringLiteral("Diesen Modus kennt der Host nicht.");
    // The promise not to run the command again holds because recover uses this code only for
    // commands that runsAgainHarmlessly has turned down.
    case Code::hostEnded:
        return QStringLiteral("Der Host wurde beendet, bevor der Befehl fertig war; er wird nicht noch einmal ausgeführt.");
    case Code::invalidSession: return QStringLiteral("Die Kennung der Konversation ist ungültig.");
    }
    // Reached only by a value outside the enumerators above; the result is a null QString.
    return {};
}
} // namespace

// Each name repeats the spelling of its enumerator by hand. Renaming a code therefore means
// changing the string too, or the host log keeps the old name.
QString RemoteCommandError::caseName(Code code) {
    switch (code) {
    case Code::expired: return QStringLiteral("expired");
    case Code::notShared: return QStringLiteral("notShared");
    case Code::notRunning: return QStringLiteral("notRunning");
    case Code::unknownPrompt: return QStringLiteral("unknownPrompt");
    case Code::invalidAnswer: return QStringLiteral("invalidAnswer");
    case Code::attachmentMissing: return QStringLiteral("attachmentMissing");
    case Code::imageMissing: return QStringLiteral("imageMissing");
    case Code::invalidNewSession: return QStringLiteral("invalidNewSession");
    case Code::outsideProject: return QStringLiteral("outsideProject");
    case Code::fileMissing: return QStringLiteral("fileMissing");
    case Code::unknownMode: return QStringLiteral("unknownMode");
    case Code::hostEnded: return QStringLiteral("hostEnded");
    case Code::invalidSession: return QStringLiteral("invalidSession");
    }
    return {};
}

// Both arguments are QStrings, so swapping them would still compile and show the phone the bare
// name. They are built from the parameter, as m_code is not yet set while the base is constructed.
RemoteCommandError::RemoteCommandError(Code code) : Error(describe(code), caseName(code)), m_code(code) {}

} // namespace pontavo
