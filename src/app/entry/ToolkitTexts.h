#pragma once

class QObject;
class QTranslator;

namespace pontavo {

// Installs the toolkit's own texts in German (the folder chooser, a text field's context menu,
// the standard buttons), so that the host reads in one language whatever the user's locale.
// The translator belongs to `owner`; null when the toolkit's German texts are not installed.
QTranslator* installToolkitTexts(QObject* owner);

} // namespace pontavo
