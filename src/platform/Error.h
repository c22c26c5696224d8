#pragma once

#include <QString>

#include <exception>
#include <string>

namespace pontavo {

// Base of every failure the host reports. The localized text is the German sentence a
// user or the phone sees; the debug text is plain and goes into host-log lines.
class Error : public std::exception {
public:
    explicit Error(QString localized = {}, QString debug = {});
    ~Error() override;

    virtual QString localizedDescription() const;
    virtual QString debugDescription() const;
    const char* what() const noexcept override;

private:
    QString m_localized;
    QString m_debug;
    mutable std::string m_what;
};

// The German text for an arbitrary exception: an Error's own, else a general one; never the
// text of a library's exception. The debug text is an Error's debug text, else what().
QString localizedText(const std::exception& e);
QString debugText(const std::exception& e);

} // namespace pontavo
