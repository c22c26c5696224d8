/*
 * Carries a cloud failure as a code with two texts, one for the user and one for diagnosis, and an
 * optional wait before a retry. Code that has only an error code goes through make, which fills in
 * the texts that are missing and then calls the constructor. The texts themselves are held by the
 * base class Error; the code and the hint are kept here and join the diagnostic text only when it
 * is asked for.
 */
#include "platform/clouddb/CloudError.h"

namespace pontavo::clouddb {

CloudError::CloudError(CloudErrorCode code, QString localized, QString debug, std::optional<double> retryAfterSeconds)
    : Error(std::move(localized), std::move(debug)), m_code(code), m_retryAfter(retryAfterSeconds) {}

QString CloudError::debugDescription() const {
    // The bracket opened here is closed in the return, after the optional hint. Code 7 with a hint
    // of 2.5 adds " (Code 7, erneut nach 2.5 s)". The base text is joined on after arg has run, so
    // a percent sign in it is not taken for a placeholder.
    QString text = Error::debugDescription() + QStringLiteral(" (Code %1").arg(static_cast<int>(m_code));
    // Six significant digits without trailing zeros: 30.0 reads "30".
    if (m_retryAfter) text += QStringLiteral(", erneut nach %1 s").arg(QString::number(*m_retryAfter, 'g', 6));
    return text + u')';
}

QString CloudError::defaultDescription(CloudErrorCode code) {
    switch (code) {
    case CloudErrorCode::InternalError: return QStringLiteral("Interner Fehler der Cloud-Datenbank.");
    case CloudErrorCode::BadContainer: return QStringLiteral("Der Cloud-Container ist ungültig.");
    case CloudErrorCode::BadDatabase: return QStringLiteral("Die Cloud-Datenbank ist beschädigt.");
    case CloudErrorCode::IncompatibleVersion: return QStringLiteral("Die Cloud-Datenbank stammt von einer neueren Version.");
    // Both codes give the same text, so a caller that must tell them apart has to look at code().
    case CloudErrorCode::NetworkUnavailable:
    case CloudErrorCode::NetworkFailure: return QStringLiteral("Keine Verbindung zur Cloud-Datenbank.");
    case CloudErrorCode::ServiceUnavailable: return QStringLiteral("Die Cloud-Datenbank ist nicht erreichbar.");
    case CloudErrorCode::RequestRateLimited: return QStringLiteral("Zu viele Anfragen an die Cloud-Datenbank.");
    case CloudErrorCode::NotAuthenticated: return QStringLiteral("Kein Cloud-Konto angemeldet.");
    case CloudErrorCode::PermissionFailure: return QStringLiteral("Keine Berechtigung für die Cloud-Datenbank.");
    case CloudErrorCode::UnknownItem: return QStringLiteral("Der Datensatz existiert nicht.");
    case CloudErrorCode::InvalidArguments: return QStringLiteral("Ungültige Anfrage an die Cloud-Datenbank.");
    case CloudErrorCode::ServerRecordChanged: return QStringLiteral("Der Datensatz wurde inzwischen geändert.");
    case CloudErrorCode::AssetFileNotFound: return QStringLiteral("Die Datei des Anhangs fehlt.");
    case CloudErrorCode::ChangeTokenExpired: return QStringLiteral("Der Änderungsstand ist abgelaufen.");
    case CloudErrorCode::BatchRequestFailed: return QStringLiteral("Die Anfrage wurde wegen eines anderen Fehlers nicht ausgeführt.");
    case CloudErrorCode::ZoneBusy: return QStringLiteral("Die Cloud-Zone ist ausgelastet.");
    case CloudErrorCode::QuotaExceeded: return QStringLiteral("Der Cloud-Speicher ist voll.");
    case CloudErrorCode::ZoneNotFound: return QStringLiteral("Die Cloud-Zone existiert nicht.");
    case CloudErrorCode::LimitExceeded: return QStringLiteral("Die Anfrage an die Cloud-Datenbank ist zu groß.");
    case CloudErrorCode::UserDeletedZone: return QStringLiteral("Die Cloud-Zone wurde gelöscht.");
    case CloudErrorCode::PartialFailure: return QStringLiteral("Einige Datensätze konnten nicht gespeichert werden.");
    // Codes without a text of their own end here with their number, for example MissingEntitlement
    // as "(Code 8)". A newly added code does so too, without a compiler warning about a missing
    // case.
    default: return QStringLiteral("Fehler der Cloud-Datenbank (Code %1).").arg(static_cast<int>(code));
    }
}

CloudError CloudError::make(CloudErrorCode code, QString debug, std::optional<double> retryAfterSeconds) {
    // An empty diagnostic text is replaced by the number, so UnknownItem gives "CloudError code
    // 11".
    if (debug.isEmpty()) debug = QStringLiteral("CloudError code %1").arg(static_cast<int>(code));
    return CloudError(code, defaultDescription(code), std::move(debug), retryAfterSeconds);
}

} // namespace pontavo::clouddb
