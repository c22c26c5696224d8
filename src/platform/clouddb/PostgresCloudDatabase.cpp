/*
 * Stores zones, records, subscriptions and assets in PostgreSQL and answers saves, fetches and
 * change listings. A request takes m_mutex, calls ready() for a connection whose identity is
 * known, and then does its work in one transaction of m_link. Writes go through PostgresModify,
 * which locks the counter row in `mark` and numbers each change from it; those numbers order the
 * listings and are the positions in change tokens. Reads run on one snapshot. Assets are kept on
 * the server in parts and handed out as files of a local folder, named alike in both places.
 */
#include "platform/clouddb/PostgresCloudDatabase.h"

#include "platform/Paths.h"
#include "platform/async/Clock.h"
#include "platform/clouddb/ChangeTokens.h"
#include "platform/clouddb/CloudFile.h"
#include "platform/clouddb/FieldCodec.h"
#include "platform/clouddb/PostgresPushListener.h"
#include "platform/clouddb/RequestRules.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUuid>

#include <algorithm>
#include <map>
#include <set>

namespace pontavo::clouddb {

namespace {

// Assets go to and come from the server in parts of this size, so no file is held whole.
constexpr qint64 kAssetPartSize = 1 << 20;
// The change log is trimmed to this many rows every so many sequence numbers.
constexpr qint64 kChangeLogKeep = 1000;
constexpr qint64 kTrimEvery = 256;

// At the server's usual read committed level each statement sees what was committed before it
// began. What is read after the wait for the counter row therefore includes the changes of the
// writer waited for.
const char* const kBeginWrite = "BEGIN";
// All statements of a read share one snapshot, so the zone row, the counter, the records and their
// asset parts fit together even while a writer commits.
const char* const kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

QDateTime fromMs(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); }

// The form of the names uploadAsset makes. Names are joined to a folder path before a file is
// written or removed, so one with a path separator in it must not get through.
bool isStoreAssetName(const QString& name) {
    static const QRegularExpression form(QStringLiteral("^[0-9a-f]{32}$"));
    return form.match(name).hasMatch();
}

// The ids come from a bigserial, which starts at 1, so 0 is free to mean "no zone".
struct ZoneRow {
    qint64 id = 0;
    qint64 horizon = 0;
};

// Zones looked up once per request.
class Zones {
public:
    explicit Zones(PgConnection& db) : m_db(db) {}
    // A zone that is missing is remembered too, as an empty entry: ten records of an unknown zone
    // cost one query. An instance is meant for one transaction, since a cached horizon can be out
    // of date afterwards.
    std::optional<ZoneRow> find(const ZoneID& zone) {
        auto it = m_zones.find(zone);
        if (it == m_zones.end()) {
            const PgResult r = m_db.exec("SELECT id::bigint, horizon::bigint FROM zones WHERE name = $1 AND owner = $2",
                                         PgParams().add(zone.zoneName).add(zone.ownerName));
            std::optional<ZoneRow> row;
            if (r.rows() == 1) row = ZoneRow{r.int64(0, 0), r.int64(0, 1)};
            it = m_zones.emplace(zone, row).first;
        }
        return it->second;
    }
    // For requests about a single zone, which fail as a whole without it. Requests over many
    // records use find() and give each record its own error.
    ZoneRow require(const ZoneID& zone) {
        if (auto row = find(zone)) return *row;
        throw CloudError::make(CloudErrorCode::ZoneNotFound,
                               QStringLiteral("no zone %1/%2").arg(zone.zoneName, zone.ownerName));
    }

private:
    PgConnection& m_db;
    std::map<ZoneID, std::optional<ZoneRow>> m_zones;
};

// Columns: name, type, tag, created, modified, seq, deleted, fields.
#define PG_RECORD_COLUMNS "name, type, tag, created::bigint, modified::bigint, seq::bigint, deleted, fields"

// The indexes follow the order in PG_RECORD_COLUMNS, so both change together. Column 0, the name,
// is left to the caller; without `withFields` the statement need not have a column 7 at all.
StoredRecord storedAt(const PgResult& r, int row, bool withFields = true) {
    return StoredRecord{r.text(row, 1),
                        r.text(row, 2),
                        r.int64(row, 3),
                        r.int64(row, 4),
                        r.int64(row, 5),
                        r.boolean(row, 6),
                        withFields ? r.bytes(row, 7) : QByteArray()};
}

// The stored records of `names` in one zone, by name.
std::map<QString, StoredRecord> loadRecords(PgConnection& db, qint64 zone, const QStringList& names) {
    // Names without a row are simply absent from the map. Tombstones are in it, so callers have to
    // look at `deleted`.
    const PgResult r = db.exec("SELECT " PG_RECORD_COLUMNS " FROM records WHERE zone = $1 AND name = ANY($2::text[])",
                               PgParams().add(zone).addArray(names));
    std::map<QString, StoredRecord> out;
    for (int i = 0; i < r.rows(); ++i) out.emplace(r.text(i, 0), storedAt(r, i));
    return out;
}

std::set<QString> assetNames(const FieldMap& fields) {
    std::set<QString> out;
    for (const auto& [key, value] : fields)
        if (const auto* a = std::get_if<Asset>(&value)) out.insert(a->filePath);
    return out;
}

// Sends a caller's file to the server under a new name, part by part. Nothing (and the parts
// sent so far removed) when the file cannot be read.
std::optional<QString> uploadAsset(PgConnection& db, const QString& path) {
    QFile file(path);
    if (path.isEmpty() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Each upload gets a name of its own, even for the same file. That keeps the content behind a
    // name constant, which is what lets fetchAsset trust a file it already has.
    const QString name = QUuid::createUuid().toString(QUuid::Id128);
    qint64 part = 0;
    // The body runs at least once, so an empty file is stored as part 0 with no bytes and can be
    // told from a missing asset. A file of 2.5 MiB becomes parts 0 and 1 of 1 MiB each and part 2
    // of 512 KiB.
    do {
        const QByteArray data = file.read(kAssetPartSize);
        if (file.error() != QFileDevice::NoError) {
            // Removed by hand, because a request that is not atomic may still commit its other
            // records in this same transaction.
            db.exec("DELETE FROM assets WHERE name = $1", PgParams().add(name));
            return std::nullopt;
        }
        db.exec("INSERT INTO assets(name, part, data) VALUES ($1, $2::bigint, $3)",
                PgParams().add(name).add(part++).add(data));
    } while (!file.atEnd());
    return name;
}

// Puts the server's asset into the local folder unless it is there already (a name's content
// never changes). An error of the record when the server has no such asset.
std::optional<CloudError> fetchAsset(PgConnection& db, const QString& name, const QString& folder) {
    const QString path = folder + u'/' + name;
    if (QFileInfo::exists(path)) return std::nullopt;
    // Written beside the target and renamed at commit(). A download that breaks off leaves no file
    // under the final name, where the exists() test above would take it for a complete one.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        return CloudError::make(CloudErrorCode::InternalError,
                                QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
    }
    out.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // The number of parts is not stored: reading goes on until a part is missing. An asset of
    // three parts takes four queries, and only a missing part 0 means that there is no such asset.
    for (qint64 part = 0;; ++part) {
        const PgResult r =
            db.exec("SELECT data FROM assets WHERE name = $1 AND part = $2::bigint", PgParams().add(name).add(part));
        if (r.rows() == 0) {
            if (part == 0) {
                out.cancelWriting();
                return CloudError::make(CloudErrorCode::AssetFileNotFound,
                                        QStringLiteral("asset %1 is not on the server").arg(name));
            }
            break;
        }
        const QByteArray data = r.bytes(0, 0);
        // The result needs no check here: QSaveFile remembers a failed write and then refuses the
        // commit() below.
        out.write(data);
    }
    if (!out.commit()) {
        return CloudError::make(CloudErrorCode::InternalError,
                                QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
    }
    return std::nullopt;
}

// A record as the database hands it out: the desired keys, assets as local files, no key
// counted as changed.
RecordResult readRecord(PgConnection& db, const RecordID& id, const StoredRecord& stored,
                        const std::optional<QSet<QString>>& desired, const QString& folder) {
    FieldMap fields;
    // No key list means all keys, an empty list means none. With an empty one the fields are not
    // decoded, as listChanges does not even load them then.
    if (!desired || !desired->isEmpty()) {
        auto decoded = decodeFields(stored.fields);
        if (!decoded)
            return CloudError::make(CloudErrorCode::InternalError,
                                    QStringLiteral("unreadable fields of ") + describe(id));
        fields = std::move(*decoded);
    }
    for (auto it = fields.begin(); it != fields.end();) {
        // Dropped before the asset step, so that no file is downloaded for a key nobody asked for.
        if (desired && !desired->contains(it->first)) {
            it = fields.erase(it);
            continue;
        }
        if (auto* a = std::get_if<Asset>(&it->second)) {
            if (!isStoreAssetName(a->filePath)) {
                return CloudError::make(
                    CloudErrorCode::InternalError,
                    QStringLiteral("asset \"%1\" of %2 names no asset of the store").arg(it->first, describe(id)));
            }
            // The failed asset makes the whole record an error, but only this record: the error is
            // returned, not thrown. A lost connection still throws out of fetchAsset.
            if (auto error = fetchAsset(db, a->filePath, folder)) return *error;
            a->filePath = folder + u'/' + a->filePath;
        }
        ++it;
    }
    Record r(stored.type, id, std::move(fields));
    r.setServerFields(stored.tag, fromMs(stored.created), fromMs(stored.modified));
    return r;
}

// The mark of the write transaction whose changes include `seq`; empty for 0, and where the
// trimmed change log no longer tells.
QByteArray historyMark(PgConnection& db, qint64 seq) {
    // Rows cover adjoining ranges, so the first one ending at or after `seq` is the only
    // candidate. With rows 5 to 8 and 9 to 12, sequence 6 finds the row ending at 8 and gets its
    // mark. Once that row is trimmed, 6 finds the range starting at 9, which does not hold it, and
    // the answer is empty. For 0 each range starts too late.
    const PgResult r =
        db.exec("SELECT first::bigint, mark FROM change_log WHERE seq >= $1 ORDER BY seq LIMIT 1", PgParams().add(seq));
    if (r.rows() == 0 || r.int64(0, 0) > seq) return {};
    return r.bytes(0, 1);
}


void removeLocalAssets(const QString& folder, const std::vector<QString>& names) {
    for (const QString& n : names)
        if (isStoreAssetName(n)) QFile::remove(folder + u'/' + n);
}

} // namespace

// One modifyRecords request, in its phases: read what the server holds, decide each item,
// send the assets, write. Lives inside one transaction on the request connection.
class PostgresModify {
public:
    // Keeps references to the caller's vectors, which must outlive the object. m_saves and
    // m_deletes run parallel to them by index.
    PostgresModify(PgConnection& db, const std::vector<Record>& toSave, const std::vector<RecordID>& toDelete,
                   SavePolicy policy, qint64 nowMs)
        : m_db(db),
          m_zones(db),
          m_toSave(toSave),
          m_toDelete(toDelete),
          m_policy(policy),
          m_now(nowMs),
          m_saves(toSave.size()),
          m_deletes(toDelete.size()) {}

    // Decides and writes, handing the outcomes to `handOut` where given, and commits where
    // anything was written. True when an atomic request failed as a whole.
    bool run(bool atomic, const QString& channel, qint64 origin, const QString& assetFolder, ModifyResult* handOut);
    ModifyResult batchFailure() const;
    // The saves' errors; after a failed atomic request, every save's.
    SaveFailures saveFailures(bool batchFailed) const;

    // Asset names of this machine's folder that the request made obsolete.
    std::vector<QString> droppedAssets;

private:
    // What is known of one save so far. Once `error` is set, the later phases pass over the item,
    // and the error is what the caller gets for it.
    struct Save {
        FieldMap fields; // as stored: assets by their name on the server
        std::optional<CloudError> error;
        qint64 zone = 0;
        qint64 created = 0;
        // Assets of the version being replaced; those the new version no longer names are deleted
        // in write().
        std::set<QString> oldAssets;
    };
    // Without an error the deletion counts as a success, whether or not there was anything to
    // delete.
    struct Delete {
        std::optional<CloudError> error;
        qint64 zone = 0; // 0: nothing to delete
        std::set<QString> assets;
    };

    // The phases, called by run() in this order; each builds on what the one before left in
    // m_saves, m_deletes and m_stored.
    qint64 lockCounter();
    void loadStored();
    void decideSaves();
    void decideDeletes();
    void uploadAssets();
    bool anyError() const;
    qint64 write(qint64 seq, const QString& assetFolder, ModifyResult* handOut);
    qint64 writeSaves(qint64 seq, const QString& assetFolder, ModifyResult* handOut, QStringList& obsolete);
    qint64 writeDeletes(qint64 seq, ModifyResult* handOut, QStringList& obsolete);
    Record handedOut(size_t i, FieldMap fields, const QString& tag, const QString& assetFolder);
    void finish(qint64 startSeq, qint64 seq, const QString& channel, qint64 origin);

    PgConnection& m_db;
    Zones m_zones;
    const std::vector<Record>& m_toSave;
    const std::vector<RecordID>& m_toDelete;
    const SavePolicy m_policy;
    const qint64 m_now;
    std::vector<Save> m_saves;
    std::vector<Delete> m_deletes;
    std::map<qint64, std::map<QString, StoredRecord>> m_stored; // by zone and name
};

// Returns the last sequence number given out. The lock lasts until the transaction ends, and it
// has to come before loadStored: otherwise another writer could change a record between the
// comparison of its tag and the write.
qint64 PostgresModify::lockCounter() {
    // Every writer takes this row first: writers of the schema run one after the other.
    return m_db.exec("SELECT seq::bigint FROM mark FOR UPDATE").int64(0, 0);
}

void PostgresModify::loadStored() {
    // Collected by zone first, so that the records take one query per zone and not one per item.
    std::map<qint64, QStringList> names;
    for (size_t i = 0; i < m_toSave.size(); ++i) {
        if (m_saves[i].error) continue;
        const RecordID& id = m_toSave[i].recordID();
        const auto zone = m_zones.find(id.zone);
        if (!zone) {
            // Only this item fails; whether that fails the request is decided in run(), once all
            // items are known.
            m_saves[i].error = noZoneFor(id);
            continue;
        }
        m_saves[i].zone = zone->id;
        names[zone->id] << id.recordName;
    }
    for (size_t i = 0; i < m_toDelete.size(); ++i) {
        const auto zone = m_zones.find(m_toDelete[i].zone);
        if (!zone) {
            m_deletes[i].error = noZoneFor(m_toDelete[i]);
            continue;
        }
        m_deletes[i].zone = zone->id;
        names[zone->id] << m_toDelete[i].recordName;
    }
    for (const auto& [zone, list] : names) m_stored[zone] = loadRecords(m_db, zone, list);
}

void PostgresModify::decideSaves() {
    for (size_t i = 0; i < m_toSave.size(); ++i) {
        Save& s = m_saves[i];
        const Record& r = m_toSave[i];
        if (s.error) continue;
        const auto& inZone = m_stored[s.zone];
        const auto found = inZone.find(r.recordID().recordName);
        const StoredRecord* stored = found == inZone.end() ? nullptr : &found->second;
        // A tombstone counts as no record: it gives no tag to compare, no fields to merge into and
        // no creation time to keep.
        const bool live = stored && !stored->deleted;
        // Assigns and tests at once: where there is a refusal, it becomes the item's error and the
        // item goes no further.
        if ((s.error = saveRefusal(r, m_policy, live, live ? stored->tag : QString()))) continue;
        FieldMap old;
        if (live) {
            auto decoded = decodeFields(stored->fields);
            // Refused even where all keys are replaced, since without the old fields nobody could
            // tell which assets the save makes obsolete.
            if (!decoded) {
                s.error = CloudError::make(CloudErrorCode::InternalError,
                                           QStringLiteral("unreadable fields of ") + describe(r.recordID()));
                continue;
            }
            old = std::move(*decoded);
        }
        s.oldAssets = assetNames(old);
        // With all keys the caller's fields replace the stored ones. Otherwise only the changed
        // keys are laid over them: with {a: 1, b: 2, c: 3} stored, b set to 5 and c removed, the
        // result is {a: 1, b: 5}. A changed key without a value is a removal.
        if (m_policy == SavePolicy::AllKeys) {
            s.fields = r.fields();
        } else {
            s.fields = std::move(old);
            for (const QString& key : r.changedKeys()) {
                if (const FieldValue* v = r.value(key))
                    s.fields.insert_or_assign(key, *v);
                else
                    s.fields.erase(key);
            }
        }
        // An update keeps the first creation time; a record saved over a tombstone starts with a
        // new one.
        s.created = live ? stored->created : m_now;
    }
}

void PostgresModify::decideDeletes() {
    for (size_t i = 0; i < m_toDelete.size(); ++i) {
        Delete& d = m_deletes[i];
        if (d.error) continue;
        const auto& inZone = m_stored[d.zone];
        const auto found = inZone.find(m_toDelete[i].recordName);
        if (found == inZone.end() || found->second.deleted) {
            // Zone 0 makes writeDeletes report success without using a sequence number or touching
            // the row.
            d.zone = 0; // deleting what is gone already succeeds
            continue;
        }
        // Fields that cannot be decoded do not stop the deletion; it then names no assets to
        // remove.
        if (auto fields = decodeFields(found->second.fields)) d.assets = assetNames(*fields);
    }
}

// Runs after the decisions, so nothing is sent for a save that was refused. Each path of the
// caller in `fields` is replaced by the asset's name on the server, which is what encodeFields
// later stores.
void PostgresModify::uploadAssets() {
    for (size_t i = 0; i < m_toSave.size(); ++i) {
        Save& s = m_saves[i];
        if (s.error) continue;
        const Record& r = m_toSave[i];
        std::vector<QString> sent;
        // Where only some keys change, an asset under any other key came from the stored record
        // and already carries its server name; uploading it would mean looking for a local file of
        // that name.
        for (auto& [key, value] : s.fields) {
            auto* asset = std::get_if<Asset>(&value);
            // A value the save brings (all keys, or a changed key) is a file of the caller.
            if (!asset || (m_policy != SavePolicy::AllKeys && !r.changedKeys().count(key))) continue;
            const auto name = uploadAsset(m_db, asset->filePath);
            if (!name) {
                s.error = CloudError::make(CloudErrorCode::AssetFileNotFound,
                                           QStringLiteral("asset \"%1\" of %2: file %3 not readable")
                                               .arg(key, describe(r.recordID()), asset->filePath));
                break;
            }
            sent.push_back(*name);
            asset->filePath = *name;
        }
        // Assets sent for this record before the one that failed. The transaction may still commit
        // for other records, and nothing would refer to these.
        if (s.error && !sent.empty()) {
            QStringList names(sent.begin(), sent.end());
            m_db.exec("DELETE FROM assets WHERE name = ANY($1::text[])", PgParams().addArray(names));
        }
    }
}

bool PostgresModify::anyError() const {
    return std::any_of(m_saves.begin(), m_saves.end(), [](const Save& s) { return s.error.has_value(); }) ||
        std::any_of(m_deletes.begin(), m_deletes.end(), [](const Delete& d) { return d.error.has_value(); });
}

// The answer for an atomic request that was given up: items at fault keep their own error, and the
// others get the batch error, as none of them was written.
ModifyResult PostgresModify::batchFailure() const {
    const CloudError batch = batchFailed();
    ModifyResult result;
    for (size_t i = 0; i < m_toSave.size(); ++i)
        result.saveResults.emplace_back(m_toSave[i].recordID(),
                                        m_saves[i].error ? RecordResult(*m_saves[i].error) : RecordResult(batch));
    for (size_t i = 0; i < m_toDelete.size(); ++i)
        result.deleteResults.emplace_back(m_toDelete[i],
                                          m_deletes[i].error ? m_deletes[i].error : std::optional(batch));
    return result;
}

// Lists failures only, so an empty list means that every save went through.
SaveFailures PostgresModify::saveFailures(bool batchFailed) const {
    SaveFailures failures;
    for (size_t i = 0; i < m_toSave.size(); ++i) {
        // The function is called with its namespace below because the parameter of the same name
        // hides it.
        if (m_saves[i].error)
            failures.emplace_back(m_toSave[i].recordID(), *m_saves[i].error);
        else if (batchFailed)
            failures.emplace_back(m_toSave[i].recordID(), clouddb::batchFailed());
    }
    return failures;
}

// A saved record as it is handed out: its assets as files of this machine's folder (the
// caller's file is the content, so a copy of it needs no download).
Record PostgresModify::handedOut(size_t i, FieldMap fields, const QString& tag, const QString& assetFolder) {
    for (auto& [key, value] : fields) {
        auto* a = std::get_if<Asset>(&value);
        if (!a) continue;
        // The path in `fields` is the server's name by now; the caller's own path is still in the
        // record passed in.
        const auto* given = m_toSave[i].value(key);
        const auto* source = given ? std::get_if<Asset>(given) : nullptr;
        const QString local = assetFolder + u'/' + a->filePath;
        // First choice is a file already there, then a copy of the caller's file, and last a
        // download. The download works before the commit too, because a transaction sees the rows
        // it has inserted itself.
        if (!QFileInfo::exists(local)) {
            if (source && QFile::copy(source->filePath, local))
                QFile(local).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            else
                fetchAsset(m_db, a->filePath, assetFolder); // a failure shows at the next fetch
        }
        a->filePath = local;
    }
    Record saved(m_toSave[i].recordType(), m_toSave[i].recordID(), std::move(fields));
    saved.setServerFields(tag, fromMs(m_saves[i].created), fromMs(m_now));
    return saved;
}

// Gathers the accepted saves column by column and sends them as one statement, however many there
// are. Returns the last sequence number used, which is the one passed in if no save was accepted.
qint64 PostgresModify::writeSaves(qint64 seq, const QString& assetFolder, ModifyResult* handOut,
                                  QStringList& obsolete) {
    std::vector<qint64> zones, created, seqs;
    QStringList names, types, tags;
    std::vector<QByteArray> blobs;
    for (size_t i = 0; i < m_toSave.size(); ++i) {
        Save& s = m_saves[i];
        const Record& r = m_toSave[i];
        if (s.error) {
            if (handOut) handOut->saveResults.emplace_back(r.recordID(), *s.error);
            continue;
        }
        // Only accepted saves take a number, so the numbers of a transaction have no gaps and its
        // change_log row can describe them as a range.
        ++seq;
        // The tag is the sequence number in base 36: 1000 gives "rs" (27 * 36 + 28). As the
        // counter only rises, each write gives a record a tag it has not had before.
        const QString tag = QString::number(seq, 36);
        zones.push_back(s.zone);
        names << r.recordID().recordName;
        types << r.recordType();
        tags << tag;
        created.push_back(s.created);
        seqs.push_back(seq);
        // Bytes encoded ahead hold no asset: with all keys they are the fields stored.
        const QByteArray* ahead = m_policy == SavePolicy::AllKeys ? r.fieldsEncodedAhead() : nullptr;
        blobs.push_back(ahead ? *ahead : encodeFields(s.fields));
        // Has to be read, like the encoded bytes above, before handedOut takes the fields away by
        // move.
        const auto now = assetNames(s.fields);
        // With old assets {x, y} and new ones {y, z}, x becomes obsolete.
        for (const QString& old : s.oldAssets)
            if (!now.count(old)) obsolete << old;
        if (handOut)
            handOut->saveResults.emplace_back(r.recordID(), handedOut(i, std::move(s.fields), tag, assetFolder));
    }
    if (!names.isEmpty()) {
        // unnest turns the parallel arrays back into rows; $6, the time, is one value for all of
        // them and must stay the sixth parameter. A row that exists, tombstones included, is
        // overwritten and marked live again. One statement cannot update the same row twice, so a
        // zone and name may occur only once among the saves.
        m_db.exec("INSERT INTO records(zone, name, type, tag, created, modified, seq, deleted, fields) "
                  "SELECT z, n, t, g, c, $6, s, false, f FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[], "
                  "$5::bigint[], $7::bigint[], $8::bytea[]) AS x(z, n, t, g, c, s, f) "
                  "ON CONFLICT (zone, name) DO UPDATE SET type = excluded.type, tag = excluded.tag, "
                  "created = excluded.created, modified = excluded.modified, seq = excluded.seq, deleted = false, "
                  "fields = excluded.fields",
                  PgParams()
                      .addArray(zones)
                      .addArray(names)
                      .addArray(types)
                      .addArray(tags)
                      .addArray(created)
                      .add(m_now)
                      .addArray(seqs)
                      .addArray(blobs));
    }
    return seq;
}

// Goes on counting where writeSaves stopped, so a request's deletions come after its saves in the
// change order.
qint64 PostgresModify::writeDeletes(qint64 seq, ModifyResult* handOut, QStringList& obsolete) {
    std::vector<qint64> zones, seqs;
    QStringList names, tags;
    for (size_t i = 0; i < m_toDelete.size(); ++i) {
        const Delete& d = m_deletes[i];
        // Each deletion is reported, also those that need no write; an empty error stands for
        // success.
        if (handOut) handOut->deleteResults.emplace_back(m_toDelete[i], d.error);
        if (d.error || d.zone == 0) continue;
        ++seq;
        zones.push_back(d.zone);
        names << m_toDelete[i].recordName;
        tags << QString::number(seq, 36);
        seqs.push_back(seq);
        for (const QString& a : d.assets) obsolete << a;
    }
    if (!names.isEmpty()) {
        // The row stays as a tombstone. Its new sequence number makes listings from older tokens
        // pick it up, and `modified`, now the time of deletion, is what pruneForgotten measures
        // its age by.
        m_db.exec("UPDATE records SET deleted = true, fields = NULL, tag = x.g, modified = $4, seq = x.s "
                  "FROM unnest($1::bigint[], $2::text[], $3::text[], $5::bigint[]) AS x(z, n, g, s) "
                  "WHERE records.zone = x.z AND records.name = x.n",
                  PgParams().addArray(zones).addArray(names).addArray(tags).add(m_now).addArray(seqs));
    }
    return seq;
}

qint64 PostgresModify::write(qint64 seq, const QString& assetFolder, ModifyResult* handOut) {
    QStringList obsolete; // assets no record refers to any more
    seq = writeSaves(seq, assetFolder, handOut, obsolete);
    seq = writeDeletes(seq, handOut, obsolete);
    if (!obsolete.isEmpty()) {
        m_db.exec("DELETE FROM assets WHERE name = ANY($1::text[])", PgParams().addArray(obsolete));
        // Only noted here. The local files go once the transaction is through, because after a
        // rollback the records still refer to them.
        droppedAssets.assign(obsolete.begin(), obsolete.end());
    }
    return seq;
}

void PostgresModify::finish(qint64 startSeq, qint64 seq, const QString& channel, qint64 origin) {
    // Moves the counter that lockCounter read. The row is still locked, so no other writer can
    // have taken the same numbers.
    m_db.exec("UPDATE mark SET seq = $1", PgParams().add(seq));
    // One row for the whole transaction: with the counter at 40 and three changes written, it
    // covers 41 to 43. historyMark depends on these ranges adjoining.
    m_db.exec("INSERT INTO change_log(seq, first, mark) VALUES ($1, $2, $3)",
              PgParams().add(seq).add(startSeq + 1).add(newHistoryMark()));
    // True when the transaction crossed a multiple of 256: going from 250 to 260 trims, going from
    // 260 to 300 does not.
    if (seq / kTrimEvery != startSeq / kTrimEvery) {
        // Offset 999 finds the 1000th newest row, and the rows older than that are deleted. With
        // fewer rows the subquery gives NULL, the comparison holds for none, and nothing is
        // deleted.
        m_db.exec("DELETE FROM change_log WHERE seq < (SELECT seq FROM change_log ORDER BY seq DESC OFFSET $1 LIMIT 1)",
                  PgParams().add(kChangeLogKeep - 1));
    }
    // Delivered at the commit, and only if it commits.
    m_db.exec("SELECT pg_notify($1, $2)", PgParams().add(channel).add(QString::number(origin)));
}

bool PostgresModify::run(bool atomic, const QString& channel, qint64 origin, const QString& assetFolder,
                         ModifyResult* handOut) {
    // Needs nothing from the server and comes first, so that loadStored already passes over these
    // items.
    for (size_t i = 0; i < m_toSave.size(); ++i) {
        const Record& r = m_toSave[i];
        if (r.recordID().recordName.isEmpty() || r.recordType().isEmpty()) {
            m_saves[i].error =
                CloudError::make(CloudErrorCode::InvalidArguments,
                                 QStringLiteral("record without a name or type: ") + describe(r.recordID()));
        }
    }
    const qint64 startSeq = lockCounter();
    loadStored();
    decideSaves();
    decideDeletes();
    uploadAssets();
    // Leaves before any record is written. As nothing was committed, PgLink::transaction rolls
    // back, and the assets uploaded above go with it.
    if (atomic && anyError()) return true;
    const qint64 seq = write(startSeq, assetFolder, handOut);
    // An unchanged counter means no record was written: all items failed or were gone already.
    // Then there is no log row, no notification and no commit.
    if (seq != startSeq) {
        finish(startSeq, seq, channel, origin);
        PgLink::commit(m_db);
    }
    return false;
}

// Does not connect yet. m_origin is a random number that goes out as the payload of this
// instance's notifications and is also given to its push listener.
PostgresCloudDatabase::PostgresCloudDatabase(ServerAddress address, const Options& options)
    : m_link(std::move(address)),
      m_options(options),
      m_assetFolder(paths::appSupport() + QStringLiteral("/cloud/server.assets")),
      m_origin(static_cast<qint64>(QRandomGenerator::system()->generate64() >> 1) + 1) {}

PostgresCloudDatabase::~PostgresCloudDatabase() = default;

std::unique_ptr<PostgresCloudDatabase> PostgresCloudDatabase::open(const QString& uri) { return open(uri, Options{}); }

// Only the address is parsed here; the server is first contacted by the first request, so a server
// that is down shows there.
std::unique_ptr<PostgresCloudDatabase> PostgresCloudDatabase::open(const QString& uri, const Options& options) {
    return std::unique_ptr<PostgresCloudDatabase>(new PostgresCloudDatabase(ServerAddress::parse(uri), options));
}

// Gives the times stored with records and the cutoff for tombstones, so a clock set in the options
// governs both.
QDateTime PostgresCloudDatabase::now() const { return (m_options.clock ? m_options.clock : &Clock::system())->now(); }

// To be called with m_mutex held, before each transaction: it fills m_identity, from which the
// requests take the push channel and the values that go into tokens.
PgConnection& PostgresCloudDatabase::ready() {
    PgConnection& db = m_link.connection();
    if (m_link.isFresh()) {
        try {
            CloudFile::ensurePrivateFolder(m_assetFolder);
            m_identity = PgSchema::identity(db);
            pruneForgotten(db);
        } catch (...) {
            // Without this the next call would find the connection open and no longer fresh, skip
            // the setup and work with an identity that was never read.
            m_link.drop();
            throw;
        }
    }
    return db;
}

// Drops tombstones past their lifetime; the zones remember up to where.
void PostgresCloudDatabase::pruneForgotten(PgConnection& db) {
    // The lifetime counts seconds and the stored times milliseconds. It is widened before the
    // multiplication: 30 days are 2,592,000,000 ms, more than an int holds.
    const qint64 cutoff = now().toMSecsSinceEpoch() - qint64(m_options.tombstoneLifetime.count()) * 1000;
    db.exec(kBeginWrite);
    try {
        // The same lock the writers take, so no save or deletion comes between the two statements
        // below.
        db.exec("SELECT seq FROM mark FOR UPDATE");
        // Comes before the DELETE, because it reads the very rows that are about to go. Tombstones
        // at 12 and 30 raise a horizon of 20 to 30; GREATEST keeps it from ever moving back.
        db.exec("UPDATE zones SET horizon = GREATEST(horizon, f.seq) FROM (SELECT zone, max(seq) AS seq FROM records "
                "WHERE deleted AND modified < $1 GROUP BY zone) AS f WHERE zones.id = f.zone",
                PgParams().add(cutoff));
        db.exec("DELETE FROM records WHERE deleted AND modified < $1", PgParams().add(cutoff));
        PgLink::commit(db);
    } catch (...) {
        // Asked first, because a ROLLBACK on a lost connection would throw from here and replace
        // the error being passed on.
        if (db.isOpen() && db.inTransaction()) db.exec("ROLLBACK");
        throw;
    }
}

void PostgresCloudDatabase::saveZone(const ZoneID& zone) {
    if (zone.zoneName.isEmpty() || zone.ownerName.isEmpty()) {
        throw CloudError::make(CloudErrorCode::InvalidArguments, QStringLiteral("zone without a name"));
    }
    std::lock_guard lock(m_mutex);
    ready();
    m_link.transaction(kBeginWrite, [&](PgConnection& db) {
        // Saving a zone that exists changes nothing: its id, which records and tokens refer to,
        // and its horizon stay.
        db.exec("INSERT INTO zones(name, owner) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                PgParams().add(zone.zoneName).add(zone.ownerName));
        PgLink::commit(db);
        // PgLink::transaction keeps the work's result in a variable, so the work has to return
        // something.
        return 0;
    });
}

void PostgresCloudDatabase::saveSubscription(const QString& subscriptionID) {
    if (subscriptionID.isEmpty()) {
        throw CloudError::make(CloudErrorCode::InvalidArguments, QStringLiteral("subscription without an id"));
    }
    std::lock_guard lock(m_mutex);
    ready();
    m_link.transaction(kBeginWrite, [&](PgConnection& db) {
        // Subscribing twice with the same id is no error.
        db.exec("INSERT INTO subscriptions(id) VALUES ($1) ON CONFLICT DO NOTHING", PgParams().add(subscriptionID));
        PgLink::commit(db);
        return 0;
    });
}

// The common frame of both write requests; `work` runs the PostgresModify and picks the form of
// the answer. The shape check needs no server and is done before waiting for the mutex.
template<typename Work>
auto PostgresCloudDatabase::inRequest(const std::vector<Record>& toSave, const std::vector<RecordID>& toDelete,
                                      SavePolicy policy, Work work) {
    checkRequestShape(toSave, toDelete);
    std::lock_guard lock(m_mutex);
    ready();
    std::vector<QString> dropped;
    auto outcome = m_link.transaction(kBeginWrite, [&](PgConnection& db) {
        // The time is read once, so all records of a request carry the same modification time.
        PostgresModify request(db, toSave, toDelete, policy, now().toMSecsSinceEpoch());
        auto out = work(request);
        // Taken out here, as `request` ends with the lambda while the files may only be removed
        // after the transaction.
        dropped = std::move(request.droppedAssets);
        return out;
    });
    // Not reached when the transaction throws; the local files then stay, since the server may
    // still refer to them.
    removeLocalAssets(m_assetFolder, dropped);
    return outcome;
}

ModifyResult PostgresCloudDatabase::modifyRecords(const std::vector<Record>& toSave,
                                                  const std::vector<RecordID>& toDelete, SavePolicy policy,
                                                  bool atomic) {
    return inRequest(toSave, toDelete, policy, [&](PostgresModify& request) {
        ModifyResult out;
        // `out` is still empty when an atomic request fails, because the results are only filled
        // in while writing; batchFailure builds the full answer from the errors.
        if (request.run(atomic, m_identity.channel, m_origin, m_assetFolder, &out)) return request.batchFailure();
        return out;
    });
}

SaveFailures PostgresCloudDatabase::saveRecords(const std::vector<Record>& toSave, SavePolicy policy, bool atomic) {
    static const std::vector<RecordID> kNoDeletions;
    return inRequest(toSave, kNoDeletions, policy, [&](PostgresModify& request) {
        // Without a place for results no saved record is handed out, which also saves copying its
        // assets into the local folder.
        return request.saveFailures(request.run(atomic, m_identity.channel, m_origin, m_assetFolder, nullptr));
    });
}

std::vector<std::pair<RecordID, RecordResult>>
PostgresCloudDatabase::fetchRecords(const std::vector<RecordID>& ids, const std::optional<QStringList>& desiredKeys) {
    checkFetchShape(ids);
    const auto desired = desiredSet(desiredKeys);
    std::lock_guard lock(m_mutex);
    ready();
    return m_link.transaction(kBeginRead, [&](PgConnection& db) {
        Zones zones(db);
        std::map<qint64, QStringList> names;
        // Ids in unknown zones are left out of the queries and get their error in the loop further
        // down.
        for (const RecordID& id : ids)
            if (const auto zone = zones.find(id.zone)) names[zone->id] << id.recordName;
        std::map<qint64, std::map<QString, StoredRecord>> stored;
        for (const auto& [zone, list] : names) stored[zone] = loadRecords(db, zone, list);
        std::vector<std::pair<RecordID, RecordResult>> out;
        out.reserve(ids.size());
        // Goes through the ids as given, so the answer has one entry for each, in the caller's
        // order. A missing zone or record is an error of its entry alone.
        for (const RecordID& id : ids) {
            const auto zone = zones.find(id.zone);
            if (!zone) {
                out.emplace_back(id, noZoneFor(id));
                continue;
            }
            const auto& inZone = stored[zone->id];
            const auto found = inZone.find(id.recordName);
            // A tombstone is reported just like a record that never existed.
            if (found == inZone.end() || found->second.deleted) {
                out.emplace_back(
                    id, CloudError::make(CloudErrorCode::UnknownItem, QStringLiteral("no record ") + describe(id)));
                continue;
            }
            out.emplace_back(id, readRecord(db, id, found->second, desired, m_assetFolder));
        }
        return out;
    });
}

ZoneChangesPage PostgresCloudDatabase::fetchZoneChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                                        const std::optional<QStringList>& desiredKeys,
                                                        std::optional<int> resultsLimit) {
    return listChanges(zone, since, desiredKeys, nullptr, resultsLimit);
}

ZoneChangesPage PostgresCloudDatabase::fetchZoneChangesOfType(const ZoneID& zone,
                                                              const std::optional<ChangeToken>& since,
                                                              const QString& recordType,
                                                              std::optional<int> resultsLimit) {
    // No key list is passed, so the records come with all their fields; the type is filtered by
    // the server, so a page holds up to the limit of that type.
    return listChanges(zone, since, std::nullopt, &recordType, resultsLimit);
}

namespace {

// Chooses among eight fixed texts, put together when compiled. Only the typed ones use $4, so the
// caller must bind a fourth parameter exactly when `typed` is set.
const char* pageSql(bool withDeleted, bool withFields, bool typed) {
#define PG_PAGE_SQL(columns, deleted, type) \
    "SELECT " columns " FROM records WHERE zone = $1 AND seq > $2" deleted type " ORDER BY seq LIMIT $3"
// PG_RECORD_COLUMNS without its last column. The order has to stay the same, since storedAt reads
// both by index.
#define PG_KEYLESS_COLUMNS "name, type, tag, created::bigint, modified::bigint, seq::bigint, deleted"
    static constexpr const char* kSql[2][2][2] = {
        {{PG_PAGE_SQL(PG_KEYLESS_COLUMNS, " AND NOT deleted", ""),
          PG_PAGE_SQL(PG_KEYLESS_COLUMNS, " AND NOT deleted", " AND type = $4")},
         {PG_PAGE_SQL(PG_RECORD_COLUMNS, " AND NOT deleted", ""),
          PG_PAGE_SQL(PG_RECORD_COLUMNS, " AND NOT deleted", " AND type = $4")}},
        {{PG_PAGE_SQL(PG_KEYLESS_COLUMNS, "", ""), PG_PAGE_SQL(PG_KEYLESS_COLUMNS, "", " AND type = $4")},
         {PG_PAGE_SQL(PG_RECORD_COLUMNS, "", ""), PG_PAGE_SQL(PG_RECORD_COLUMNS, "", " AND type = $4")}}};
#undef PG_KEYLESS_COLUMNS
#undef PG_PAGE_SQL
    // The indexes are in the order of the nesting above: deleted, fields, type.
    return kSql[withDeleted][withFields][typed];
}

} // namespace

ZoneChangesPage PostgresCloudDatabase::listChanges(const ZoneID& zone, const std::optional<ChangeToken>& since,
                                                   const std::optional<QStringList>& desiredKeys,
                                                   const QString* recordType, std::optional<int> resultsLimit) {
    // No limit, zero and a negative number all mean the configured page size.
    const int limit = resultsLimit && *resultsLimit > 0 ? *resultsLimit : m_options.pageSize;
    const auto desired = desiredSet(desiredKeys);
    std::lock_guard lock(m_mutex);
    ready();
    return m_link.transaction(kBeginRead, [&](PgConnection& db) {
        const ZoneRow zoneRow = Zones(db).require(zone);
        // Read in the same snapshot as the page, so no change numbered up to this counter can be
        // missing from what the page's query sees.
        const qint64 counter = db.exec("SELECT seq::bigint FROM mark").int64(0, 0);
        // `from` is an exclusive bound: the query takes records with a higher sequence number. The
        // callback lets the token's history be looked up in the change log of this same snapshot.
        const auto [from, keptSince] =
            listingStart(since, m_identity.databaseID, m_identity.tokenSecret, zoneRow.id, zoneRow.horizon, counter,
                         [&](qint64 seq) { return historyMark(db, seq); });
        const bool withFields = !desired || !desired->isEmpty();
        PgParams params;
        // One row more than wanted shows whether anything is left. With a limit of 100, a 101st
        // row sets moreComing but is not handed out, and the next page begins after the 100th.
        params.add(zoneRow.id).add(from).add(qint64(limit) + 1);
        if (recordType) params.add(*recordType);
        // From no token, the caller has nothing that could have been deleted.
        const PgResult r = db.exec(pageSql(since.has_value(), withFields, recordType != nullptr), params);
        ZoneChangesPage page;
        qint64 last = counter;
        const int rows = r.rows();
        page.moreComing = rows > limit;
        for (int i = 0; i < std::min(rows, limit); ++i) {
            const RecordID id{r.text(i, 0), zone};
            const StoredRecord stored = storedAt(r, i, withFields);
            last = stored.seq;
            // A deletion is reported by id and type only. A live record that cannot be read goes
            // into `changed` with its error and does not stop the page.
            if (stored.deleted)
                page.deleted.emplace_back(id, stored.type);
            else
                page.changed.emplace_back(id, readRecord(db, id, stored, desired, m_assetFolder));
        }
        // The last page moves the token up to the counter, not just to its last record. If that
        // one has number 72 and the counter is at 90, the next listing starts after 90 and need
        // not pass again over numbers used by other zones or types.
        const qint64 position = page.moreComing ? last : counter;
        // The mark in the token belongs to the higher of the two numbers: with position 40 and
        // keptSince 90 it is looked up for 90, and makeToken gets both numbers along with it.
        const qint64 tokenKeptSince = std::max(position, keptSince);
        page.token = makeToken(m_identity.databaseID, m_identity.tokenSecret,
                               TokenPosition{zoneRow.id, position, tokenKeptSince, historyMark(db, tokenKeptSince)});
        return page;
    });
}

std::vector<Record> PostgresCloudDatabase::allRecords(const ZoneID& zone) {
    std::lock_guard lock(m_mutex);
    ready();
    return m_link.transaction(kBeginRead, [&](PgConnection& db) {
        const ZoneRow zoneRow = Zones(db).require(zone);
        const PgResult r =
            db.exec("SELECT " PG_RECORD_COLUMNS " FROM records WHERE zone = $1 AND NOT deleted ORDER BY seq",
                    PgParams().add(zoneRow.id));
        std::vector<Record> out;
        out.reserve(size_t(r.rows()));
        for (int i = 0; i < r.rows(); ++i) {
            auto record = readRecord(db, RecordID{r.text(i, 0), zone}, storedAt(r, i), std::nullopt, m_assetFolder);
            // All or nothing, unlike a change listing: the first unreadable record is thrown, so a
            // caller never takes a partial list for the whole zone.
            if (auto* ok = std::get_if<Record>(&record))
                out.push_back(std::move(*ok));
            else
                throw std::get<CloudError>(record);
        }
        return out;
    });
}

std::vector<RecordID> PostgresCloudDatabase::recordIDsWithPrefixes(const ZoneID& zone, const QStringList& prefixes) {
    // The server counts characters, not UTF-16 units.
    std::map<qsizetype, QStringList> byLength;
    // A letter followed by one emoji is three UTF-16 units but two characters, so it is filed
    // under 2 to match left(name, 2) on the server. The join yields a row for each matching
    // prefix, so a list where one prefix begins another would return a record twice;
    // outermostPrefixes is applied first.
    for (const QString& prefix : outermostPrefixes(prefixes)) byLength[prefix.toUcs4().size()] << prefix;
    std::lock_guard lock(m_mutex);
    ready();
    return m_link.transaction(kBeginRead, [&](PgConnection& db) {
        std::vector<RecordID> out;
        // Comes before the zone is looked up, so a call without prefixes gives an empty list even
        // for an unknown zone.
        if (byLength.empty()) return out;
        const ZoneRow zoneRow = Zones(db).require(zone);
        for (const auto& [length, group] : byLength) {
            // Prefixes of equal length share one query, in which the start of each name is
            // compared for equality. Characters such as % or _ thus have no special meaning, as
            // they would in a LIKE pattern.
            const PgResult r = db.exec("SELECT r.name FROM records r JOIN unnest($2::text[]) AS p(prefix) "
                                       "ON left(r.name, $3::integer) = p.prefix WHERE r.zone = $1 AND NOT r.deleted",
                                       PgParams().add(zoneRow.id).addArray(group).add(qint64(length)));
            for (int i = 0; i < r.rows(); ++i) out.push_back(RecordID{r.text(i, 0), zone});
        }
        return out;
    });
}

// The listener gets the address and not this connection, so setting it up neither takes m_mutex
// nor touches m_link.
std::unique_ptr<PushListener> PostgresCloudDatabase::listenForPushes(std::function<void()> onPush) {
    return std::make_unique<PostgresPushListener>(m_link.address(), m_origin, std::move(onPush));
}

} // namespace pontavo::clouddb
