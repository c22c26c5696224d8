// The display items of one transcript line, and the other facts read from single lines.
#include "workspace/text/ClusterText.h"
#include "workspace/transcripts/TranscriptJson.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <algorithm>
#include <vector>

namespace pontavo {

using namespace transcriptjson;
using Role = TranscriptItem::Role;

namespace {

// `hookItemsOf` keeps what stands between these two. The line feed belongs to the marker, so it is
// cut off with it.
constexpr std::string_view kMidTurnMarker = "The user sent a new message while you were working:\n";
constexpr std::string_view kMidTurnEnd = "\n\nIMPORTANT:";

// Texts the agent's own machinery puts into user lines (command markers, image placeholders).
bool isMachineUserText(const QString& t) {
    // Expects trimmed text. `keepsText` repeats both prefixes on the raw bytes, and the two must
    // change together, or counted and full reads keep different items.
    return t.startsWith(u'<') || t.startsWith(QLatin1String("[Image: source:"));
}

// Trims white space other than line breaks: tabs and space separators.
QString trimSpaces(const QString& s) {
    // Unlike `trimmed()`, this leaves line feeds at the ends alone.
    auto isSpace = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype begin = 0, end = s.size();
    while (begin < end && isSpace(s[begin])) ++begin;
    while (end > begin && isSpace(s[end - 1])) --end;
    return s.sliced(begin, end - begin);
}

// Whether `text(s).trimmed()` is not empty and, with `machineCheck`, not a machine text: the
// test of the full build, made on the UTF-8 bytes without converting them.
bool keepsText(std::string_view s, bool machineCheck) {
    // Skips leading white space one code point at a time; `i` ends at the first byte that a
    // trimmed text would start with.
    size_t i = 0;
    while (i < s.size()) {
        const auto byte = static_cast<unsigned char>(s[i]);
        if (byte < 0x80) {
            if (!QChar::isSpace(char32_t(byte))) break;
            ++i;
            continue;
        }
        // Valid UTF-8 (the parser checked it): the lead byte gives the length.
        const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        // The shift leaves the payload bits of the lead byte: five, four or three for lengths 2, 3
        // and 4. A no-break space, C2 A0, gives 0x02, then (0x02 << 6) | 0x20 = 0xA0, which is
        // white space and is skipped.
        char32_t code = byte & (0x7F >> length);
        for (size_t k = 1; k < length && i + k < s.size(); ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (!QChar::isSpace(code)) break;
        i += length;
    }
    // Empty or nothing but white space: the full build would drop it too.
    if (i >= s.size()) return false;
    if (!machineCheck) return true;
    const std::string_view rest = s.substr(i);
    return !(rest.starts_with('<') || rest.starts_with("[Image: source:"));
}

// An item of a counted read: its role, and what else the statistics count.
TranscriptItem countedItem(Role role) {
    // The id, text and date stay empty. The statistics recognize an answer by the end of its id,
    // so answers cannot be made this way.
    TranscriptItem item;
    item.role = role;
    return item;
}

TranscriptItem makeItem(QString id, Role role, QString text, const std::optional<QDateTime>& date) {
    TranscriptItem item;
    item.id = std::move(id);
    item.role = role;
    item.text = std::move(text);
    item.date = date;
    return item;
}

// A non-string answer value in its JSON form.
QString valueText(const element& value) {
    // A string is shown without its quotes; a number, list or object keeps its compact JSON form,
    // such as ["a","b"].
    if (auto s = asString(value)) return text(*s);
    return QString::fromStdString(simdjson::minify(value));
}

// The text of a message that waited in the agent's queue: a plain prompt, or the text blocks of
// a content list (its images are not shown here).
QString queuedPromptText(const object& attachment) {
    auto prompt = field(attachment, "prompt");
    if (!prompt) return {};
    if (auto s = asString(*prompt)) return text(*s).trimmed();
    auto blocks = asObjectList(*prompt);
    if (!blocks) return {};
    QStringList texts;
    for (element be : *blocks) {
        // The dereference relies on `asObjectList` giving only lists whose entries are all
        // objects. The other loops over such lists do the same.
        const object block = *asObject(be);
        if (stringField(block, "type") != std::string_view("text")) continue;
        if (auto s = stringField(block, "text")) texts.push_back(text(*s));
    }
    return texts.join(u'\n').trimmed();
}

// Finds messages the user sent during a running turn, in either of two attachment kinds. Their ids
// end in "-mid", by which the reader recognizes them and drops the repeats of a message, comparing
// their texts. That is why the text is built here even for a counted read.
QList<TranscriptItem> hookItemsOf(const LineView& v) {
    if (v.sidechain || !v.uuid) return {};
    auto attachment = objectField(v.line, "attachment");
    if (!attachment) return {};
    const auto kind = stringField(*attachment, "type");
    // Today's agent records a message sent during a turn as a queued command of its own.
    if (kind == std::string_view("queued_command")) {
        QString t = queuedPromptText(*attachment);
        if (t.isEmpty()) return {};
        return {makeItem(text(*v.uuid) + QLatin1String("-0-mid"), Role::user, std::move(t), v.date())};
    }
    if (kind != std::string_view("hook_additional_context")) return {};
    auto content = arrayField(*attachment, "content");
    if (!content) return {};
    // One entry that is not a string rejects the whole list, which lets the loop below dereference
    // `asString` without a test.
    for (element e : *content)
        if (!e.is_string()) return {};
    const auto date = v.date();
    const QString uuid = text(*v.uuid);
    QList<TranscriptItem> items;
    int k = 0;
    for (element e : *content) {
        std::string_view s = *asString(e);
        const auto at = s.find(kMidTurnMarker);
        if (at != std::string_view::npos) {
            s = s.substr(at + kMidTurnMarker.size());
            const auto end = s.find(kMidTurnEnd);
            // Without the end marker, everything behind the start marker counts as the message.
            if (end != std::string_view::npos) s = s.substr(0, end);
            QString t = text(s).trimmed();
            if (!t.isEmpty())
                items.push_back(makeItem(uuid + u'-' + QString::number(k) + QLatin1String("-mid"), Role::user, std::move(t), date));
        }
        // Counts entries, not items, so an entry without a message still uses up its number:
        // messages in entries 0 and 2 get "-0-mid" and "-2-mid".
        ++k;
    }
    return items;
}

// What the items of one user or assistant line share while they are made.
struct LineItems {
    // The list and the date are references, and the uuid is a view: this lives only while the line
    // is being processed.
    QList<TranscriptItem>& items;
    std::string_view uuidBytes;
    const std::optional<QDateTime>& date;
    bool full = true;
    bool user = false;

    // The line's uuid as text, made once and only for an item that shows it.
    const QString& uuid() {
        if (!m_uuid) m_uuid = text(uuidBytes);
        return *m_uuid;
    }

    // A text item unless the trimmed text is empty (or, with `machineCheck`, the machine's own).
    template<typename MakeID>
    void addText(std::string_view s, Role role, bool machineCheck, MakeID id) {
        // A counted read must add an item exactly where a full read does. Lazy items are stored as
        // a line and an index within it, and `LazyItems::build` looks that index up in the fully
        // built list.
        if (!full) {
            if (keepsText(s, machineCheck)) items.push_back(countedItem(role));
            return;
        }
        QString t = text(s).trimmed();
        // `id` is a callable and runs only for a text that is kept, so dropped texts build no id
        // string.
        if (!t.isEmpty() && !(machineCheck && isMachineUserText(t))) items.push_back(makeItem(id(), role, std::move(t), date));
    }

    // Adds exactly one item for each call, in both details: a question, or else a tool row.
    template<typename MakeID>
    void toolUse(const object& block, MakeID id) {
        // Only the question tool gives a question item.
        if (const auto name = stringField(block, "name"); name && baseNameOf(*name) == "AskUserQuestion") {
            // A question call without readable questions gives nothing here and falls through to
            // an ordinary tool row. The question is built whole even for a counted read, as it has
            // the assistant's role and not the tool's.
            if (auto question = TranscriptReader::questionItem(block, id(), date)) {
                items.push_back(std::move(*question));
                return;
            }
        }
        if (!full) {
            TranscriptItem item = countedItem(Role::tool);
            item.fileChange = countedFileChange(block);
            items.push_back(std::move(item));
            return;
        }
        TranscriptItem item = makeItem(id(), Role::tool, TranscriptReader::toolSummary(block), date);
        item.fileChange = TranscriptReader::makeFileChange(block);
        // Links the call to its result: the reader compares this id with those from
        // `createdFileIDsOf` to mark the file change as new.
        if (auto toolID = stringField(block, "id")) item.toolUseID = text(*toolID);
        items.push_back(std::move(item));
    }

    // Images inside a tool result. Other elements of the result give no item.
    template<typename MakeID>
    void images(const object& block, MakeID blockID) {
        auto elements = objectListField(block, "content");
        if (!elements) return;
        int j = 0;
        for (element ee : *elements) {
            if (stringField(*asObject(ee), "type") == std::string_view("image")) {
                if (!full) {
                    items.push_back(countedItem(Role::image));
                } else {
                    // Block 2, element 1 of a line gives "<uuid>-2-img1".
                    // `TranscriptReader::imageData` takes this id apart again to find the bytes in
                    // the file, so its form must match there.
                    const QString imageID = blockID() + QLatin1String("-img") + QString::number(j);
                    items.push_back(makeItem(imageID, Role::image, imageID, date));
                }
            }
            // Counts the elements that are not images as well, because `imageData` uses the number
            // as an index into the whole content list.
            ++j;
        }
    }

    // Adds the items of one content block; `i` is its position in the line's content list and
    // becomes part of the ids. Blocks of other types are passed over but still take a number.
    void block(const object& block, int i) {
        const auto type = stringField(block, "type");
        if (!type) return;
        // Captures `i` and converts the uuid only when called, so a counted read that keeps no id
        // pays for neither.
        auto blockID = [&] { return uuid() + u'-' + QString::number(i); };
        const Role textRole = user ? Role::user : Role::assistant;
        if (*type == "text") {
            if (auto s = stringField(block, "text")) addText(*s, textRole, user, blockID);
        } else if (*type == "thinking") {
            // Thinking is shown only from assistant lines.
            if (user) return;
            if (auto s = stringField(block, "thinking")) addText(*s, Role::thinking, false, blockID);
        } else if (*type == "tool_use") {
            toolUse(block, blockID);
        } else if (*type == "tool_result") {
            images(block, blockID);
        }
    }

    std::optional<QString> m_uuid; // made by `uuid()`
};

void lineItems(const LineView& v, QList<TranscriptItem>& items, ItemDetail detail) {
    // Comes before the meta test, so an attachment flagged as meta still gives its message;
    // `hookItemsOf` tests the sidechain flag itself.
    if (v.type == std::string_view("attachment")) {
        items.append(hookItemsOf(v));
        return;
    }
    if (v.sidechain || v.meta) return;
    const bool user = v.type == std::string_view("user");
    if (!(user || v.type == std::string_view("assistant")) || !v.uuid || !v.message) return;
    const bool full = detail == ItemDetail::full;
    // Needs a name because `LineItems` keeps a reference to it. A counted read uses it to avoid
    // parsing the timestamp.
    const std::optional<QDateTime> none;
    LineItems line{items, *v.uuid, full ? v.date() : none, full, user};
    // Answers come with a tool result of the line's own.
    if (user && objectField(v.line, "toolUseResult")) {
        // An answer replaces all other items of the line. When the result holds no answers, the
        // content is read as usual.
        if (auto answer = TranscriptReader::answerItem(v.line, line.uuid(), line.date)) {
            items.push_back(std::move(*answer));
            return;
        }
    }
    auto content = v.content();
    if (!content) return;
    if (auto s = asString(*content)) {
        // String content gives at most one item, so the bare uuid serves as its id, without a
        // block number.
        line.addText(*s, user ? Role::user : Role::assistant, user, [&] { return line.uuid(); });
        return;
    }
    auto blocks = asObjectList(*content);
    if (!blocks) return;
    int i = 0;
    for (element be : *blocks) line.block(*asObject(be), i++);
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// Whether `text` with every space removed contains `pattern` (which holds no space), without
// building the stripped copy: spaces may fall anywhere, even inside the key.
bool containsIgnoringSpaces(std::string_view text, std::string_view pattern) {
    // Tries each place where the pattern's first character occurs and compares from there,
    // stepping over spaces in the text: `"wasExistingFile" : false` matches. Only the space
    // character is skipped, not tabs or line feeds. The pattern must not be empty, as `front()` is
    // read at once.
    for (size_t at = text.find(pattern.front()); at != std::string_view::npos; at = text.find(pattern.front(), at + 1)) {
        size_t i = at + 1, k = 1;
        while (k < pattern.size() && i < text.size()) {
            if (text[i] == ' ') {
                ++i;
            } else if (text[i] == pattern[k]) {
                ++i;
                ++k;
            } else {
                break;
            }
        }
        if (k == pattern.size()) return true;
    }
    return false;
}

// A tool result that reports a newly created file.
bool reportsCreatedFile(std::string_view text) {
    // The sentence must match exactly, while the JSON field may be spaced in any way.
    return contains(text, "File created successfully") || containsIgnoringSpaces(text, "\"wasExistingFile\":false");
}

} // namespace

namespace transcriptjson {
void appendItems(const LineView& line, QList<TranscriptItem>& out, ItemDetail detail) { lineItems(line, out, detail); }
} // namespace transcriptjson

QList<TranscriptItem> TranscriptReader::parseLine(std::string_view json) {
    const ParserTrim trim;
    auto line = parseObject(json);
    return line ? parseLine(*line) : QList<TranscriptItem>{};
}

// Always builds in full; counted reads go through `appendItems`.
QList<TranscriptItem> TranscriptReader::parseLine(const object& line) {
    QList<TranscriptItem> items;
    lineItems(LineView(line), items, ItemDetail::full);
    return items;
}

// `hookItemsOf` does not look at the line's own type; `lineItems` checks it before calling.
QList<TranscriptItem> TranscriptReader::hookItems(const object& line) { return hookItemsOf(LineView(line)); }

// Shows the user's answers in the order the questions were asked, followed by answers whose key
// matches no listed question, in sorted order.
std::optional<TranscriptItem> TranscriptReader::answerItem(const object& line, const QString& uuid,
                                                           const std::optional<QDateTime>& date) {
    auto result = objectField(line, "toolUseResult");
    if (!result) return std::nullopt;
    auto answers = objectField(*result, "answers");
    // Nothing answered: the caller goes on with the line's content.
    if (!answers || answers->size() == 0) return std::nullopt;

    std::vector<std::string_view> questions;
    if (auto list = objectListField(*result, "questions")) {
        for (element e : *list)
            if (auto q = stringField(*asObject(e), "question")) questions.push_back(*q);
    }
    std::vector<std::string_view> keys;
    // Questions without an answer are left out, so each key kept here can be looked up below
    // without a test.
    for (auto q : questions)
        if (field(*answers, q)) keys.push_back(q);
    std::vector<std::string_view> others;
    for (auto [key, value] : *answers) {
        (void)value;
        // Skips keys already placed through their question, and lists a key that the object
        // repeats only once.
        if (std::find(questions.begin(), questions.end(), key) == questions.end() &&
            std::find(others.begin(), others.end(), key) == others.end())
            others.push_back(key);
    }
    // UTF-8 byte order is code point order.
    std::sort(others.begin(), others.end());
    keys.insert(keys.end(), others.begin(), others.end());

    QString out;
    // A single answer stands alone, such as "Red". Several need their questions: "Color?: Red" and
    // "Size?: L" on lines of their own.
    if (keys.size() == 1) {
        out = valueText(*field(*answers, keys.front()));
    } else {
        QStringList lines;
        for (auto key : keys) lines.push_back(text(key) + QLatin1String(": ") + valueText(*field(*answers, key)));
        out = lines.join(u'\n');
    }
    if (out.isEmpty()) return std::nullopt;
    // The "-answer" ending keeps this row out of the turn count, although it has the user's role.
    return makeItem(uuid + QLatin1String("-answer"), Role::user, std::move(out), date);
}

std::optional<TranscriptItem> TranscriptReader::questionItem(const object& block, const QString& id,
                                                             const std::optional<QDateTime>& date) {
    auto name = stringField(block, "name");
    // Only the base name counts, so a prefixed name such as "mcp__x__AskUserQuestion" passes too.
    if (!name || baseNameOf(*name) != "AskUserQuestion") return std::nullopt;
    auto input = objectField(block, "input");
    if (!input) return std::nullopt;
    auto questions = objectListField(*input, "questions");
    if (!questions || questions->size() == 0) return std::nullopt;
    QStringList texts;
    for (element qe : *questions) {
        const object q = *asObject(qe);
        auto question = stringField(q, "question");
        // An entry without its question text is dropped together with its options.
        if (!question) continue;
        // One question reads as a bold line with a bullet for each option below it; a blank line
        // separates the questions.
        QStringList lines{QLatin1String("**") + text(*question) + QLatin1String("**")};
        if (auto options = objectListField(q, "options")) {
            for (element oe : *options)
                if (auto label = stringField(*asObject(oe), "label")) lines.push_back(QStringLiteral("• ") + text(*label));
        }
        texts.push_back(lines.join(u'\n'));
    }
    if (texts.isEmpty()) return std::nullopt;
    return makeItem(id, Role::assistant, texts.join(QLatin1String("\n\n")), date);
}

QString TranscriptReader::toolSummary(std::string_view blockJson) {
    const ParserTrim trim;
    auto block = parseObject(blockJson);
    // An unreadable block gets the same "?" as a block without a name.
    return block ? toolSummary(*block) : QStringLiteral("?");
}

QString TranscriptReader::toolSummary(const object& block) {
    // The input keys that say most about a call, most telling first.
    static constexpr std::string_view keys[] = {
        "command",         "purpose",          "file_path",           "filePath",          "sourceFilePath",
        "pattern",         "query",            "schemeName",          "displayTitle",      "skill",
        "subject",         "summary",          "description",         "issue_key",         "infoPlistKey",
        "entitlementKey",  "buildSettingName", "targetName",          "productName",       "interactionSessionKey",
        "sessionIdentifier", "interactSessionKey", "path",            "url",               "severity",
        "nodeId"};
    const auto nameView = stringField(block, "name");
    const QString name = nameView ? text(*nameView) : QStringLiteral("?");
    QString value;
    if (auto input = objectField(block, "input")) {
        // The order of `keys` decides, not the order in the input: with both "description" and
        // "command" present, the command is shown.
        for (auto key : keys) {
            auto s = stringField(*input, key);
            if (!s) continue;
            QString candidate = text(*s);
            // A blank value does not end the search, so a later key can still supply the text.
            if (candidate.trimmed().isEmpty()) continue;
            value = std::move(candidate);
            break;
        }
    }
    if (value.isEmpty()) return name;
    value.replace(u'\n', u' ');
    // The limit of 300 applies to the value, not the name. Trimming comes last, since the cut can
    // leave a space at the end.
    return trimSpaces(name + u' ' + firstCharacters(value, 300));
}

QStringList TranscriptReader::createdFileToolIDs(std::string_view json) {
    const ParserTrim trim;
    auto line = parseObject(json);
    return line ? createdFileToolIDs(*line) : QStringList{};
}

QStringList TranscriptReader::createdFileToolIDs(const object& line) { return createdFileIDsOf(LineView(line)); }

// Collects the ids of the tool calls whose results report a new file. Lines of a sidechain are
// included here, although `lineItems` makes no items from them.
QStringList transcriptjson::createdFileIDsOf(const LineView& v) {
    if (v.type != std::string_view("user") || !v.message) return {};
    auto content = v.content();
    auto blocks = content ? asObjectList(*content) : std::nullopt;
    if (!blocks) return {};
    QStringList ids;
    for (element be : *blocks) {
        const object block = *asObject(be);
        if (stringField(block, "type") != std::string_view("tool_result")) continue;
        auto toolID = stringField(block, "tool_use_id");
        if (!toolID) continue;
        auto resultContent = field(block, "content");
        if (!resultContent) continue;
        bool created = false;
        if (auto s = asString(*resultContent)) {
            created = reportsCreatedFile(*s);
        } else if (auto elements = asObjectList(*resultContent)) {
            std::string joined;
            bool firstText = true;
            for (element ee : *elements) {
                if (auto t = stringField(*asObject(ee), "text")) {
                    // The space lets a phrase split over two elements still match: "File created"
                    // and "successfully" join to the full sentence. The JSON test ignores it.
                    if (!firstText) joined.push_back(' ');
                    joined.append(*t);
                    firstText = false;
                }
            }
            created = reportsCreatedFile(joined);
        } else {
            continue;
        }
        if (created) ids.push_back(text(*toolID));
    }
    return ids;
}

std::optional<TranscriptReader::HeadFacts> TranscriptReader::headFacts(std::string_view json) {
    const ParserTrim trim;
    auto line = parseObject(json);
    if (!line) return std::nullopt;
    HeadFacts facts;
    // Taken from a line of any type, before the tests for a title; the early returns below
    // therefore still deliver it.
    if (auto cwd = stringField(*line, "cwd")) facts.cwd = text(*cwd);
    const LineView v(*line);
    if (v.type != std::string_view("user") || v.sidechain || !v.message) return facts;
    auto content = v.content();
    if (!content) return facts;
    std::optional<std::string_view> userText = asString(*content);
    if (!userText) {
        if (auto list = asArray(*content)) {
            for (element e : *list) {
                // This list may hold entries of any kind, so each is tested before use.
                auto o = asObject(e);
                if (!o || stringField(*o, "type") != std::string_view("text")) continue;
                userText = stringField(*o, "text");
                // Only the first text block counts, even when it gives no usable title.
                break;
            }
        }
    }
    if (!userText) return facts;
    const QString t = text(*userText).trimmed();
    // A text that is blank or starts with '<' leaves the title unset.
    if (!t.isEmpty() && !t.startsWith(u'<')) facts.title = firstCharacters(t, 80);
    return facts;
}

} // namespace pontavo
