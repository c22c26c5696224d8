#include "platform/Error.h"

namespace pontavo {

Error::Error(QString localized, QString debug)
    : m_localized(std::move(localized)), m_debug(std::move(debug)) {}

Error::~Error() = default;

QString Error::localizedDescription() const { return m_localized; }

QString Error::debugDescription() const {
    return m_debug.isEmpty() ? localizedDescription() : m_debug;
}

const char* Error::what() const noexcept {
    m_what = debugDescription().toStdString();
    return m_what.c_str();
}

QString localizedText(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->localizedDescription();
    return QString::fromUtf8(e.what());
}

QString debugText(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->debugDescription();
    return QString::fromUtf8(e.what());
}

} // namespace pontavo
