#include "workspace/transcripts/TranscriptReader.h"

#include "platform/Defaults.h"
#include "platform/Files.h"
#include "workspace/DefaultsKeys.h"
#include "workspace/transcripts/GitCommitPattern.h"
#include "workspace/transcripts/PlainStringScan.h"
#include "workspace/transcripts/TranscriptJson.h"

#include <QFile>
#include <QHashFunctions>
#include <QThread>
#include <QThreadPool>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <exception>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace pontavo {

using namespace transcriptjson;

namespace {

constexpr size_t kChunk = 1 << 20;

// Bytes read from the transcript, with simdjson's padding always available behind them so
// lines are parsed where they lie.
class LineBuffer {
public:
    LineBuffer() = default;
    LineBuffer(const LineBuffer& other) { append(other.m_data.get(), other.m_size); }
    LineBuffer& operator=(const LineBuffer& other) {
        if (this != &other) {
            LineBuffer copy(other);
            std::swap(m_data, copy.m_data);
            std::swap(m_size, copy.m_size);
            std::swap(m_capacity, copy.m_capacity);
        }
        return *this;
    }

    char* data() { return m_data.get(); }
    const char* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    void append(const char* bytes, size_t n) {
        // An empty buffer has no bytes to copy, not even a pointer to them.
        if (n == 0) return;
        reserve(m_size + n);
        std::memcpy(m_data.get() + m_size, bytes, n);
        m_size += n;
    }
    // Room for `n` more bytes at the end, for a read to fill.
    char* grow(size_t n) {
        reserve(m_size + n);
        return m_data.get() + m_size;
    }
    // Room at the end that needs no bigger buffer.
    size_t room() const { return m_capacity > m_size + simdjson::SIMDJSON_PADDING ? m_capacity - m_size - simdjson::SIMDJSON_PADDING : 0; }
    void added(size_t n) { m_size += n; }
    void clear() { m_size = 0; }
    void dropFront(size_t n) {
        std::memmove(m_data.get(), m_data.get() + n, m_size - n);
        m_size -= n;
    }
    // Gives back the room a read took once it is done: a reader kept per session between reads
    // holds its unfinished line, not the bytes it last read.
    void shrink() {
        if (m_size == 0) {
            m_data.reset();
            m_capacity = 0;
        } else if (m_capacity > kKeepCapacity && m_size < m_capacity / 4) {
            *this = LineBuffer(*this);
        }
    }

private:
    void reserve(size_t n) {
        if (n + simdjson::SIMDJSON_PADDING <= m_capacity) return;
        const size_t capacity = std::max(n + simdjson::SIMDJSON_PADDING, m_capacity * 2);
        // Not zeroed: the parser reads into the padding, but what it holds does not matter.
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (m_size) std::memcpy(bigger.get(), m_data.get(), m_size);
        m_data = std::move(bigger);
        m_capacity = capacity;
    }

    static constexpr size_t kKeepCapacity = 64u << 10;
    std::unique_ptr<char[]> m_data;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// Whether a turn of the agent is running after this line; nothing when the line does not say.
std::optional<bool> turnState(const LineView& v) {
    if (v.sidechain || !v.type || !v.message) return std::nullopt;
    if (*v.type == "assistant") {
        auto reason = stringField(*v.message, "stop_reason");
        return !reason || *reason == "tool_use";
    }
    if (*v.type == "user") {
        std::optional<std::string_view> text;
        if (auto content = v.content()) {
            text = asString(*content);
            if (!text) {
                if (auto blocks = asObjectList(*content)) {
                    for (element b : *blocks) {
                        if ((text = stringField(*asObject(b), "text"))) break;
                    }
                }
            }
        }
        return !(text && text->starts_with("[Request interrupted"));
    }
    return std::nullopt;
}

// Base64 payloads (the "data" of an image source) make up most of a transcript's bytes and no
// item reads them. A line long enough to hold one is scanned once for its end and for long
// plain `"data":"..."` strings; a copy of it with those strings emptied parses to the same
// items at a fraction of the cost. The structure is unchanged since an emptied text holds no
// quote, backslash or control byte.
constexpr size_t kLongLine = 16 * 1024;

class LongLineScan {
public:
    // Starts a line at `start` in `buffer`.
    void begin(size_t start) {
        m_pos = m_copied = start;
        m_quote = kNone;
        m_emptied = false;
        m_light.clear();
    }
    // The offset of the line's end in `buffer` from `lineStart`, or npos when more bytes are
    // needed. Every byte is looked at once, however the line arrives; `scanned` counts them.
    size_t scan(const char* buffer, size_t size, size_t lineStart, quint64& scanned) {
        static constexpr char kKey[] = "\"data\":"; // followed by the value's opening quote
        constexpr size_t kKeyLength = sizeof kKey - 1;
        constexpr size_t kMinPayload = 1024;
        const char* const end = buffer + size;
        while (true) {
            const char* p = buffer + m_pos;
            if (m_quote != kNone) {
                // Inside a "data" value: plain up to m_pos.
                const char* close = plainStringEnd(p, end);
                scanned += static_cast<quint64>(close - p);
                m_pos = static_cast<size_t>(close - buffer);
                if (close == end) return std::string_view::npos;
                const char* q = buffer + m_quote;
                m_quote = kNone;
                if (*close == '"' && static_cast<size_t>(close - q - 1) >= kMinPayload) {
                    m_light.append(buffer + m_copied, static_cast<size_t>(q + 1 - buffer) - m_copied);
                    m_copied = static_cast<size_t>(close - buffer);
                    m_emptied = true;
                }
                continue;
            }
            const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
            const char* upTo = q ? q : end;
            if (const void* nl = std::memchr(p, '\n', static_cast<size_t>(upTo - p))) {
                scanned += static_cast<quint64>(static_cast<const char*>(nl) - p);
                return static_cast<size_t>(static_cast<const char*>(nl) - buffer);
            }
            scanned += static_cast<quint64>(upTo - p) + (q ? 1 : 0);
            if (!q) {
                m_pos = size;
                return std::string_view::npos;
            }
            m_pos = static_cast<size_t>(q - buffer) + 1;
            if (static_cast<size_t>(q - buffer) - lineStart >= kKeyLength &&
                std::memcmp(q - kKeyLength, kKey, kKeyLength) == 0)
                m_quote = static_cast<size_t>(q - buffer);
        }
    }
    // The line without its payloads, once its end is known; null when nothing was emptied.
    LineBuffer* light(const char* buffer, size_t lineEnd) {
        if (!m_emptied) return nullptr;
        m_light.append(buffer + m_copied, lineEnd - m_copied);
        return &m_light;
    }
    // Gives back the room of the copy once the line is done.
    void release() {
        m_light.clear();
        m_light.shrink();
    }
    // The buffer dropped `n` bytes at its front.
    void shift(size_t n) {
        m_pos -= n;
        m_copied -= n;
        if (m_quote != kNone) m_quote -= n;
    }

private:
    static constexpr size_t kNone = std::string_view::npos;
    size_t m_pos = 0;
    size_t m_copied = 0;
    size_t m_quote = kNone; // the opening quote of the "data" value being scanned
    bool m_emptied = false;
    LineBuffer m_light;
};

// `sum += sign * value`, held at the 64-bit limits instead of overflowing (usage values come
// from the file and may be anything).
void addSaturating(qint64& sum, qint64 value, int sign = 1) {
    qint64 out = 0;
    const bool overflow = sign > 0 ? __builtin_add_overflow(sum, value, &out) : __builtin_sub_overflow(sum, value, &out);
    if (overflow) out = (sign > 0) == (value > 0) ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    sum = out;
}

std::optional<array> contentBlocks(const LineView& v) {
    auto content = v.content();
    return content ? asObjectList(*content) : std::nullopt;
}

// A whole decimal number with an optional sign and nothing else.
std::optional<qint64> wholeNumber(QStringView s) {
    if (s.isEmpty()) return std::nullopt;
    bool ok = false;
    qsizetype i = 0;
    if (s[0] == u'+' || s[0] == u'-') i = 1;
    if (i >= s.size()) return std::nullopt;
    for (qsizetype k = i; k < s.size(); ++k)
        if (s[k] < u'0' || s[k] > u'9') return std::nullopt;
    const qint64 v = s.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return v;
}

// Standard base64 with padding; any other character, line breaks included, makes it invalid.
std::optional<QByteArray> decodeBase64(std::string_view s) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') {
            if (i + 2 < s.size()) return std::nullopt;
            ++pad;
        } else if (!alpha || pad > 0) {
            return std::nullopt;
        }
    }
    return QByteArray::fromBase64(QByteArray::fromRawData(s.data(), static_cast<qsizetype>(s.size())));
}

std::optional<element> elementAt(const array& list, qint64 index) {
    if (index < 0 || static_cast<size_t>(index) >= list.size()) return std::nullopt;
    element e;
    if (list.at(static_cast<size_t>(index)).get(e) != simdjson::SUCCESS) return std::nullopt;
    return e;
}

// A line (`light`: the same line with its payloads emptied, when it has a copy like that).
std::optional<object> parseLineOf(simdjson::dom::parser& parser, std::string_view whole, const LineBuffer* light) {
    std::optional<object> line;
    if (light && (line = parseObject(parser, std::string_view(light->data(), light->size()), true))) {
        // Answers are shown whole, payloads and all: such a line is read as it is.
        auto result = objectField(*line, "toolUseResult");
        if (result && field(*result, "answers")) line.reset();
    }
    if (!line) line = parseObject(parser, whole, true);
    return line;
}

// Threads of large reads; a reader waiting for its pieces holds none of them.
QThreadPool& readerThreads() {
    static QThreadPool pool;
    return pool;
}

} // namespace

// What a run of lines does to the reader's state, found without that state: each thread of a
// large read keeps one for its range of the file, and the runs are merged into the reader in
// file order.
struct TranscriptReader::Partial {
    // Bytes kept in `eventBytes`: most events end with their turn and are never converted.
    struct Bytes {
        size_t at = 0, size = 0;
    };
    struct ToolEvent {
        enum class Kind { prompt, call, result };
        Kind kind;
        Bytes id;
        Bytes text;                          // the prompt's text, the called tool's base name
        std::optional<Bytes> timestamp;      // of the call's line
    };
    struct UsageFact {
        quint64 key;
        Usage usage;
    };

    // `started`: the reader has its start date; the run does not look for one.
    Partial(bool lazy, bool started) : lazy(lazy), started(started) {}
    // One parsed line at `offset`, `length` bytes long.
    void take(const object& line, quint64 offset, quint64 length);

    bool lazy = false;
    bool started = false;
    QList<TranscriptItem> items;      // full reads
    std::vector<LazyItems::Ref> refs; // lazy reads
    // The run's first mid-turn message stays until the merge compares it with the reader's last.
    qsizetype firstMid = -1; // in `items` or `refs`
    QString firstMidText;
    std::optional<QString> lastMid;
    QSet<QString> createdIDs;
    std::optional<bool> turn;
    bool turnEnded = false;            // open prompts and calls are emptied before `toolEvents`
    std::vector<ToolEvent> toolEvents; // since the run's last end of a turn
    std::string eventBytes;
    std::optional<bool> openChanges;
    std::optional<QString> branch;
    std::optional<QDateTime> startedAt;
    std::vector<UsageFact> usages; // in line order, as the saturating sums need them
    // `smallUsage`: every value is too small to bring a sum near its limit, so the sums may
    // take each message's last usage instead of every fact in order.
    bool smallUsage = true;
    // Each message's last usage, by key: made by `sortUsage` on the run's own thread.
    std::vector<std::pair<quint64, Usage>> lastUsage;
    void sortUsage();
    std::optional<qint64> contextTokens;
    std::optional<QString> model;
    // What the statistics count of the items kept.
    qint64 turns = 0, toolCalls = 0, linesAdded = 0, linesRemoved = 0;
    QSet<quint64> changedFiles; // path keys

    Bytes keep(std::string_view bytes) {
        const Bytes kept{eventBytes.size(), bytes.size()};
        eventBytes.append(bytes);
        return kept;
    }
    QString text(Bytes bytes) const { return transcriptjson::text(std::string_view(eventBytes).substr(bytes.at, bytes.size)); }

private:
    void keepItems(const LineView& v, quint64 offset, quint64 length);
    void count(const TranscriptItem& item);
    void trackTools(const LineView& v);
    void trackUsage(const LineView& v);

    QList<TranscriptItem> m_lineItems;
    // The bytes behind `branch` and `model`: a line that repeats them converts nothing.
    std::string m_branchBytes, m_modelBytes;
};

namespace {

constexpr size_t kKeySeed = 0x9E3779B97F4A7C15ull;

// The usage table's key of a message id.
quint64 usageKey(std::string_view id) { return qHashBits(id.data(), id.size(), kKeySeed); }

// The changed files' key of a path.
quint64 pathKey(const QString& path) { return qHashBits(path.utf16(), size_t(path.size()) * sizeof(char16_t), kKeySeed); }

// Sums of fewer than 2^21 values below this, from a sum below 2^62, never reach the 64-bit
// limits, so they need no saturation and their order does not matter.
constexpr qint64 kSmallUsage = qint64(1) << 40;

bool isSmall(const TranscriptReader::Usage& u) {
    const auto small = [](qint64 v) { return v > -kSmallUsage && v < kSmallUsage; };
    return small(u.input) && small(u.output) && small(u.cacheRead) && small(u.cacheWrite) && small(u.thinking);
}

// Of entries sorted by key, the last of each key, in order.
template<typename Entries>
void keepLastOfEachKey(Entries& sorted) {
    size_t kept = 0;
    for (size_t i = 0; i < sorted.size(); ++i)
        if (i + 1 == sorted.size() || sorted[i + 1].first != sorted[i].first) sorted[kept++] = sorted[i];
    sorted.resize(kept);
}

// Whether `exemptTools` holds the base name, compared as UTF-8.
bool isExemptTool(std::string_view base) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const QString& name : TranscriptReader::exemptTools()) out.push_back(name.toStdString());
        return out;
    }();
    return std::find(names.begin(), names.end(), base) != names.end();
}

// `target` = the text of `bytes`, converted only when they differ from the last ones.
void takeText(std::optional<QString>& target, std::string& last, std::string_view bytes) {
    if (target && last == bytes) return;
    last.assign(bytes);
    target = text(bytes);
}

} // namespace

void TranscriptReader::Partial::take(const object& line, quint64 offset, quint64 length) {
    const LineView v(line);
    keepItems(v, offset, length);
    for (QString& id : createdFileIDsOf(v)) createdIDs.insert(std::move(id));
    if (const auto state = turnState(v)) {
        turn = state;
        if (!*state) {
            turnEnded = true;
            toolEvents.clear();
            eventBytes.clear();
        }
    }
    trackTools(v);
    trackUsage(v);
}

void TranscriptReader::Partial::keepItems(const LineView& v, quint64 offset, quint64 length) {
    // A full read's items go straight to the run's list; a lazy read's are only looked at.
    QList<TranscriptItem>& target = lazy ? m_lineItems : items;
    const qsizetype first = target.size();
    appendItems(v, target, lazy ? ItemDetail::counted : ItemDetail::full);
    const bool attachment = v.type == std::string_view("attachment");
    for (qsizetype k = first, index = 0; k < target.size(); ++index) {
        const TranscriptItem& item = target[k];
        if (attachment && item.id.endsWith(QLatin1String("-mid"))) {
            // The agent repeats a mid-turn message in every hook until the turn moves on.
            if (lastMid && *lastMid == item.text) {
                if (lazy)
                    ++k;
                else
                    target.removeAt(k);
                continue;
            }
            if (!lastMid) {
                firstMid = lazy ? qsizetype(refs.size()) : k;
                firstMidText = item.text;
            }
            lastMid = item.text;
        }
        count(item);
        if (lazy) refs.push_back({offset, length, index});
        ++k;
    }
    m_lineItems.clear();
}

void TranscriptReader::Partial::count(const TranscriptItem& item) {
    if (item.role == TranscriptItem::Role::user && !item.id.endsWith(QLatin1String("-answer"))) ++turns;
    if (item.role != TranscriptItem::Role::tool) return;
    ++toolCalls;
    if (!item.fileChange) return;
    changedFiles.insert(pathKey(item.fileChange->path));
    linesAdded += item.fileChange->added;
    linesRemoved += item.fileChange->removed;
}

void TranscriptReader::Partial::trackTools(const LineView& v) {
    using Kind = ToolEvent::Kind;
    const auto blocks = v.sidechain ? std::nullopt : contentBlocks(v);
    if (!blocks) return;
    const bool assistant = v.type == std::string_view("assistant");
    for (element be : *blocks) {
        const object block = *asObject(be);
        const auto type = stringField(block, "type");
        if (type == std::string_view("tool_result")) {
            if (const auto id = stringField(block, "tool_use_id")) toolEvents.push_back({Kind::result, keep(*id), {}, {}});
            continue;
        }
        if (type != std::string_view("tool_use")) continue;
        if (assistant) {
            // Open changes: an edit after the last git commit or push.
            if (makesFileChange(block)) {
                openChanges = true;
            } else if (const auto name = stringField(block, "name"); name && baseNameOf(*name) == "Bash") {
                auto input = objectField(block, "input");
                auto command = input ? stringField(*input, "command") : std::nullopt;
                // No match without the word itself.
                if (command && command->find("git") != std::string_view::npos && commitsOrPushes(transcriptjson::text(*command)))
                    openChanges = false;
            }
        }
        const auto id = stringField(block, "id");
        const auto name = stringField(block, "name");
        if (!id || !name) continue;
        const std::string_view base = baseNameOf(*name);
        if (base == "AskUserQuestion") {
            std::string_view question = "Der Agent hat eine Frage.";
            if (auto input = objectField(block, "input")) {
                if (auto questions = arrayField(*input, "questions"); questions && questions->size() > 0) {
                    if (auto first = asObject(*elementAt(*questions, 0)))
                        if (auto q = stringField(*first, "question")) question = *q;
                }
            }
            toolEvents.push_back({Kind::prompt, keep(*id), keep(question), {}});
        } else if (base == "ExitPlanMode") {
            toolEvents.push_back({Kind::prompt, keep(*id), keep("Ein Plan wartet auf deine Freigabe."), {}});
        } else if (!isExemptTool(base)) {
            std::optional<Bytes> timestamp;
            if (v.timestamp) timestamp = keep(*v.timestamp);
            toolEvents.push_back({Kind::call, keep(*id), keep(base), timestamp});
        }
    }
}

void TranscriptReader::Partial::trackUsage(const LineView& v) {
    if (v.gitBranch && !v.gitBranch->empty()) takeText(branch, m_branchBytes, *v.gitBranch);
    if (!started && !startedAt && v.timestamp) startedAt = v.date();
    if (v.type != std::string_view("assistant") || !v.message) return;
    const auto messageID = stringField(*v.message, "id");
    const auto usage = objectField(*v.message, "usage");
    if (!messageID || !usage) return;
    Usage u;
    u.input = integerField(*usage, "input_tokens");
    u.output = integerField(*usage, "output_tokens");
    u.cacheRead = integerField(*usage, "cache_read_input_tokens");
    u.cacheWrite = integerField(*usage, "cache_creation_input_tokens");
    if (auto details = objectField(*usage, "output_tokens_details")) u.thinking = integerField(*details, "thinking_tokens");
    const quint64 key = usageKey(*messageID);
    usages.push_back({key, u});
    smallUsage = smallUsage && isSmall(u);
    if (v.sidechain) return;
    qint64 context = u.input;
    addSaturating(context, u.cacheRead);
    addSaturating(context, u.cacheWrite);
    contextTokens = context;
    if (auto m = stringField(*v.message, "model"); m && !m->starts_with("<")) takeText(model, m_modelBytes, *m);
}

void TranscriptReader::Partial::sortUsage() {
    lastUsage.clear();
    lastUsage.reserve(usages.size());
    for (const UsageFact& fact : usages) lastUsage.emplace_back(fact.key, fact.usage);
    // Stable: of one message's usages the last stays last, and is the one kept.
    std::stable_sort(lastUsage.begin(), lastUsage.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    keepLastOfEachKey(lastUsage);
}

// What one read gives before it is handed out.
struct TranscriptReader::Outcome {
    QList<TranscriptItem> items;
    std::vector<LazyItems::Ref> refs;
    QSet<QString> createdIDs;
    std::shared_ptr<const FileDescriptor> file;
    bool readAny = false;
};

TranscriptReader::TranscriptReader(QString url) : m_url(std::move(url)) {}

const QSet<QString>& TranscriptReader::exemptTools() {
    static const QSet<QString> tools{
        QStringLiteral("Task"),          QStringLiteral("Agent"),          QStringLiteral("BuildProject"),
        QStringLiteral("RunAllTests"),   QStringLiteral("RunSomeTests"),   QStringLiteral("RunProject"),
        QStringLiteral("WebFetch"),      QStringLiteral("WebSearch"),      QStringLiteral("DocumentationSearch"),
        QStringLiteral("RenderPreview"), QStringLiteral("XcodeRefreshCodeIssuesInFile")};
    return tools;
}

double TranscriptReader::permissionGuessDelay() {
    return static_cast<double>(Defaults::shared().convertibleToInteger(kPermissionGuessDelayKey).value_or(15));
}

// The unfinished last line and how far it has been scanned, kept between reads so that a line
// appended in pieces is copied and scanned once, not again with every piece.
struct TranscriptReader::Tail {
    LineBuffer buffer;
    size_t scanFrom = 0;   // bytes of `buffer` known to hold no line feed
    bool longLine = false; // the line is scanned by `longScan`
    LongLineScan longScan;
    bool startChecked = false; // a byte-order mark at the file's start is dropped
    quint64 scanned = 0;

    // The end of the line from `lineStart` in `buffer`, or npos when it is not complete yet;
    // `light` then points to the line without its payloads when the long-line scan made one.
    size_t lineEnd(size_t lineStart, const LineBuffer*& light);
    // The lines before `lineStart` are done: only the bytes from there on stay.
    void dropLines(size_t lineStart);
};

size_t TranscriptReader::Tail::lineEnd(size_t lineStart, const LineBuffer*& light) {
    light = nullptr;
    if (!longLine) {
        const size_t window = std::min(buffer.size(), lineStart + kLongLine);
        const char* from = buffer.data() + scanFrom;
        const char* nl = scanFrom < window ? static_cast<const char*>(std::memchr(from, '\n', window - scanFrom)) : nullptr;
        if (nl) {
            scanned += static_cast<quint64>(nl + 1 - from);
            return static_cast<size_t>(nl - buffer.data());
        }
        scanned += window - std::min(window, scanFrom);
        if (window != lineStart + kLongLine) {
            scanFrom = buffer.size();
            return std::string_view::npos;
        }
        longLine = true;
        longScan.begin(lineStart);
    }
    const size_t end = longScan.scan(buffer.data(), buffer.size(), lineStart, scanned);
    if (end == std::string_view::npos) return end;
    longLine = false;
    light = longScan.light(buffer.data(), end);
    return end;
}

void TranscriptReader::Tail::dropLines(size_t lineStart) {
    if (lineStart > 0) {
        buffer.dropFront(lineStart);
        if (longLine) longScan.shift(lineStart);
    }
    scanFrom = std::min(scanFrom - std::min(scanFrom, lineStart), buffer.size());
}

TranscriptReader::TailHolder::TailHolder() : m_tail(std::make_unique<Tail>()) {}
TranscriptReader::TailHolder::TailHolder(const TailHolder& other)
    : m_tail(other.m_tail ? std::make_unique<Tail>(*other.m_tail) : std::make_unique<Tail>()) {}
TranscriptReader::TailHolder& TranscriptReader::TailHolder::operator=(const TailHolder& other) {
    if (this != &other) *this = TailHolder(other);
    return *this;
}
TranscriptReader::TailHolder::TailHolder(TailHolder&& other) noexcept = default;
TranscriptReader::TailHolder& TranscriptReader::TailHolder::operator=(TailHolder&& other) noexcept = default;
TranscriptReader::TailHolder::~TailHolder() = default;

QByteArray TranscriptReader::remainder() const {
    return QByteArray(m_tail->buffer.data(), static_cast<qsizetype>(m_tail->buffer.size()));
}

quint64 TranscriptReader::scannedBytes() const { return m_tail->scanned; }

// One read from `position` to the file's end in the reader's own buffer: a line appended in
// pieces is copied and scanned once, and the unfinished last line waits in the tail.
struct TranscriptReader::SerialRead {
    Tail& tail;
    int fd;
    quint64& position;
    Partial& partial;
    bool& readAny;
    simdjson::dom::parser& parser = threadParser();

    // Reads sized to what fstat said was appended, so a small append costs a small read; past
    // that, a small read probes for the end (big reads again if the file keeps growing).
    void run(quint64 expected) {
        while (true) {
            const bool probe = expected == 0;
            const size_t want = probe ? 4096 : static_cast<size_t>(std::min<quint64>(expected, kChunk));
            const size_t n = readMore(want);
            if (n == 0) break;
            if (probe)
                expected = n == want ? kChunk : 0;
            else
                expected -= std::min<quint64>(expected, n);
            takeLines();
        }
    }

    // Reads up to `want` bytes behind the buffer's end: how many it read, 0 at the file's end.
    size_t readMore(size_t want) {
        LineBuffer& buffer = tail.buffer;
        while (true) {
            char* target = buffer.grow(want);
            const ssize_t n = ::pread(fd, target, want, static_cast<off_t>(position));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            readAny = true;
            position += static_cast<quint64>(n);
            buffer.added(static_cast<size_t>(n));
            checkStart();
            return static_cast<size_t>(n);
        }
    }

    // A byte-order mark at the file's start is dropped, once enough of the file is read.
    void checkStart() {
        LineBuffer& buffer = tail.buffer;
        if (tail.startChecked || buffer.size() < 3) return;
        tail.startChecked = true;
        // The buffer still holds the file from its first byte.
        if (position == buffer.size() && std::memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0) {
            buffer.dropFront(3);
            tail.scanFrom = 0;
        }
    }

    // Complete lines are parsed where they lie; only the incomplete tail stays.
    void takeLines() {
        LineBuffer& buffer = tail.buffer;
        size_t lineStart = 0;
        while (true) {
            const LineBuffer* light = nullptr;
            const size_t end = tail.lineEnd(lineStart, light);
            if (end == std::string_view::npos) break;
            const size_t length = end - lineStart;
            if (length > 0) {
                if (auto line = parseLineOf(parser, std::string_view(buffer.data() + lineStart, length), light))
                    partial.take(*line, position - buffer.size() + lineStart, length);
            }
            lineStart = end + 1;
            tail.scanFrom = lineStart;
        }
        tail.dropLines(lineStart);
    }
};

QList<TranscriptItem> TranscriptReader::readNew(const Clock& clock) {
    Outcome out = read(false, clock);
    if (!out.createdIDs.isEmpty()) {
        for (auto& item : out.items)
            if (item.fileChange && item.toolUseID && out.createdIDs.contains(*item.toolUseID)) item.fileChange->isNew = true;
    }
    return std::move(out.items);
}

TranscriptReader::LazyItems TranscriptReader::readNewLazily(const Clock& clock) {
    Outcome out = read(true, clock);
    LazyItems items;
    items.m_file = std::move(out.file);
    items.m_refs = std::move(out.refs);
    items.m_createdIDs = std::move(out.createdIDs);
    return items;
}

TranscriptReader::Outcome TranscriptReader::read(bool lazy, const Clock& clock) {
    // Only a regular file: a FIFO would stall the read, a device never end it.
    struct stat st {};
    FileDescriptor fd = openRegularFile(m_url, st);
    if (!fd.isOpen()) return {};
    const quint64 size = static_cast<quint64>(st.st_size);
    // Nothing appended (the usual case of a publish pass): no buffer, no parse.
    if (size <= m_offset) return {};

    const ContextFileScope contextFiles;
    const ParserTrim trim;
    Tail& tail = *m_tail;
    Outcome out;
    quint64 position = m_offset;
    // A large read from a line's start: the threads take it in ranges; the serial read takes
    // what they leave (an unfinished last line, what was appended meanwhile).
    const int threads = m_parallelism.threads > 0 ? m_parallelism.threads : std::min(QThread::idealThreadCount(), 8);
    if (threads > 1 && size - m_offset >= m_parallelism.from && tail.buffer.size() == 0 && !tail.longLine)
        position = readPieces(fd.get(), position, size, threads, lazy, out, clock);

    Partial rest(lazy, m_stats.startedAt.has_value());
    SerialRead{tail, fd.get(), position, rest, out.readAny}.run(size - std::min(size, position));
    if (!out.readAny) return {};
    merge(rest, out, clock);
    Partial* const runs[] = {&rest};
    mergeUsage(runs);

    m_offset = position;
    // A reader kept between reads holds its table as sorted layers, no hash table.
    m_usageByMessage.freeze();
    if (!tail.longLine) {
        tail.buffer.shrink();
        tail.longScan.release();
    }
    // The lazy items' lines are read again from the file as it was opened.
    if (lazy) out.file = std::make_shared<const FileDescriptor>(std::move(fd));
    return out;
}

namespace {

// Reads up to `n` bytes at `at`; how many it read, or -1 on an error.
ssize_t readAt(int fd, char* into, size_t n, quint64 at) {
    while (true) {
        const ssize_t got = ::pread(fd, into, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

} // namespace

// One range of a large read: the lines that start in it, read with a buffer of its own.
struct TranscriptReader::Piece {
    Piece(bool lazy, bool started) : partial(lazy, started) {}
    Partial partial;
    quint64 scanned = 0;
    quint64 end = 0; // behind its last complete line; 0 when it has none
    bool readAny = false;
    bool failed = false; // a read failed or found the file shorter: the later ranges do not count
    std::exception_ptr error;

    // `lines`: a fresh tail, whose buffer may hold room from an earlier range.
    void read(Tail& lines, int fd, quint64 from, quint64 to, quint64 limit, bool first, size_t window);

private:
    // The start of the range's first line at `buffer` offset `searchFrom` or behind, or npos
    // when none was found yet; `nothing`: the range holds no line start.
    static size_t firstLineStart(const LineBuffer& buffer, size_t searchFrom, quint64 base, quint64 to, bool& nothing);
};

size_t TranscriptReader::Piece::firstLineStart(const LineBuffer& buffer, size_t searchFrom, quint64 base, quint64 to, bool& nothing) {
    // A line feed at file offsets [from - 1, to - 1) starts a line of the range.
    const size_t searchEnd = static_cast<size_t>(std::min<quint64>(buffer.size(), to - 1 - base));
    const void* nl = searchFrom < searchEnd ? std::memchr(buffer.data() + searchFrom, '\n', searchEnd - searchFrom) : nullptr;
    if (nl) return static_cast<size_t>(static_cast<const char*>(nl) - buffer.data()) + 1;
    nothing = searchEnd < buffer.size() || base + buffer.size() >= to - 1;
    return std::string_view::npos;
}

void TranscriptReader::Piece::read(Tail& lines, int fd, quint64 from, quint64 to, quint64 limit, bool first, size_t window) {
    simdjson::dom::parser& parser = threadParser();
    LineBuffer& buffer = lines.buffer;
    // A range after the first starts behind the first line feed from the byte before it on.
    quint64 base = first ? from : from - 1; // the file offset of the buffer's first byte
    quint64 next = base;                    // of the next read
    bool started = first;
    size_t lineStart = 0;
    if (first) end = from;
    while (!started || base + lineStart < to) {
        // The room an unfinished line leaves is filled before the buffer grows.
        const size_t room = buffer.room();
        const size_t want = static_cast<size_t>(std::min<quint64>(room >= window / 2 ? room : window, limit - next));
        if (want == 0) break; // the last line is not complete yet
        const ssize_t n = readAt(fd, buffer.grow(want), want, next);
        if (n <= 0) {
            failed = true;
            break;
        }
        readAny = true;
        buffer.added(static_cast<size_t>(n));
        next += static_cast<quint64>(n);
        if (!started) {
            bool nothing = false;
            lineStart = firstLineStart(buffer, lines.scanFrom, base, to, nothing);
            if (nothing) break;
            if (lineStart == std::string_view::npos) {
                buffer.clear();
                base = next;
                lines.scanFrom = lineStart = 0;
                continue;
            }
            started = true;
            lines.scanFrom = lineStart;
        }
        while (base + lineStart < to) {
            const LineBuffer* light = nullptr;
            const size_t lineEnd = lines.lineEnd(lineStart, light);
            if (lineEnd == std::string_view::npos) break;
            const size_t length = lineEnd - lineStart;
            if (length > 0)
                if (auto line = parseLineOf(parser, std::string_view(buffer.data() + lineStart, length), light))
                    partial.take(*line, base + lineStart, length);
            lineStart = lines.scanFrom = lineEnd + 1;
            end = base + lineStart;
            // An unfinished last line is scanned again by the serial read.
            scanned = lines.scanned;
        }
        // Only the unfinished line stays.
        lines.dropLines(lineStart);
        base += lineStart;
        lineStart = 0;
    }
}

// The ranges of one large read. Shared with the pool's tasks: one that starts late, once every
// range is taken, only finds nothing left to do.
struct TranscriptReader::Pieces {
    int fd = -1;
    quint64 limit = 0;
    size_t window = 0;
    std::vector<quint64> bounds;
    std::vector<Piece> pieces;
    std::atomic<size_t> next{0};
    std::optional<std::latch> finished;

    // Several ranges per thread, of about equal size: a thread the machine holds up delays only
    // a small one, which this thread or another one takes on.
    Pieces(int file, quint64 from, quint64 to, int threads, size_t bytesAtATime, bool lazy, bool started)
        : fd(file), limit(to), window(bytesAtATime) {
        const quint64 count = std::max<quint64>(1, std::min<quint64>(quint64(threads) * 8, (to - from) / 4096 + 1));
        for (quint64 i = 0; i <= count; ++i) bounds.push_back(from + (to - from) * i / count);
        for (quint64 i = 0; i < count; ++i) pieces.emplace_back(lazy, started);
        finished.emplace(static_cast<std::ptrdiff_t>(count));
    }

    // Reads ranges until none is left, with one buffer for all of them.
    void take() {
        const ContextFileScope contextFiles;
        const ParserTrim trim;
        Tail lines;
        for (size_t k; (k = next.fetch_add(1)) < pieces.size();) {
            Piece& piece = pieces[k];
            try {
                lines.buffer.clear();
                lines.scanFrom = 0;
                lines.longLine = false;
                lines.scanned = 0;
                piece.read(lines, fd, bounds[k], bounds[k + 1], limit, k == 0, window);
                piece.partial.sortUsage();
            } catch (...) {
                piece.error = std::current_exception();
            }
            finished->count_down();
        }
    }
};

quint64 TranscriptReader::readPieces(int fd, quint64 from, quint64 limit, int threads, bool lazy, Outcome& out, const Clock& clock) {
    Tail& tail = *m_tail;
    if (from == 0 && !tail.startChecked) {
        char head[3];
        if (readAt(fd, head, 3, 0) == 3) {
            tail.startChecked = true;
            if (std::memcmp(head, "\xEF\xBB\xBF", 3) == 0) from = 3;
        }
    }
    const auto work =
        std::make_shared<Pieces>(fd, from, limit, threads, std::max<size_t>(m_parallelism.window, 1), lazy, m_stats.startedAt.has_value());
    for (int i = 1; i < threads; ++i) readerThreads().start([work] { work->take(); });
    work->take();
    work->finished->wait();
    return mergePieces(work->pieces, from, out, clock);
}

quint64 TranscriptReader::mergePieces(std::vector<Piece>& pieces, quint64 from, Outcome& out, const Clock& clock) {
    // The items move once, into room for all of them.
    qsizetype items = out.items.size();
    size_t refs = out.refs.size();
    for (const Piece& piece : pieces) {
        items += piece.partial.items.size();
        refs += piece.partial.refs.size();
    }
    out.items.reserve(items);
    out.refs.reserve(refs);
    quint64 position = from;
    std::vector<Partial*> merged;
    for (Piece& piece : pieces) {
        if (piece.error) std::rethrow_exception(piece.error);
        merge(piece.partial, out, clock);
        merged.push_back(&piece.partial);
        m_tail->scanned += piece.scanned;
        out.readAny = out.readAny || piece.readAny;
        position = std::max(position, piece.end);
        if (piece.failed) break;
    }
    mergeUsage(merged);
    return position;
}

void TranscriptReader::merge(Partial& p, Outcome& out, const Clock& clock) {
    // The run's first mid-turn message repeats the reader's last one.
    if (p.firstMid >= 0 && m_lastMidTurnText == p.firstMidText) {
        if (p.lazy)
            p.refs.erase(p.refs.begin() + p.firstMid);
        else
            p.items.removeAt(p.firstMid);
        --p.turns;
    }
    if (p.lastMid) m_lastMidTurnText = std::move(p.lastMid);
    out.createdIDs.unite(p.createdIDs);
    mergeTurn(p, clock);
    mergeStats(p);
    if (p.lazy) {
        out.refs.insert(out.refs.end(), p.refs.begin(), p.refs.end());
    } else if (out.items.isEmpty() && out.items.capacity() < p.items.size()) {
        out.items = std::move(p.items);
    } else {
        std::move(p.items.begin(), p.items.end(), std::back_inserter(out.items));
    }
}

void TranscriptReader::mergeTurn(const Partial& p, const Clock& clock) {
    using Kind = Partial::ToolEvent::Kind;
    if (p.turn) m_turnInProgress = *p.turn;
    if (p.turnEnded) {
        m_openPrompts.clear();
        m_openTools.clear();
    }
    for (const Partial::ToolEvent& e : p.toolEvents) {
        const QString id = p.text(e.id);
        switch (e.kind) {
        case Kind::prompt: m_openPrompts.insert(id, p.text(e.text)); break;
        case Kind::call: {
            const auto date = e.timestamp ? parseTimestamp(std::string_view(p.eventBytes).substr(e.timestamp->at, e.timestamp->size)) : std::nullopt;
            m_openTools.insert(id, OpenTool{p.text(e.text), date ? *date : clock.now()});
            break;
        }
        case Kind::result:
            m_openPrompts.remove(id);
            m_openTools.remove(id);
            break;
        }
    }
    if (p.openChanges) m_hasOpenChanges = *p.openChanges;
}

void TranscriptReader::mergeStats(const Partial& p) {
    if (p.branch && m_stats.branch != *p.branch) m_stats.branch = *p.branch;
    if (!m_stats.startedAt) m_stats.startedAt = p.startedAt;
    if (p.contextTokens) m_stats.contextTokens = *p.contextTokens;
    if (p.model && m_stats.model != *p.model) m_stats.model = *p.model;
    m_stats.turns += p.turns;
    m_stats.toolCalls += p.toolCalls;
    m_stats.linesAdded += p.linesAdded;
    m_stats.linesRemoved += p.linesRemoved;
    if (!p.changedFiles.isEmpty()) {
        std::vector<quint64> fresh(p.changedFiles.cbegin(), p.changedFiles.cend());
        std::sort(fresh.begin(), fresh.end());
        std::vector<quint64> all;
        all.reserve(m_changedFiles.size() + fresh.size());
        std::set_union(m_changedFiles.begin(), m_changedFiles.end(), fresh.begin(), fresh.end(), std::back_inserter(all));
        m_changedFiles = std::move(all);
    }
    m_stats.filesChanged = qint64(m_changedFiles.size());
}

// Each message's last usage over the runs, by key: the runs' sorted lists merged pairwise, a
// later run's entry kept over an earlier run's.
std::vector<std::pair<quint64, TranscriptReader::Usage>> TranscriptReader::lastUsageOf(std::span<Partial* const> runs) {
    std::vector<std::pair<quint64, Usage>> all;
    std::vector<size_t> bounds{0};
    for (Partial* p : runs) {
        if (p->lastUsage.empty() && !p->usages.empty()) p->sortUsage();
        all.insert(all.end(), p->lastUsage.begin(), p->lastUsage.end());
        bounds.push_back(all.size());
    }
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Stable merges: among equal keys an earlier run's entry stays first.
    const size_t count = bounds.size() - 1;
    for (size_t width = 1; width < count; width *= 2) {
        for (size_t i = 0; i + width < count; i += 2 * width) {
            const auto first = all.begin() + std::ptrdiff_t(bounds[i]);
            const auto middle = all.begin() + std::ptrdiff_t(bounds[i + width]);
            const auto last = all.begin() + std::ptrdiff_t(bounds[std::min(i + 2 * width, count)]);
            std::inplace_merge(first, middle, last, byKey);
        }
    }
    keepLastOfEachKey(all);
    return all;
}

void TranscriptReader::mergeUsage(std::span<Partial* const> runs) {
    size_t facts = 0;
    bool small = true;
    for (const Partial* p : runs) {
        facts += p->usages.size();
        small = small && p->smallUsage;
    }
    if (facts == 0) return;
    // Small values from sums far from the limits: each message's last usage replaces its old
    // one, and the table takes them all at once.
    const auto far = [](qint64 sum) { return sum > -(qint64(1) << 62) && sum < (qint64(1) << 62); };
    bool fast = small && facts < (size_t(1) << 20) && far(m_stats.inputTokens) && far(m_stats.outputTokens) &&
                far(m_stats.cacheReadTokens) && far(m_stats.cacheWriteTokens) && far(m_stats.thinkingTokens);
    std::vector<std::pair<quint64, Usage>> last;
    if (fast) last = lastUsageOf(runs);
    Usage delta;
    qsizetype added = 0;
    for (auto it = last.cbegin(); fast && it != last.cend(); ++it) {
        Usage old;
        if (const Usage* found = m_usageByMessage.find(it->first)) {
            old = *found;
            fast = isSmall(old);
        } else {
            ++added;
        }
        const Usage& u = it->second;
        delta.input += u.input - old.input;
        delta.output += u.output - old.output;
        delta.cacheRead += u.cacheRead - old.cacheRead;
        delta.cacheWrite += u.cacheWrite - old.cacheWrite;
        delta.thinking += u.thinking - old.thinking;
    }
    if (!fast) {
        for (const Partial* p : runs)
            for (const Partial::UsageFact& fact : p->usages) addUsage(fact.key, fact.usage);
        return;
    }
    m_stats.inputTokens += delta.input;
    m_stats.outputTokens += delta.output;
    m_stats.cacheReadTokens += delta.cacheRead;
    m_stats.cacheWriteTokens += delta.cacheWrite;
    m_stats.thinkingTokens += delta.thinking;
    m_usageByMessage.insertSorted(std::move(last), added);
}

void TranscriptReader::addUsage(quint64 messageKey, const Usage& usage) {
    // Only the latest usage of a message counts: take out what it counted before. The sums
    // live in the statistics, so a line costs O(1), not O(messages).
    if (const Usage* old = m_usageByMessage.find(messageKey)) {
        addSaturating(m_stats.inputTokens, old->input, -1);
        addSaturating(m_stats.outputTokens, old->output, -1);
        addSaturating(m_stats.cacheReadTokens, old->cacheRead, -1);
        addSaturating(m_stats.cacheWriteTokens, old->cacheWrite, -1);
        addSaturating(m_stats.thinkingTokens, old->thinking, -1);
    }
    m_usageByMessage.insert(messageKey, usage);
    addSaturating(m_stats.inputTokens, usage.input);
    addSaturating(m_stats.outputTokens, usage.output);
    addSaturating(m_stats.cacheReadTokens, usage.cacheRead);
    addSaturating(m_stats.cacheWriteTokens, usage.cacheWrite);
    addSaturating(m_stats.thinkingTokens, usage.thinking);
}

QList<TranscriptItem> TranscriptReader::LazyItems::build(qsizetype from, qsizetype to) const {
    from = std::clamp<qsizetype>(from, 0, size());
    to = std::clamp<qsizetype>(to, from, size());
    QList<TranscriptItem> out;
    if (from == to || !m_file) return out;
    out.reserve(to - from);
    const ContextFileScope contextFiles;
    const ParserTrim trim;
    simdjson::dom::parser& parser = threadParser();
    QList<TranscriptItem> lineItems;
    const Ref* current = nullptr;
    for (qsizetype k = from; k < to; ++k) {
        const Ref& ref = m_refs[size_t(k)];
        if (!current || current->line != ref.line) {
            current = &ref;
            lineItems.clear();
            // The line with its line feed, found and parsed as the read did.
            Tail line;
            const size_t n = static_cast<size_t>(ref.length) + 1;
            if (readAt(m_file->get(), line.buffer.grow(n), n, ref.line) != static_cast<ssize_t>(n)) break;
            line.buffer.added(n);
            const LineBuffer* light = nullptr;
            if (line.lineEnd(0, light) != ref.length) break;
            const auto parsed = parseLineOf(parser, std::string_view(line.buffer.data(), static_cast<size_t>(ref.length)), light);
            if (!parsed) break;
            appendItems(LineView(*parsed), lineItems, ItemDetail::full);
        }
        if (ref.index >= lineItems.size()) break;
        TranscriptItem item = lineItems[ref.index];
        if (item.fileChange && item.toolUseID && m_createdIDs.contains(*item.toolUseID)) item.fileChange->isNew = true;
        out.push_back(std::move(item));
    }
    return out;
}

std::optional<QString> TranscriptReader::pendingHint(const Clock& clock) const {
    if (!m_openPrompts.isEmpty()) return m_openPrompts.first();
    const double delay = permissionGuessDelay();
    if (!(delay > 0)) return std::nullopt;
    const QDateTime now = clock.now();
    const OpenTool* oldest = nullptr;
    for (const auto& tool : m_openTools) {
        const double age = static_cast<double>(tool.since.msecsTo(now)) / 1000.0;
        if (age < delay) continue;
        if (!oldest || tool.since < oldest->since) oldest = &tool;
    }
    if (!oldest) return std::nullopt;
    return QStringLiteral("Der Agent wartet vermutlich auf eine Freigabe für ") + oldest->name + u'.';
}

std::optional<QByteArray> TranscriptReader::imageData(const QString& itemID, const QString& url) {
    const qsizetype marker = itemID.lastIndexOf(QLatin1String("-img"));
    if (marker < 0) return std::nullopt;
    const auto j = wholeNumber(QStringView(itemID).sliced(marker + 4));
    if (!j) return std::nullopt;
    const QStringView head = QStringView(itemID).first(marker);
    const qsizetype dash = head.lastIndexOf(u'-');
    if (dash < 0) return std::nullopt;
    const auto i = wholeNumber(head.sliced(dash + 1));
    if (!i) return std::nullopt;
    const QByteArray uuid = head.first(dash).toUtf8();
    const std::string_view uuidView(uuid.constData(), static_cast<size_t>(uuid.size()));

    // Only a regular file: a FIFO would stall the read, a device never end it.
    struct stat st {};
    const FileDescriptor fd = openRegularFile(url, st);
    if (!fd.isOpen() || st.st_size <= 0) return std::nullopt;
    const ParserTrim trim;
    const size_t size = static_cast<size_t>(st.st_size);
    void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    QByteArray copy;
    std::string_view all;
    if (mapped != MAP_FAILED) {
        all = std::string_view(static_cast<const char*>(mapped), size);
    } else {
        // Files that cannot be mapped (such as on some network file systems) are read instead.
        QFile file;
        if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return std::nullopt;
        copy = file.readAll();
        if (file.error() != QFileDevice::NoError) return std::nullopt;
        all = std::string_view(copy.constData(), static_cast<size_t>(copy.size()));
    }
    const std::unique_ptr<void, std::function<void(void*)>> unmap(
        mapped != MAP_FAILED ? mapped : nullptr, [size](void* p) { ::munmap(p, size); });
    if (all.starts_with("\xEF\xBB\xBF")) all.remove_prefix(3);

    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        start = end + 1;
        // Only lines that hold the uuid at all are worth parsing.
        if (line.empty() || line.find(uuidView) == std::string_view::npos) continue;
        auto object = parseObject(line);
        if (!object || stringField(*object, "uuid") != uuidView) continue;
        auto message = objectField(*object, "message");
        auto blocks = message ? objectListField(*message, "content") : std::nullopt;
        auto block = blocks ? elementAt(*blocks, *i) : std::nullopt;
        auto elements = block ? objectListField(*asObject(*block), "content") : std::nullopt;
        auto imageElement = elements ? elementAt(*elements, *j) : std::nullopt;
        auto source = imageElement ? objectField(*asObject(*imageElement), "source") : std::nullopt;
        auto data = source ? stringField(*source, "data") : std::nullopt;
        if (!data) continue;
        return decodeBase64(*data);
    }
    return std::nullopt;
}

} // namespace pontavo
