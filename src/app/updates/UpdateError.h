#pragma once

#include "platform/Error.h"

namespace pontavo {

// Why an update was not installed. The German text is what the update section shows.
class UpdateError : public Error {
public:
    enum class Kind { notInstallable, badDownload, rejected, toolFailed };

    static UpdateError notInstallable(const QString& message);
    static UpdateError badDownload(const QString& message);
    static UpdateError rejected(const QString& message);
    static UpdateError toolFailed(const QString& tool, const QString& output);

    Kind kind() const { return m_kind; }
    QString message() const { return m_message; }

private:
    UpdateError(Kind kind, QString message, QString localized);

    Kind m_kind;
    QString m_message;
};

} // namespace pontavo
