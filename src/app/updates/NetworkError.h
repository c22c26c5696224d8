#pragma once

#include "platform/Error.h"

#include <QNetworkReply>

namespace pontavo {

// A failed transfer, with a German description of what went wrong.
class NetworkError : public Error {
public:
    NetworkError(QNetworkReply::NetworkError code, const QString& qtText);
    QNetworkReply::NetworkError code() const { return m_code; }

    // The server answered, but not with what was asked for.
    static NetworkError badServerResponse(int status);

private:
    NetworkError(QNetworkReply::NetworkError code, QString localized, QString debug);
    QNetworkReply::NetworkError m_code;
};

} // namespace pontavo
