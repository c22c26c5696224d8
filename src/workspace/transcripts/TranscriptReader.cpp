#include "workspace/transcripts/TranscriptReader.h"

#include "platform/Defaults.h"
#include "platform/Files.h"
#include "workspace/DefaultsKeys.h"
#include "workspace/transcripts/GitCommitPattern.h"
#include "workspace/transcripts/PlainStringScan.h"
#include "workspace/transcripts/TranscriptJson.h"

#include <QFile>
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
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (m_size) std::memcpy(bigger.get(), m_data.get(), m_size);
        std::memset(bigger.get() + m_size, 0, capacity - m_size);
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

// What one line gives, found without the reader's state: what the reader's state takes from
// it, in the order the line says it; the line's items go to a list beside it. Digests of many
// lines are made on several threads and applied in file order.
struct TranscriptReader::LineDigest {
    struct ToolEvent {
        enum class Kind { prompt, call, result };
        Kind kind;
        QString id;
        QString text; // the prompt's text, the called tool's base name
    };
    struct UsageFact {
        QString messageID;
        Usage usage;
        bool sidechain = false;
        std::optional<QString> model; // a model name fit for the statistics
    };

    qsizetype items = 0; // how many the line gave
    bool attachment = false;
    QStringList createdIDs;
    std::optional<bool> turn;
    std::vector<ToolEvent> toolEvents;
    std::optional<bool> openChanges; // after the line's last edit or commit
    std::optional<QString> branch;   // not empty
    bool hasTimestamp = false;
    std::optional<QDateTime> date;
    std::optional<UsageFact> usage;
};

TranscriptReader::LineDigest TranscriptReader::digestOf(const object& line, QList<TranscriptItem>& items) {
    using Digest = LineDigest;
    using Kind = Digest::ToolEvent::Kind;
    const LineView v(line);
    Digest d;
    const qsizetype before = items.size();
    appendItems(v, items);
    d.items = items.size() - before;
    d.attachment = v.type == std::string_view("attachment");
    d.createdIDs = createdFileIDsOf(v);
    d.turn = turnState(v);
    d.hasTimestamp = v.timestamp.has_value();
    d.date = v.date();

    const auto blocks = v.sidechain ? std::nullopt : contentBlocks(v);
    if (blocks) {
        const bool assistant = v.type == std::string_view("assistant");
        for (element be : *blocks) {
            const object block = *asObject(be);
            const auto type = stringField(block, "type");
            if (type == std::string_view("tool_use")) {
                if (assistant) {
                    // Open changes: an edit after the last git commit or push.
                    if (makesFileChange(block)) {
                        d.openChanges = true;
                    } else if (const auto name = stringField(block, "name"); name && baseNameOf(*name) == "Bash") {
                        auto input = objectField(block, "input");
                        auto command = input ? stringField(*input, "command") : std::nullopt;
                        if (command && commitsOrPushes(text(*command))) d.openChanges = false;
                    }
                }
                const auto id = stringField(block, "id");
                const auto name = stringField(block, "name");
                if (!id || !name) continue;
                const std::string_view base = baseNameOf(*name);
                if (base == "AskUserQuestion") {
                    QString question = QStringLiteral("Der Agent hat eine Frage.");
                    if (auto input = objectField(block, "input")) {
                        if (auto questions = arrayField(*input, "questions"); questions && questions->size() > 0) {
                            if (auto first = asObject(*elementAt(*questions, 0)))
                                if (auto q = stringField(*first, "question")) question = text(*q);
                        }
                    }
                    d.toolEvents.push_back({Kind::prompt, text(*id), question});
                } else if (base == "ExitPlanMode") {
                    d.toolEvents.push_back({Kind::prompt, text(*id), QStringLiteral("Ein Plan wartet auf deine Freigabe.")});
                } else {
                    QString baseName = text(base);
                    if (exemptTools().contains(baseName)) continue;
                    d.toolEvents.push_back({Kind::call, text(*id), std::move(baseName)});
                }
            } else if (type == std::string_view("tool_result")) {
                if (const auto id = stringField(block, "tool_use_id")) d.toolEvents.push_back({Kind::result, text(*id), {}});
            }
        }
    }

    if (v.gitBranch && !v.gitBranch->empty()) d.branch = text(*v.gitBranch);
    if (v.type != std::string_view("assistant") || !v.message) return d;
    const auto messageID = stringField(*v.message, "id");
    const auto usage = objectField(*v.message, "usage");
    if (!messageID || !usage) return d;
    Digest::UsageFact fact{text(*messageID), {}, v.sidechain, std::nullopt};
    fact.usage.input = integerField(*usage, "input_tokens");
    fact.usage.output = integerField(*usage, "output_tokens");
    fact.usage.cacheRead = integerField(*usage, "cache_read_input_tokens");
    fact.usage.cacheWrite = integerField(*usage, "cache_creation_input_tokens");
    if (auto details = objectField(*usage, "output_tokens_details")) fact.usage.thinking = integerField(*details, "thinking_tokens");
    if (auto model = stringField(*v.message, "model"); model && !model->starts_with("<")) fact.model = text(*model);
    d.usage = std::move(fact);
    return d;
}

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
};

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

QList<TranscriptItem> TranscriptReader::readNew(const Clock& clock) {
    // Only a regular file: a FIFO would stall the read, a device never end it.
    struct stat st {};
    const FileDescriptor fd = openRegularFile(m_url, st);
    if (!fd.isOpen()) return {};
    // Nothing appended (the usual case of a publish pass): no buffer, no parse.
    if (static_cast<quint64>(st.st_size) <= m_offset) return {};

    const ContextFileScope contextFiles;
    const ParserTrim trim;
    Tail& tail = *m_tail;
    LineBuffer& buffer = tail.buffer;
    quint64 position = m_offset;
    bool readAny = false;
    QList<TranscriptItem> items;
    QSet<QString> createdIDs;
    simdjson::dom::parser& parser = threadParser();

    // A byte-order mark at the file's start is dropped, once enough of the file is read.
    const auto checkStart = [&] {
        if (tail.startChecked || buffer.size() < 3) return;
        tail.startChecked = true;
        // The buffer still holds the file from its first byte.
        if (position == buffer.size() && std::memcmp(buffer.data(), "\xEF\xBB\xBF", 3) == 0) {
            buffer.dropFront(3);
            tail.scanFrom = 0;
        }
    };

    // Reads up to `want` bytes behind the buffer's end: how many it read, 0 at the file's end.
    const auto readMore = [&](size_t want) -> size_t {
        while (true) {
            char* target = buffer.grow(want);
            const ssize_t n = ::pread(fd.get(), target, want, static_cast<off_t>(position));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            readAny = true;
            position += static_cast<quint64>(n);
            buffer.added(static_cast<size_t>(n));
            checkStart();
            return static_cast<size_t>(n);
        }
    };

    // Reads sized to what fstat said was appended, so a small append costs a small read; past
    // that, a small read probes for the end (big reads again if the file keeps growing).
    quint64 expected = static_cast<quint64>(st.st_size) - m_offset;

    // Complete lines are parsed where they lie; only the incomplete tail stays.
    const auto takeLines = [&] {
        size_t lineStart = 0;
        while (true) {
            size_t lineEnd;
            if (!tail.longLine) {
                const size_t window = std::min(buffer.size(), lineStart + kLongLine);
                const char* from = buffer.data() + tail.scanFrom;
                const char* nl = tail.scanFrom < window ? static_cast<const char*>(std::memchr(from, '\n', window - tail.scanFrom)) : nullptr;
                if (nl) {
                    tail.scanned += static_cast<quint64>(nl + 1 - from);
                    lineEnd = static_cast<size_t>(nl - buffer.data());
                } else if (window == lineStart + kLongLine) {
                    tail.scanned += window - std::min(window, tail.scanFrom);
                    tail.longLine = true;
                    tail.longScan.begin(lineStart);
                } else {
                    tail.scanned += window - std::min(window, tail.scanFrom);
                    tail.scanFrom = buffer.size();
                    break;
                }
            }
            LineBuffer* light = nullptr;
            if (tail.longLine) {
                lineEnd = tail.longScan.scan(buffer.data(), buffer.size(), lineStart, tail.scanned);
                if (lineEnd == std::string_view::npos) break;
                tail.longLine = false;
                light = tail.longScan.light(buffer.data(), lineEnd);
            }
            const size_t length = lineEnd - lineStart;
            if (length > 0) {
                if (auto line = parseLineOf(parser, std::string_view(buffer.data() + lineStart, length), light)) {
                    const qsizetype first = items.size();
                    LineDigest digest = digestOf(*line, items);
                    apply(digest, items, first, createdIDs, clock);
                }
            }
            lineStart = lineEnd + 1;
            tail.scanFrom = lineStart;
        }
        if (lineStart > 0) {
            buffer.dropFront(lineStart);
            if (tail.longLine) tail.longScan.shift(lineStart);
        }
        tail.scanFrom = std::min(tail.scanFrom - std::min(tail.scanFrom, lineStart), buffer.size());
    };

    // A large read from a line's start: window by window, the complete lines are shared out
    // to threads and applied in file order; the serial loop below takes the rest.
    const int threads = m_parallelism.threads > 0 ? m_parallelism.threads : std::min(QThread::idealThreadCount(), 8);
    if (threads > 1 && expected >= m_parallelism.from && buffer.size() == 0 && !tail.longLine) {
        while (expected > 0) {
            const size_t n = readMore(static_cast<size_t>(std::min<quint64>(expected, std::max<size_t>(m_parallelism.window, 1))));
            if (n == 0) break;
            expected -= std::min<quint64>(expected, n);
            // Bytes before these hold no line feed: the earlier ones were taken.
            const size_t fresh = std::min(buffer.size(), n);
            const void* last = ::memrchr(buffer.data() + buffer.size() - fresh, '\n', fresh);
            if (!last) continue;
            const size_t complete = static_cast<size_t>(static_cast<const char*>(last) - buffer.data()) + 1;
            tail.scanned += applyInParallel(buffer.data(), complete, threads, items, createdIDs, clock);
            buffer.dropFront(complete);
        }
        // The unfinished line as the serial loop leaves it.
        tail.scanFrom = 0;
        takeLines();
    }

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
    if (!readAny) return {};

    m_offset = position;
    if (!tail.longLine) {
        buffer.shrink();
        tail.longScan.release();
    }
    if (!createdIDs.isEmpty()) {
        for (auto& item : items)
            if (item.fileChange && item.toolUseID && createdIDs.contains(*item.toolUseID)) item.fileChange->isNew = true;
    }
    countItems(items);
    return items;
}

qsizetype TranscriptReader::apply(LineDigest& d, QList<TranscriptItem>& items, qsizetype first, QSet<QString>& createdIDs,
                                  const Clock& clock) {
    using Kind = LineDigest::ToolEvent::Kind;
    qsizetype end = first + d.items;
    if (d.attachment) {
        // The agent repeats a mid-turn message in every hook until the turn moves on.
        for (qsizetype k = first; k < end;) {
            const auto& item = items[k];
            if (item.id.endsWith(QLatin1String("-mid"))) {
                if (m_lastMidTurnText == item.text) {
                    items.removeAt(k);
                    --end;
                    continue;
                }
                m_lastMidTurnText = item.text;
            }
            ++k;
        }
    }
    for (const auto& id : d.createdIDs) createdIDs.insert(id);

    if (d.turn) {
        m_turnInProgress = *d.turn;
        if (!*d.turn) {
            m_openPrompts.clear();
            m_openTools.clear();
        }
    }

    // Open prompts and tool calls.
    for (LineDigest::ToolEvent& e : d.toolEvents) {
        switch (e.kind) {
        case Kind::prompt: m_openPrompts.insert(e.id, e.text); break;
        case Kind::call: m_openTools.insert(e.id, OpenTool{std::move(e.text), d.date ? *d.date : clock.now()}); break;
        case Kind::result:
            m_openPrompts.remove(e.id);
            m_openTools.remove(e.id);
            break;
        }
    }
    if (d.openChanges) m_hasOpenChanges = *d.openChanges;

    // Usage and statistics.
    if (d.branch && m_stats.branch != *d.branch) m_stats.branch = *d.branch;
    if (!m_stats.startedAt && d.hasTimestamp) m_stats.startedAt = d.date;
    if (!d.usage) return end;
    addUsage(d.usage->messageID, d.usage->usage);
    if (!d.usage->sidechain) {
        const Usage& u = d.usage->usage;
        m_stats.contextTokens = u.input;
        addSaturating(m_stats.contextTokens, u.cacheRead);
        addSaturating(m_stats.contextTokens, u.cacheWrite);
        if (d.usage->model && m_stats.model != *d.usage->model) m_stats.model = *d.usage->model;
    }
    return end;
}

quint64 TranscriptReader::applyInParallel(const char* lines, size_t size, int threads, QList<TranscriptItem>& out,
                                          QSet<QString>& createdIDs, const Clock& clock) {
    struct Piece {
        std::vector<LineDigest> digests;
        QList<TranscriptItem> items; // of all its lines
        quint64 scanned = 0;         // counted as the serial scan counts
        std::exception_ptr error;
    };
    // Shared with the pool's tasks: one that starts late, once every piece is taken, only
    // finds nothing left to do.
    struct Work {
        const char* lines = nullptr;
        std::vector<size_t> bounds{0};
        std::vector<Piece> done;
        std::atomic<size_t> next{0};
        std::optional<std::latch> finished;
    };
    const auto work = std::make_shared<Work>();
    work->lines = lines;
    // Several pieces per thread, of about equal size and ending at line feeds (the last byte
    // is one): a thread the machine holds up delays only a small piece, which this thread or
    // another one takes on.
    const size_t wanted = static_cast<size_t>(threads) * 4;
    for (size_t i = 1; i < wanted; ++i) {
        const size_t at = std::max(work->bounds.back(), size / wanted * i);
        const auto* nl = static_cast<const char*>(std::memchr(lines + at, '\n', size - at));
        const size_t next = static_cast<size_t>(nl - lines) + 1;
        if (next >= size) break;
        work->bounds.push_back(next);
    }
    work->bounds.push_back(size);
    work->done.resize(work->bounds.size() - 1);
    work->finished.emplace(static_cast<std::ptrdiff_t>(work->done.size()));

    const auto takePieces = [](Work& w) {
        for (size_t k; (k = w.next.fetch_add(1)) < w.done.size();) {
            Piece& piece = w.done[k];
            try {
                const ContextFileScope contextFiles;
                const ParserTrim trim;
                simdjson::dom::parser& parser = threadParser();
                for (size_t start = w.bounds[k]; start < w.bounds[k + 1];) {
                    const auto* nl = static_cast<const char*>(std::memchr(w.lines + start, '\n', w.bounds[k + 1] - start));
                    const size_t end = static_cast<size_t>(nl - w.lines);
                    const size_t length = end - start;
                    LongLineScan longScan;
                    const LineBuffer* light = nullptr;
                    if (length < kLongLine) {
                        piece.scanned += length + 1;
                    } else {
                        piece.scanned += kLongLine;
                        longScan.begin(start);
                        longScan.scan(w.lines, end + 1, start, piece.scanned);
                        light = longScan.light(w.lines, end);
                    }
                    if (length > 0)
                        if (auto line = parseLineOf(parser, std::string_view(w.lines + start, length), light))
                            piece.digests.push_back(digestOf(*line, piece.items));
                    start = end + 1;
                }
            } catch (...) {
                piece.error = std::current_exception();
            }
            w.finished->count_down();
        }
    };
    for (int i = 1; i < threads; ++i) readerThreads().start([work, takePieces] { takePieces(*work); });
    takePieces(*work);
    work->finished->wait();
    std::vector<Piece>& done = work->done;

    quint64 scanned = 0;
    qsizetype total = out.size();
    for (Piece& piece : done) {
        if (piece.error) std::rethrow_exception(piece.error);
        qsizetype at = 0;
        for (LineDigest& d : piece.digests) at = apply(d, piece.items, at, createdIDs, clock);
        scanned += piece.scanned;
        total += piece.items.size();
    }
    // Grown by halves at least: a read of many windows moves its items a few times, not once
    // per window.
    if (out.capacity() < total) out.reserve(std::max(total, out.capacity() + out.capacity() / 2));
    for (Piece& piece : done) std::move(piece.items.begin(), piece.items.end(), std::back_inserter(out));
    return scanned;
}

void TranscriptReader::addUsage(const QString& messageID, const Usage& usage) {
    // Only the latest usage of a message counts: take out what it counted before. The sums
    // live in the statistics, so a line costs O(1), not O(messages).
    if (const Usage* old = m_usageByMessage.find(messageID)) {
        addSaturating(m_stats.inputTokens, old->input, -1);
        addSaturating(m_stats.outputTokens, old->output, -1);
        addSaturating(m_stats.cacheReadTokens, old->cacheRead, -1);
        addSaturating(m_stats.cacheWriteTokens, old->cacheWrite, -1);
        addSaturating(m_stats.thinkingTokens, old->thinking, -1);
    }
    m_usageByMessage.insert(messageID, usage);
    addSaturating(m_stats.inputTokens, usage.input);
    addSaturating(m_stats.outputTokens, usage.output);
    addSaturating(m_stats.cacheReadTokens, usage.cacheRead);
    addSaturating(m_stats.cacheWriteTokens, usage.cacheWrite);
    addSaturating(m_stats.thinkingTokens, usage.thinking);
}

void TranscriptReader::countItems(const QList<TranscriptItem>& items) {
    for (const auto& item : items) {
        if (item.role == TranscriptItem::Role::user && !item.id.endsWith(QLatin1String("-answer"))) ++m_stats.turns;
        if (item.role != TranscriptItem::Role::tool) continue;
        ++m_stats.toolCalls;
        if (item.fileChange) {
            m_changedFiles.insert(item.fileChange->path);
            m_stats.linesAdded += item.fileChange->added;
            m_stats.linesRemoved += item.fileChange->removed;
        }
    }
    m_stats.filesChanged = m_changedFiles.size();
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
