/*
 * Maps Qt's transfer errors to German sentences for the user and keeps the technical detail in a
 * separate debug text. Codes without a sentence of their own show Qt's text behind a general
 * prefix.
 */
#include "app/updates/NetworkError.h"

namespace pontavo {

namespace {
QString germanText(QNetworkReply::NetworkError code, const QString& qtText) {
    using E = QNetworkReply::NetworkError;
    switch (code) {
    case E::ConnectionRefusedError: return QStringLiteral("Der Server hat die Verbindung abgelehnt.");
    case E::RemoteHostClosedError: return QStringLiteral("Die Netzwerkverbindung wurde unterbrochen.");
    case E::HostNotFoundError: return QStringLiteral("Es wurde kein Server mit dem angegebenen Hostnamen gefunden.");
    // A transfer time-out ends the request as cancelled; nothing else here cancels one.
    case E::TimeoutError:
    case E::OperationCanceledError: return QStringLiteral("Zeitüberschreitung bei der Anforderung.");
    case E::SslHandshakeFailedError:
        return QStringLiteral("Es ist ein SSL-Fehler aufgetreten. Eine sichere Verbindung zum Server kann nicht hergestellt werden.");
    case E::ProtocolUnknownError:
    case E::ProtocolInvalidOperationError: return QStringLiteral("Die Adresse wird nicht unterstützt.");
    case E::NetworkSessionFailedError:
    case E::TemporaryNetworkFailureError: return QStringLiteral("Es besteht anscheinend keine Verbindung zum Internet.");
    default: return QStringLiteral("Netzwerkfehler: ") + qtText;
    }
}
} // namespace

// Takes both texts ready made; the public constructor and the bad-response factory end here.
NetworkError::NetworkError(QNetworkReply::NetworkError code, QString localized, QString debug)
    : Error(std::move(localized), std::move(debug)), m_code(code) {}

// The debug text keeps the numeric code and Qt's wording even where the German sentence leaves
// them out.
NetworkError::NetworkError(QNetworkReply::NetworkError code, const QString& qtText)
    : NetworkError(code, germanText(code, qtText), QStringLiteral("network error %1: %2").arg(int(code)).arg(qtText)) {}

// The code is the same for every status, so a 404 and a 503 differ in the debug text alone.
NetworkError NetworkError::badServerResponse(int status) {
    return NetworkError(QNetworkReply::UnknownServerError, QStringLiteral("Der Server hat unerwartet geantwortet."),
                        QStringLiteral("bad server response: HTTP status %1").arg(status));
}

} // namespace pontavo
