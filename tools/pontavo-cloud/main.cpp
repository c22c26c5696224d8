// pontavo-cloud: reads and writes the cloud database of the host (the local file, or the server
// given by --server or PONTAVO_CLOUD_SERVER), for tests and by hand. It is a client of its own,
// so the host hears its changes as pushes.

#include "RecordJson.h"

#include "platform/clouddb/LocalCloudDatabase.h"
#include "platform/clouddb/LocalKeyValueStore.h"
#include "platform/clouddb/PostgresCloudDatabase.h"
#include "platform/clouddb/PostgresKeyValueStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace pontavo;
using namespace pontavo::clouddb;
using namespace pontavo::cloudtool;

namespace {

// For calls that were understood but did not succeed: a cloud error, an entry that is not there,
// or a wait that timed out.
constexpr int kExitFailure = 1;
// For everything thrown as UsageError, which includes an unreadable input file and JSON that does
// not describe a record.
constexpr int kExitUsage = 2;

// Printed to stdout for --help and to stderr after a wrong call. The command names, options and
// default values are repeated here by hand, so changes in run() or in a command have to be made
// here too.
const char* const kUsage =
    "Aufruf: pontavo-cloud [--container NAME] [--server URI] [--zone NAME] BEFEHL [ARGUMENTE]\n"
    "\n"
    "Liest und schreibt die lokale Cloud-Datenbank des Hosts\n"
    "($XDG_DATA_HOME/CorvessaHost/cloud/NAME.sqlite) oder mit --server (oder der Variablen\n"
    "PONTAVO_CLOUD_SERVER) die auf einem PostgreSQL-Server, z. B.\n"
    "postgresql://pontavo@db.example.org/pontavo?sslmode=verify-full; das Passwort kommt aus\n"
    "~/.pgpass (PGPASSFILE) oder der Dienstdatei (PGSERVICEFILE).\n"
    "Voreinstellung: --container iCloud.Brenvik.Corvessa --zone Velmora\n"
    "\n"
    "Befehle:\n"
    "  list [--type TYP]          alle Datensätze der Zone als JSON-Liste, wahlweise nur eines Typs\n"
    "  get NAME                   einen Datensatz als JSON\n"
    "  save [--policy REGEL] DATEI|-\n"
    "                             einen Datensatz aus JSON speichern (aus der Datei oder der\n"
    "                             Standardeingabe); REGEL: allKeys (Voreinstellung), changedKeys,\n"
    "                             ifUnchanged\n"
    "  delete NAME...             Datensätze löschen\n"
    "  changes [--token TOKEN] [--limit N]\n"
    "                             Änderungen seit einem Änderungsstand (ohne: alle Datensätze);\n"
    "                             mit --limit nur eine Seite von höchstens N Datensätzen\n"
    "  wait [--timeout SEKUNDEN]  auf die nächste Änderung durch einen anderen Prozess warten\n"
    "  kv-get SCHLÜSSEL           ein Wörterbuch des Schlüssel-Wert-Speichers als JSON\n"
    "  kv-set SCHLÜSSEL JSON      ein Wörterbuch (JSON-Objekt) im Schlüssel-Wert-Speicher setzen\n"
    "\n"
    "Datensatz als JSON:\n"
    "  {\"recordName\": \"cmd-1\", \"recordType\": \"ZRCommand\", \"changeTag\": \"…\",\n"
    "   \"fields\": {\"status\": {\"string\": \"pending\"}, \"byteCount\": {\"int64\": 3},\n"
    "              \"ratio\": {\"double\": 0.5}, \"createdAt\": {\"date\": \"2025-01-31T12:00:00.000Z\"},\n"
    "              \"icon\": {\"bytes\": \"AAE=\"}, \"asset\": {\"asset\": \"/pfad/zur/datei\"},\n"
    "              \"attachmentIDs\": {\"stringList\": [\"a\", \"b\"]}}}\n"
    "  Kurzformen: ein Text, eine ganze Zahl, eine andere Zahl, eine Liste von Texten; null entfernt\n"
    "  das Feld (mit changedKeys). Ein Änderungsstand (TOKEN) wird als Base64 aus- und eingegeben.\n"
    "\n"
    "Rückgabewert: 0 bei Erfolg, 1 bei einem Fehler, 2 bei falschem Aufruf.\n";

// Not derived from std::exception, so main needs a handler of its own for it. Throwing it ends the
// program with the help text and kExitUsage.
struct UsageError {
    QString message;
};

// Results go to stdout and messages to stderr, so the JSON can be piped into another program.
// Flushing at once lets a waiting reader see the output without delay.
void printOut(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void printErr(const QString& line) {
    const QByteArray bytes = (QStringLiteral("pontavo-cloud: ") + line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString describe(const CloudError& e) {
    // The diagnostic text carries the code and any retry-after hint.
    return e.localizedDescription() + QStringLiteral(" (") + e.debugDescription() + u')';
}

// QJsonDocument takes only an array or an object at the top. A value of another type would be
// printed as an empty object, so callers pass just these two.
void printJson(const QJsonValue& value) {
    const QJsonDocument doc = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    printOut(doc.toJson(QJsonDocument::Indented));
}

// The arguments after the command: options with a value, and the rest in order.
class Arguments {
public:
    Arguments(QStringList args, const QStringList& optionsWithValue) {
        while (!args.isEmpty()) {
            const QString a = args.takeFirst();
            // The next word is taken as the value whatever it looks like, even if it starts with
            // dashes. An option given twice keeps its last value.
            if (optionsWithValue.contains(a)) {
                if (args.isEmpty()) throw UsageError{QStringLiteral("%1 braucht einen Wert.").arg(a)};
                m_options.insert(a, args.takeFirst());
            } else if (a.startsWith(QLatin1String("--")) && a.size() > 2) {
                throw UsageError{QStringLiteral("Unbekannte Option %1.").arg(a)};
            } else {
                // A single dash and a bare "--" also land here; save relies on the former to mean
                // standard input.
                m_rest << a;
            }
        }
    }
    // Keeps an option that was not given (nullopt) apart from one given with an empty text.
    std::optional<QString> option(const QString& name) const {
        return m_options.contains(name) ? std::optional(m_options.value(name)) : std::nullopt;
    }
    const QStringList& rest() const { return m_rest; }
    // Both limits are inclusive. The commands call this first, so a wrong number of arguments is
    // reported before a database is opened.
    void expectCount(qsizetype min, qsizetype max, const char* what) const {
        if (m_rest.size() < min || m_rest.size() > max) throw UsageError{QString::fromUtf8(what)};
    }

private:
    QMap<QString, QString> m_options;
    QStringList m_rest;
};

int positiveNumber(const QString& text, const char* option) {
    bool ok = false;
    const int n = text.toInt(&ok);
    // toInt() also fails for numbers that do not fit into an int, so "0", "-3", "1.5" and
    // "99999999999" are all refused.
    if (!ok || n < 1) throw UsageError{QStringLiteral("%1 erwartet eine positive ganze Zahl.").arg(QString::fromUtf8(option))};
    return n;
}

// Filled once by run() from the defaults, the environment and the global options, then handed to
// each command unchanged.
struct Context {
    QString container;
    ZoneID zone;
    QString server; // empty: the local file
};

// The server setting alone decides which database is used; with a server the container name has no
// effect. openKeyValue decides in the same way, so records and dictionaries come from the same
// side.
std::unique_ptr<CloudDatabase> openDatabase(const Context& c) {
    if (!c.server.isEmpty()) return PostgresCloudDatabase::open(c.server);
    return LocalCloudDatabase::open(c.container);
}

std::unique_ptr<KeyValueStore> openKeyValue(const Context& c) {
    if (!c.server.isEmpty()) return PostgresKeyValueStore::open(c.server);
    return LocalKeyValueStore::open(c.container);
}

int list(const Context& c, const Arguments& a) {
    a.expectCount(0, 0, "list erwartet keine weiteren Argumente.");
    const auto type = a.option(QStringLiteral("--type"));
    QJsonArray out;
    for (const Record& r : openDatabase(c)->allRecords(c.zone))
        if (!type || r.recordType() == *type) out.append(recordToJson(r));
    printJson(out);
    return 0;
}

int get(const Context& c, const Arguments& a) {
    a.expectCount(1, 1, "get erwartet genau einen Datensatznamen.");
    const auto results = openDatabase(c)->fetchRecords({RecordID{a.rest()[0], c.zone}}, std::nullopt);
    // One ID was asked for, so the first result is the one that matters; at() throws if there is
    // none, and main reports that as a failure.
    const RecordResult& r = results.at(0).second;
    // An error for this one record arrives inside the result. Errors that are thrown go past this
    // to main, which prints them in the same form.
    if (const auto* e = std::get_if<CloudError>(&r)) {
        printErr(describe(*e));
        return kExitFailure;
    }
    printJson(recordToJson(std::get<Record>(r)));
    return 0;
}

int save(const Context& c, const Arguments& a) {
    a.expectCount(1, 1, "save erwartet genau eine JSON-Datei oder - für die Standardeingabe.");
    // Without --policy the record is saved as allKeys, as the help text says.
    SavePolicy policy = SavePolicy::AllKeys;
    if (const auto p = a.option(QStringLiteral("--policy"))) {
        if (*p == QLatin1String("allKeys")) policy = SavePolicy::AllKeys;
        else if (*p == QLatin1String("changedKeys")) policy = SavePolicy::ChangedKeys;
        else if (*p == QLatin1String("ifUnchanged")) policy = SavePolicy::IfServerRecordUnchanged;
        else throw UsageError{QStringLiteral("Unbekannte Regel „%1“ (allKeys, changedKeys, ifUnchanged).").arg(*p)};
    }
    const QString source = a.rest()[0];
    QFile file(source);
    // Standard input is an already open stream and has to be attached; opening by name would look
    // for a file called "-".
    const bool opened = source == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly);
    if (!opened) throw UsageError{QStringLiteral("%1 ist nicht lesbar.").arg(source)};
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // False for broken JSON and also for valid JSON that is an array. The parser's error code
    // tells the two apart, so the message fits either case.
    if (!doc.isObject()) {
        throw UsageError{QStringLiteral("Kein JSON-Objekt: %1.").arg(parseError.error == QJsonParseError::NoError
                                                                        ? QStringLiteral("ein Objekt wird erwartet")
                                                                        : parseError.errorString())};
    }
    QString error;
    const auto record = recordFromJson(doc.object(), c.zone, error);
    // Up to here nothing has been opened or written, so a mistake in the input leaves the database
    // as it was.
    if (!record) throw UsageError{error};

    auto db = openDatabase(c);
    db->saveZone(c.zone); // as the phone does before its first save
    const auto result = db->modifyRecords({*record}, {}, policy, true);
    const RecordResult& r = result.saveResults.at(0).second;
    if (const auto* e = std::get_if<CloudError>(&r)) {
        printErr(describe(*e));
        return kExitFailure;
    }
    // Prints the record as the database returned it, in the same form that save reads, so it can
    // be edited and saved again with its change tag.
    printJson(recordToJson(std::get<Record>(r)));
    return 0;
}

// Cannot be called delete like its command, since that is a C++ keyword.
int remove(const Context& c, const Arguments& a) {
    if (a.rest().isEmpty()) throw UsageError{QStringLiteral("delete erwartet mindestens einen Datensatznamen.")};
    std::vector<RecordID> ids;
    for (const QString& n : a.rest()) ids.push_back(RecordID{n, c.zone});
    // All names go into one request. Each failed one is then printed with its name, and one
    // failure is enough for exit code 1.
    const auto result = openDatabase(c)->modifyRecords({}, ids, SavePolicy::IfServerRecordUnchanged, true);
    int status = 0;
    for (const auto& [id, error] : result.deleteResults) {
        if (!error) continue;
        printErr(id.recordName + QStringLiteral(": ") + describe(*error));
        status = kExitFailure;
    }
    return status;
}

int changes(const Context& c, const Arguments& a) {
    a.expectCount(0, 0, "changes erwartet keine weiteren Argumente.");
    std::optional<ChangeToken> token;
    if (const auto t = a.option(QStringLiteral("--token"))) {
        // The token is opaque bytes and travels as Base64 on the command line; it is the same text
        // that an earlier call printed under "token".
        const auto decoded = QByteArray::fromBase64Encoding(t->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        // Undecodable text is handed on as it is: the database calls it expired.
        token = ChangeToken{decoded ? *decoded : t->toUtf8()};
    }
    std::optional<int> limit;
    if (const auto l = a.option(QStringLiteral("--limit"))) limit = positiveNumber(*l, "--limit");

    auto db = openDatabase(c);
    QJsonArray changed;
    QJsonArray deleted;
    ZoneChangesPage page;
    int status = 0;
    do {
        // Each pass continues from the token of the page before. Without --limit the loop collects
        // pages until moreComing is false; with --limit it ends after one page, and the caller
        // goes on with the printed token if moreComing is true.
        page = db->fetchZoneChanges(c.zone, token, std::nullopt, limit);
        for (const auto& [id, r] : page.changed) {
            if (const auto* record = std::get_if<Record>(&r)) {
                changed.append(recordToJson(*record));
            } else {
                // The others are still listed; the one left out is named and fails the call.
                printErr(id.recordName + QStringLiteral(": ") + describe(std::get<CloudError>(r)));
                status = kExitFailure;
            }
        }
        for (const auto& [id, type] : page.deleted)
            deleted.append(QJsonObject{{QStringLiteral("recordName"), id.recordName}, {QStringLiteral("recordType"), type}});
        // Has to happen before the next pass, which would otherwise ask from the old token again.
        token = page.token;
    } while (page.moreComing && !limit);
    // Printed once after the loop, so several pages become a single object. The token is that of
    // the last page and can be passed to the next call of changes.
    printJson(QJsonObject{{QStringLiteral("changed"), changed},
                          {QStringLiteral("deleted"), deleted},
                          {QStringLiteral("token"), QString::fromLatin1(page.token.data.toBase64())},
                          {QStringLiteral("moreComing"), page.moreComing}});
    return status;
}

int wait(const Context& c, const Arguments& a) {
    a.expectCount(0, 0, "wait erwartet keine weiteren Argumente.");
    std::optional<int> timeout;
    if (const auto t = a.option(QStringLiteral("--timeout"))) timeout = positiveNumber(*t, "--timeout");
    auto db = openDatabase(c);
    // The callback below uses the mutex, the condition and the flag by reference. They are
    // declared before the listener so that they are destroyed after it.
    std::mutex mutex;
    std::condition_variable heard;
    bool changed = false;
    auto listener = db->listenForPushes([&] {
        // The flag is set under the same mutex that the wait uses; otherwise a push between its
        // check and its falling asleep could go unnoticed.
        std::lock_guard lock(mutex);
        changed = true;
        heard.notify_all();
    });
    // Written only after the listener has been set up, so a script can wait for this line before
    // it makes its change. It goes to stderr to keep it out of the result.
    printErr(QStringLiteral("Warte auf Änderungen …"));
    std::unique_lock lock(mutex);
    // Checking the flag covers two cases: a push that came before the wait began returns at once,
    // and a wake-up without a push goes back to waiting.
    if (timeout) heard.wait_for(lock, std::chrono::seconds(*timeout), [&] { return changed; });
    else heard.wait(lock, [&] { return changed; });
    // Can only be reached with a timeout, because the wait without one returns only when the flag
    // is set. That is why *timeout has a value here.
    if (!changed) {
        printErr(QStringLiteral("Keine Änderung innerhalb von %1 s.").arg(*timeout));
        return kExitFailure;
    }
    printOut("Änderung empfangen.\n");
    return 0;
}

int kvGet(const Context& c, const Arguments& a) {
    a.expectCount(1, 1, "kv-get erwartet genau einen Schlüssel.");
    const auto value = openKeyValue(c)->dictionary(a.rest()[0]);
    // A missing entry gives exit code 1 and nothing on stdout, unlike an existing but empty
    // dictionary, which is printed as an empty object.
    if (!value) {
        printErr(QStringLiteral("Kein Eintrag für „%1“.").arg(a.rest()[0]));
        return kExitFailure;
    }
    printJson(QJsonObject::fromVariantMap(*value));
    return 0;
}

int kvSet(const Context& c, const Arguments& a) {
    a.expectCount(2, 2, "kv-set erwartet einen Schlüssel und ein JSON-Objekt.");
    const QJsonDocument doc = QJsonDocument::fromJson(a.rest()[1].toUtf8());
    // Covers broken JSON as well as arrays. It runs before the store is opened, so a bad value
    // changes nothing there.
    if (!doc.isObject()) throw UsageError{QStringLiteral("kv-set erwartet als Wert ein JSON-Objekt.")};
    openKeyValue(c)->setDictionary(a.rest()[0], doc.object().toVariantMap());
    return 0;
}

int run(QStringList args) {
    // An unset environment variable gives an empty server, which means the local file. --server is
    // read later and so overrides the variable.
    Context c{QStringLiteral("iCloud.Brenvik.Corvessa"), ZoneID{QStringLiteral("Velmora")},
              qEnvironmentVariable("PONTAVO_CLOUD_SERVER")};
    // Global options count only ahead of the command; what follows it belongs to the command.
    // "list --zone X" is therefore refused as an unknown option, while "--zone X list" works.
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        // Takes effect as soon as it is reached, so no command is needed with it.
        if (option == QLatin1String("--help")) {
            printOut(kUsage);
            return 0;
        }
        // Points at the field to fill, so the check for a missing value is written once for all
        // three options. A further option with a value needs only a line here and one in the help
        // text.
        QString* target = option == QLatin1String("--container") ? &c.container
                          : option == QLatin1String("--zone")    ? &c.zone.zoneName
                          : option == QLatin1String("--server")  ? &c.server
                                                                 : nullptr;
        if (!target) throw UsageError{QStringLiteral("Unbekannte Option %1.").arg(option)};
        if (args.isEmpty()) throw UsageError{QStringLiteral("%1 braucht einen Wert.").arg(option)};
        *target = args.takeFirst();
    }
    if (args.isEmpty()) throw UsageError{QStringLiteral("Es fehlt ein Befehl.")};
    const QString command = args.takeFirst();
    // Each command states which options take a value. Arguments refuses the others, so commands
    // given an empty list accept no option starting with "--".
    if (command == QLatin1String("list")) return list(c, Arguments(args, {QStringLiteral("--type")}));
    if (command == QLatin1String("get")) return get(c, Arguments(args, {}));
    if (command == QLatin1String("save")) return save(c, Arguments(args, {QStringLiteral("--policy")}));
    if (command == QLatin1String("delete")) return remove(c, Arguments(args, {}));
    if (command == QLatin1String("changes"))
        return changes(c, Arguments(args, {QStringLiteral("--token"), QStringLiteral("--limit")}));
    if (command == QLatin1String("wait")) return wait(c, Arguments(args, {QStringLiteral("--timeout")}));
    if (command == QLatin1String("kv-get")) return kvGet(c, Arguments(args, {}));
    if (command == QLatin1String("kv-set")) return kvSet(c, Arguments(args, {}));
    throw UsageError{QStringLiteral("Unbekannter Befehl „%1“.").arg(command)};
}

} // namespace

int main(int argc, char** argv) {
    // Has to exist before arguments() is called, which returns the command line already decoded to
    // QString.
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    // Drops the program name, so the list starts with the first real argument.
    args.removeFirst();
    try {
        return run(args);
    } catch (const UsageError& e) {
        printErr(e.message);
        std::fputs("\n", stderr);
        std::fputs(kUsage, stderr);
        return kExitUsage;
    } catch (const CloudError& e) {
        printErr(describe(e));
        return kExitFailure;
    } catch (const std::exception& e) {
        // Everything else, for example a failed at() on an empty result, ends as an ordinary
        // failure with exit code 1.
        printErr(QString::fromUtf8(e.what()));
        return kExitFailure;
    }
}
