#include "workspace/transcripts/TranscriptReader.h"

#include "platform/Defaults.h"
#include "workspace/DefaultsKeys.h"
#include "workspace/transcripts/GitCommitPattern.h"
#include "workspace/transcripts/TranscriptJson.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <immintrin.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace pontavo {

using namespace transcriptjson;

namespace {

constexpr size_t kChunk = 1 << 20;

// Bytes read from the transcript, with simdjson's padding always available behind them so
// lines are parsed where they lie.
class LineBuffer {
public:
    char* data() { return m_data.get(); }
    size_t size() const { return m_size; }
    void append(const char* bytes, size_t n) {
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

// The first byte at or after `p` (before `end`) that is a quote, a backslash, or not printable
// ASCII; `end` when there is none.
const char* plainStringEndSse2(const char* p, const char* end) {
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i above = _mm_set1_epi8(0x7E);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; end - p >= 16; p += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compares: bytes from 0x80 up are negative and so below 0x20.
        const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(c, below), _mm_cmpgt_epi8(c, above)),
                                         _mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)));
        if (const int mask = _mm_movemask_epi8(bad)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return p;
    }
    return end;
}

__attribute__((target("avx2"))) const char* plainStringEndAvx2(const char* p, const char* end) {
    const __m256i below = _mm256_set1_epi8(0x1F);
    const __m256i above = _mm256_set1_epi8(0x7F);
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    for (; end - p >= 64; p += 64) {
        const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        // Good bytes are above 0x1F and below 0x7F (signed: 0x80 and up are negative).
        const __m256i good0 = _mm256_and_si256(_mm256_cmpgt_epi8(c0, below), _mm256_cmpgt_epi8(above, c0));
        const __m256i good1 = _mm256_and_si256(_mm256_cmpgt_epi8(c1, below), _mm256_cmpgt_epi8(above, c1));
        const __m256i special0 = _mm256_or_si256(_mm256_cmpeq_epi8(c0, quote), _mm256_cmpeq_epi8(c0, backslash));
        const __m256i special1 = _mm256_or_si256(_mm256_cmpeq_epi8(c1, quote), _mm256_cmpeq_epi8(c1, backslash));
        const __m256i ok0 = _mm256_andnot_si256(special0, good0);
        const __m256i ok1 = _mm256_andnot_si256(special1, good1);
        const auto m0 = ~static_cast<unsigned>(_mm256_movemask_epi8(ok0));
        const auto m1 = ~static_cast<unsigned>(_mm256_movemask_epi8(ok1));
        if (m0 | m1) {
            if (m0) return p + __builtin_ctz(m0);
            return p + 32 + __builtin_ctz(m1);
        }
    }
    return plainStringEndSse2(p, end);
}

const char* plainStringEnd(const char* p, const char* end) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? plainStringEndAvx2(p, end) : plainStringEndSse2(p, end);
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
        m_emptied = false;
        m_light.clear();
    }
    // The offset of the line's end in `buffer` from `lineStart`, or npos when more bytes are needed.
    size_t scan(const char* buffer, size_t size, size_t lineStart) {
        static constexpr char kKey[] = "\"data\":"; // followed by the value's opening quote
        constexpr size_t kKeyLength = sizeof kKey - 1;
        constexpr size_t kMinPayload = 1024;
        const char* const end = buffer + size;
        while (true) {
            const char* p = buffer + m_pos;
            const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
            const char* upTo = q ? q : end;
            if (const void* nl = std::memchr(p, '\n', static_cast<size_t>(upTo - p)))
                return static_cast<size_t>(static_cast<const char*>(nl) - buffer);
            if (!q) {
                m_pos = size;
                return std::string_view::npos;
            }
            m_pos = static_cast<size_t>(q - buffer) + 1;
            if (static_cast<size_t>(q - buffer) - lineStart < kKeyLength ||
                std::memcmp(q - kKeyLength, kKey, kKeyLength) != 0)
                continue;
            const char* close = plainStringEnd(q + 1, end);
            if (close == end) {
                // Looked at again, from its quote, once more bytes are in.
                m_pos = static_cast<size_t>(q - buffer);
                return std::string_view::npos;
            }
            if (*close == '"' && static_cast<size_t>(close - q - 1) >= kMinPayload) {
                m_light.append(buffer + m_copied, static_cast<size_t>(q + 1 - buffer) - m_copied);
                m_copied = static_cast<size_t>(close - buffer);
                m_emptied = true;
            }
            m_pos = static_cast<size_t>(close - buffer);
        }
    }
    // The line without its payloads, once its end is known; null when nothing was emptied.
    LineBuffer* light(const char* buffer, size_t lineEnd) {
        if (!m_emptied) return nullptr;
        m_light.append(buffer + m_copied, lineEnd - m_copied);
        return &m_light;
    }
    // The buffer dropped `n` bytes at its front.
    void shift(size_t n) {
        m_pos -= n;
        m_copied -= n;
    }

private:
    size_t m_pos = 0;
    size_t m_copied = 0;
    bool m_emptied = false;
    LineBuffer m_light;
};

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

} // namespace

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

QList<TranscriptItem> TranscriptReader::readNew(const Clock& clock) {
    const QByteArray name = QFile::encodeName(m_url);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};

    // Nothing appended (the usual case of a publish pass): no buffer, no parse.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<quint64>(st.st_size) <= m_offset) {
        ::close(fd);
        return {};
    }
    const ContextFileScope contextFiles;
    const ParserTrim trim;
    LineBuffer buffer;
    LongLineScan longScan;
    bool longLine = false; // the current line is scanned by longScan
    buffer.append(m_remainder.constData(), static_cast<size_t>(m_remainder.size()));
    size_t scanFrom = buffer.size(); // the remainder holds no line feed
    quint64 position = m_offset;
    bool readAny = false;
    QList<TranscriptItem> items;
    QSet<QString> createdIDs;
    simdjson::dom::parser& parser = threadParser();

    // Reads sized to what fstat said was appended, so a small append costs a small read; past
    // that, a small read probes for the end (big reads again if the file keeps growing).
    quint64 expected = static_cast<quint64>(st.st_size) > m_offset ? static_cast<quint64>(st.st_size) - m_offset : 0;
    while (true) {
        const bool probe = expected == 0;
        const size_t want = probe ? 4096 : static_cast<size_t>(std::min<quint64>(expected, kChunk));
        char* target = buffer.grow(want);
        const ssize_t n = ::pread(fd, target, want, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        readAny = true;
        position += static_cast<quint64>(n);
        buffer.added(static_cast<size_t>(n));
        if (probe)
            expected = static_cast<size_t>(n) == want ? kChunk : 0;
        else
            expected -= std::min<quint64>(expected, static_cast<quint64>(n));

        // Complete lines are parsed where they lie; only the incomplete tail stays.
        size_t lineStart = 0;
        while (true) {
            size_t lineEnd;
            if (!longLine) {
                const size_t window = std::min(buffer.size(), lineStart + kLongLine);
                const char* nl = scanFrom < window ? static_cast<const char*>(std::memchr(buffer.data() + scanFrom, '\n', window - scanFrom)) : nullptr;
                if (nl) {
                    lineEnd = static_cast<size_t>(nl - buffer.data());
                } else if (window == lineStart + kLongLine) {
                    longLine = true;
                    longScan.begin(lineStart);
                } else {
                    scanFrom = buffer.size();
                    break;
                }
            }
            LineBuffer* light = nullptr;
            if (longLine) {
                lineEnd = longScan.scan(buffer.data(), buffer.size(), lineStart);
                if (lineEnd == std::string_view::npos) break;
                longLine = false;
                light = longScan.light(buffer.data(), lineEnd);
            }
            const size_t length = lineEnd - lineStart;
            if (length > 0) {
                const char* const start = buffer.data() + lineStart;
                element e;
                object line;
                bool done = false;
                if (light && parser.parse(light->data(), light->size(), false).get(e) == simdjson::SUCCESS &&
                    e.get_object().get(line) == simdjson::SUCCESS) {
                    // Answers are shown whole, payloads and all: such a line is read as it is.
                    auto result = objectField(line, "toolUseResult");
                    if (!(result && field(*result, "answers"))) {
                        processLine(line, items, createdIDs, clock);
                        done = true;
                    }
                }
                if (!done && parser.parse(start, length, false).get(e) == simdjson::SUCCESS &&
                    e.get_object().get(line) == simdjson::SUCCESS)
                    processLine(line, items, createdIDs, clock);
            }
            lineStart = lineEnd + 1;
            scanFrom = lineStart;
        }
        if (lineStart > 0) {
            buffer.dropFront(lineStart);
            if (longLine) longScan.shift(lineStart);
        }
        scanFrom = std::min(scanFrom - std::min(scanFrom, lineStart), buffer.size());
    }
    ::close(fd);
    if (!readAny) return {};

    m_offset = position;
    m_remainder = QByteArray(buffer.data(), static_cast<qsizetype>(buffer.size()));
    if (!createdIDs.isEmpty()) {
        for (auto& item : items)
            if (item.fileChange && item.toolUseID && createdIDs.contains(*item.toolUseID)) item.fileChange->isNew = true;
    }
    countItems(items);
    return items;
}

void TranscriptReader::processLine(const object& line, QList<TranscriptItem>& out, QSet<QString>& createdIDs,
                                   const Clock& clock) {
    const LineView v(line);

    const qsizetype first = out.size();
    appendItems(v, out);
    if (v.type == std::string_view("attachment")) {
        // The agent repeats a mid-turn message in every hook until the turn moves on.
        for (qsizetype k = first; k < out.size();) {
            const auto& item = out[k];
            if (item.id.endsWith(QLatin1String("-mid"))) {
                if (m_lastMidTurnText == item.text) {
                    out.removeAt(k);
                    continue;
                }
                m_lastMidTurnText = item.text;
            }
            ++k;
        }
    }
    for (const auto& id : createdFileIDsOf(v)) createdIDs.insert(id);

    if (const auto turn = turnState(v)) {
        m_turnInProgress = *turn;
        if (!*turn) {
            m_openPrompts.clear();
            m_openTools.clear();
        }
    }

    const auto blocks = v.sidechain ? std::nullopt : contentBlocks(v);

    // Open prompts and tool calls.
    if (blocks) {
        for (element be : *blocks) {
            const object block = *asObject(be);
            const auto type = stringField(block, "type");
            if (type == std::string_view("tool_use")) {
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
                    m_openPrompts.insert(text(*id), question);
                } else if (base == "ExitPlanMode") {
                    m_openPrompts.insert(text(*id), QStringLiteral("Ein Plan wartet auf deine Freigabe."));
                } else {
                    const QString baseName = text(base);
                    if (exemptTools().contains(baseName)) continue;
                    const auto& date = v.date();
                    m_openTools.insert(text(*id), OpenTool{baseName, date ? *date : clock.now()});
                }
            } else if (type == std::string_view("tool_result")) {
                if (const auto id = stringField(block, "tool_use_id")) {
                    const QString key = text(*id);
                    m_openPrompts.remove(key);
                    m_openTools.remove(key);
                }
            }
        }
    }

    // Open changes: an edit after the last git commit or push.
    if (blocks && v.type == std::string_view("assistant")) {
        for (element be : *blocks) {
            const object block = *asObject(be);
            if (stringField(block, "type") != std::string_view("tool_use")) continue;
            if (makesFileChange(block)) {
                m_hasOpenChanges = true;
                continue;
            }
            const auto name = stringField(block, "name");
            if (!name || baseNameOf(*name) != "Bash") continue;
            auto input = objectField(block, "input");
            auto command = input ? stringField(*input, "command") : std::nullopt;
            if (command && commitsOrPushes(text(*command))) m_hasOpenChanges = false;
        }
    }

    // Usage and statistics.
    if (v.gitBranch && !v.gitBranch->empty() &&
        !QAnyStringView::equal(m_stats.branch, QUtf8StringView(v.gitBranch->data(), static_cast<qsizetype>(v.gitBranch->size()))))
        m_stats.branch = text(*v.gitBranch);
    if (!m_stats.startedAt && v.timestamp) m_stats.startedAt = v.date();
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
    addUsage(text(*messageID), u);
    if (!v.sidechain) {
        m_stats.contextTokens = u.input + u.cacheRead + u.cacheWrite;
        if (auto model = stringField(*v.message, "model"); model && !model->starts_with("<") &&
                                                            !QAnyStringView::equal(m_stats.model, QUtf8StringView(model->data(), static_cast<qsizetype>(model->size()))))
            m_stats.model = text(*model);
    }
}

void TranscriptReader::addUsage(const QString& messageID, const Usage& usage) {
    // Only the latest usage of a message counts: take out what it counted before. The sums
    // live in the statistics, so a line costs O(1), not O(messages).
    auto it = m_usageByMessage.find(messageID);
    if (it != m_usageByMessage.end()) {
        m_stats.inputTokens -= it->input;
        m_stats.outputTokens -= it->output;
        m_stats.cacheReadTokens -= it->cacheRead;
        m_stats.cacheWriteTokens -= it->cacheWrite;
        m_stats.thinkingTokens -= it->thinking;
        *it = usage;
    } else {
        m_usageByMessage.insert(messageID, usage);
    }
    m_stats.inputTokens += usage.input;
    m_stats.outputTokens += usage.output;
    m_stats.cacheReadTokens += usage.cacheRead;
    m_stats.cacheWriteTokens += usage.cacheWrite;
    m_stats.thinkingTokens += usage.thinking;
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

    QFile file(url);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const ParserTrim trim;
    QByteArray copy;
    const qint64 size = file.size();
    const uchar* mapped = size > 0 ? file.map(0, size) : nullptr;
    std::string_view all;
    if (mapped) {
        all = std::string_view(reinterpret_cast<const char*>(mapped), static_cast<size_t>(size));
    } else {
        copy = file.readAll();
        if (file.error() != QFileDevice::NoError) return std::nullopt;
        all = std::string_view(copy.constData(), static_cast<size_t>(copy.size()));
    }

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
