#pragma once

#include "cloud/records/ZRSkill.h"
#include "platform/clouddb/CloudRecord.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace pontavo {

// One shared project folder. The host only writes these records.
struct ZRProject {
    QString path;
    std::optional<QByteArray> icon;
    std::vector<ZRSkill> skills;
    std::optional<QString> repoURL;
    QStringList platforms;
    QString hostID;

    static inline const QString recordType = QStringLiteral("ZRProject");
    // "proj-" + the first 12 bytes, in lower-case hex, of the SHA-256 of hostID + "|" + path
    // (of the path alone when hostID is empty).
    static clouddb::RecordID recordID(const QString& path, const QString& hostID);

    clouddb::Record toRecord() const;

    friend bool operator==(const ZRProject&, const ZRProject&) = default;
};

} // namespace pontavo
