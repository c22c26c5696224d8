/*
 * Gives each failure two texts, one for the user and one for the log; an exception that is not an
 * Error shows the user a general German sentence and keeps its own what() for the log.
 */
#include "platform/Error.h"

#include <new>

namespace pontavo {

Error::Error(QString localized, QString debug)
    : m_localized(std::move(localized)), m_debug(std::move(debug)) {}

Error::~Error() = default;

QString Error::localizedDescription() const { return m_localized; }

QString Error::debugDescription() const {
    return m_debug.isEmpty() ? localizedDescription() : m_debug;
}

const char* Error::what() const noexcept {
    // The returned pointer needs storage that outlives the call, so it stays valid only until the
    // next what() on this object or its destruction.
    m_what = debugDescription().toStdString();
    return m_what.c_str();
}

QString localizedText(const std::exception& e) {
    // A library's own text ("std::bad_alloc", "basic_string::_M_create") tells the user nothing
    // and is not German; the log keeps it through debugText.
    if (auto* err = dynamic_cast<const Error*>(&e)) {
        if (QString text = err->localizedDescription(); !text.isEmpty()) return text;
    } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
        return QStringLiteral("Dem Host fehlt der Arbeitsspeicher für diese Aufgabe.");
    }
    return QStringLiteral("Interner Fehler im Host.");
}

QString debugText(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->debugDescription();
    return QString::fromUtf8(e.what());
}

} // namespace pontavo
