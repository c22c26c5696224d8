#pragma once

#include "platform/Error.h"
#include "platform/clouddb/CloudRecord.h"

#include <optional>

namespace pontavo::clouddb {

// CloudKit's error codes, with their numeric values: callers and logs rely on them.
enum class CloudErrorCode : int {
    InternalError = 1,
    PartialFailure = 2,
    NetworkUnavailable = 3,
    NetworkFailure = 4,
    BadContainer = 5,
    ServiceUnavailable = 6,
    RequestRateLimited = 7,
    MissingEntitlement = 8,
    NotAuthenticated = 9,
    PermissionFailure = 10,
    UnknownItem = 11,
    InvalidArguments = 12,
    ResultsTruncated = 13,
    ServerRecordChanged = 14,
    ServerRejectedRequest = 15,
    AssetFileNotFound = 16,
    AssetFileModified = 17,
    IncompatibleVersion = 18,
    ConstraintViolation = 19,
    OperationCancelled = 20,
    ChangeTokenExpired = 21,
    BatchRequestFailed = 22,
    ZoneBusy = 23,
    BadDatabase = 24,
    QuotaExceeded = 25,
    ZoneNotFound = 26,
    LimitExceeded = 27,
    UserDeletedZone = 28,
    TooManyParticipants = 29,
    AlreadyShared = 30,
    ReferenceViolation = 31,
    ManagedAccountRestricted = 32,
    ParticipantMayNeedVerification = 33,
    ServerResponseLost = 34,
    AssetNotAvailable = 35,
    AccountTemporarilyUnavailable = 36,
};

// A failure of the cloud database: a code, an optional retry-after hint in seconds, a German
// localized description and a full diagnostic description.
class CloudError : public Error {
public:
    CloudError(CloudErrorCode code, QString localized, QString debug = {},
               std::optional<double> retryAfterSeconds = std::nullopt);

    CloudErrorCode code() const { return m_code; }
    // The diagnostic text with the code and any retry-after hint, for host-log lines.
    QString debugDescription() const override;
    std::optional<double> retryAfterSeconds() const { return m_retryAfter; }

    // The standard German text for a code.
    static QString defaultDescription(CloudErrorCode code);
    static CloudError make(CloudErrorCode code, QString debug = {}, std::optional<double> retryAfterSeconds = std::nullopt);

private:
    CloudErrorCode m_code;
    std::optional<double> m_retryAfter;
};

} // namespace pontavo::clouddb
