/*
 * Builds the cloud record for one project folder, named by a hash of host and path, so the same
 * folder on two hosts with identifiers gets two records. Skills are flattened to JSON text and
 * platforms to a comma-separated text.
 */
#include "cloud/records/ZRProject.h"

#include "cloud/records/RecordFields.h"
#include "cloud/records/RecordZone.h"

#include <QCryptographicHash>

namespace pontavo {

using namespace recordfields;

clouddb::RecordID ZRProject::recordID(const QString& path, const QString& hostID) {
    const QString key = hostID.isEmpty() ? path : hostID + QLatin1Char('|') + path;
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256);
    // Twelve bytes make 24 hex digits, so this name has 29 characters however long the path is.
    return recordIDNamed(QStringLiteral("proj-") + QString::fromLatin1(digest.left(12).toHex()));
}

clouddb::Record ZRProject::toRecord() const {
    clouddb::Record record(recordType, recordID(path, hostID));
    setText(record, QStringLiteral("path"), path);
    setText(record, QStringLiteral("hostID"), hostID);
    // An absent icon leaves the key out of the record; repoURL below is treated the same way.
    if (icon) record.set(QStringLiteral("icon"), clouddb::FieldValue(*icon));
    setText(record, QStringLiteral("skills"), skillsJSON(skills));
    if (repoURL) setText(record, QStringLiteral("repoURL"), *repoURL);
    setText(record, QStringLiteral("platforms"), platforms.join(QLatin1Char(',')));
    return record;
}

} // namespace pontavo
