// File changes of the editing tools: line differences with context from the file on disk.
#include "workspace/transcripts/FileChange.h"

#include "workspace/text/ClusterText.h"
#include "workspace/text/LineDiff.h"
#include "workspace/transcripts/TranscriptJson.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace pontavo {

using namespace transcriptjson;

namespace {

constexpr qsizetype kDiffLimit = 15000;
// Context comes from source files; a bigger file (or anything that is not a regular file, such
// as a FIFO or a device) gives no context rather than a long read or a hang.
constexpr qint64 kContextFileLimit = 16 * 1024 * 1024;

std::vector<std::string_view> splitUtf8(std::string_view text) {
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;
    size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// A file read for context: its bytes, its lines (a final line feed gives a last, empty line,
// unlike splitting a tool's text) and what identifies this version of it.
struct ContextFile {
    std::unique_ptr<char[]> bytes;
    std::vector<std::string_view> lines;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool sameVersion(const struct stat& st) const {
        return st.st_dev == device && st.st_ino == inode && st.st_size == size && st.st_mtim.tv_sec == modified.tv_sec &&
               st.st_mtim.tv_nsec == modified.tv_nsec;
    }
};

std::shared_ptr<const ContextFile> readContextFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so opening a FIFO cannot wait for a writer; fstat then rules it out.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kContextFileLimit) {
        ::close(fd);
        return nullptr;
    }
    // One byte more than the size said, to notice a file that grows while it is read.
    const size_t capacity = static_cast<size_t>(st.st_size) + 1;
    auto file = std::make_shared<ContextFile>();
    file->bytes.reset(new char[capacity]);
    size_t got = 0;
    bool ok = true;
    while (got < capacity) {
        const ssize_t n = ::read(fd, file->bytes.get() + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A file that changed size while read is left out rather than half used.
    if (!ok || got != static_cast<size_t>(st.st_size)) return nullptr;
    if (!simdjson::validate_utf8(file->bytes.get(), got)) return nullptr;
    file->device = st.st_dev;
    file->inode = st.st_ino;
    file->size = st.st_size;
    file->modified = st.st_mtim;
    const std::string_view all(file->bytes.get(), got);
    size_t start = 0;
    while (true) {
        const auto nl = all.find('\n', start);
        if (nl == std::string_view::npos) {
            file->lines.push_back(all.substr(start));
            break;
        }
        file->lines.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    return file;
}

} // namespace

namespace transcriptjson {

// While a transcript read runs, the files its edits name are read once and reused as long as
// they stay unchanged on disk (checked with one stat per use), so a transcript with thousands
// of edits of the same file does not read it thousands of times.
class ContextFileCache {
public:
    std::shared_ptr<const ContextFile> get(const QString& path) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->first != path) continue;
            if (it->second->sameVersion(st)) return it->second;
            m_bytes -= static_cast<size_t>(it->second->size);
            m_entries.erase(it);
            break;
        }
        auto file = readContextFile(path);
        if (!file) return nullptr;
        m_bytes += static_cast<size_t>(file->size);
        m_entries.emplace_front(path, file);
        while (m_entries.size() > kEntries || (m_bytes > kBytes && m_entries.size() > 1)) {
            m_bytes -= static_cast<size_t>(m_entries.back().second->size);
            m_entries.pop_back();
        }
        return file;
    }

private:
    static constexpr size_t kEntries = 16;
    static constexpr size_t kBytes = 32u * 1024 * 1024;
    std::list<std::pair<QString, std::shared_ptr<const ContextFile>>> m_entries; // most recent first
    size_t m_bytes = 0;
};

} // namespace transcriptjson

namespace {

thread_local transcriptjson::ContextFileCache* t_contextCache = nullptr;

QStringList toStrings(const std::vector<std::string_view>& lines, size_t from, size_t to) {
    QStringList out;
    for (size_t i = from; i < to; ++i) out.push_back(text(lines[i]));
    return out;
}

// Where the new lines stand in the file: file lines [from, at) before them, [at + count, to) after.
struct ContextView {
    std::shared_ptr<const ContextFile> file;
    size_t from = 0, at = 0, count = 0, to = 0;
};

std::optional<ContextView> contextOf(const std::vector<std::string_view>& newLines, const QString& path) {
    if (newLines.empty()) return std::nullopt;
    auto file = t_contextCache ? t_contextCache->get(path) : readContextFile(path);
    if (!file) return std::nullopt;
    const auto& lines = file->lines;
    const size_t m = newLines.size();
    if (lines.size() < m) return std::nullopt;
    for (size_t i = 0; i + m <= lines.size(); ++i) {
        if (lines[i] != newLines[0]) continue;
        if (!std::equal(newLines.begin() + 1, newLines.end(), lines.begin() + static_cast<std::ptrdiff_t>(i) + 1)) continue;
        return ContextView{std::move(file), i >= 3 ? i - 3 : 0, i, m, std::min(i + m + 3, lines.size())};
    }
    return std::nullopt;
}

// Diff lines joined with line feeds, cut at the limit; stops taking lines once cut.
class DiffText {
public:
    bool full() const { return m_text.full(); }
    void line(char prefix, std::string_view body) {
        if (m_text.full()) return;
        if (!m_first) m_text.appendUtf8("\n");
        m_first = false;
        m_text.appendUtf8(std::string_view(&prefix, 1));
        m_text.appendUtf8(body);
    }
    QString take() { return m_text.take(); }

private:
    BoundedText m_text{kDiffLimit};
    bool m_first = true;
};

// `withDiff` false: the line counts alone.
FileChange diffOf(const QString& path, std::string_view oldText, std::string_view newText, bool withDiff = true) {
    const auto oldLines = splitUtf8(oldText);
    const auto newLines = splitUtf8(newText);
    const LineDiff d = LineDiff::compute(oldLines, newLines);
    FileChange change;
    change.path = path;
    change.added = d.added;
    change.removed = d.removed;
    if (!withDiff) return change;
    const auto ctx = contextOf(newLines, path);

    DiffText out;
    if (ctx) {
        out.line('@', "@ " + std::to_string(ctx->from + 1));
        for (size_t i = ctx->from; i < ctx->at; ++i) out.line(' ', ctx->file->lines[i]);
    }
    // Removals first, then insertions, then the next unchanged line (taken from the new side).
    size_t o = 0, n = 0;
    const size_t oldCount = oldLines.size(), newCount = newLines.size();
    while (!out.full()) {
        while (o < oldCount && d.removedAt[o] && !out.full()) out.line('-', oldLines[o++]);
        if (out.full() || (o >= oldCount && n >= newCount)) break;
        if (n < newCount && d.insertedAt[n]) {
            out.line('+', newLines[n++]);
            continue;
        }
        if (o >= oldCount || n >= newCount) break; // a script always pairs the unchanged lines
        out.line(' ', newLines[n]);
        ++n;
        ++o;
    }
    if (ctx)
        for (size_t i = ctx->at + ctx->count; i < ctx->to; ++i) out.line(' ', ctx->file->lines[i]);
    change.diff = out.take();
    return change;
}

// Each diff after the first starts on a line that begins with "@@"; the whole is cut at `limit`.
QString joinBounded(const QStringList& diffs, qsizetype limit) {
    BoundedText out(limit);
    for (qsizetype i = 0; i < diffs.size() && !out.full(); ++i) {
        if (i > 0) out.append(diffs[i].startsWith(QLatin1String("@@")) ? QLatin1StringView("\n") : QLatin1StringView("\n@@\n"));
        out.append(diffs[i]);
    }
    return out.take();
}

// The edited path: "file_path" when present (it must then be a string), else "filePath".
std::optional<std::string_view> editedPath(const object& input) {
    if (auto e = field(input, "file_path")) return asString(*e);
    if (auto e = field(input, "filePath")) return asString(*e);
    return std::nullopt;
}

enum class EditKind { none, replace, multi, write };

EditKind editKind(std::string_view baseName) {
    if (baseName == "Edit" || baseName == "XcodeUpdate") return EditKind::replace;
    if (baseName == "MultiEdit") return EditKind::multi;
    if (baseName == "Write" || baseName == "XcodeWrite") return EditKind::write;
    return EditKind::none;
}

// The value of the first present key of the two; absent, or not a string, is the empty text.
std::string_view textOf(const object& input, std::string_view key, std::string_view fallbackKey) {
    auto e = field(input, key);
    if (!e) e = field(input, fallbackKey);
    if (!e) return {};
    return asString(*e).value_or(std::string_view{});
}

} // namespace

namespace transcriptjson {

ContextFileScope::ContextFileScope() {
    if (!t_contextCache) {
        m_cache = new ContextFileCache;
        t_contextCache = m_cache;
    }
}

ContextFileScope::~ContextFileScope() {
    if (m_cache) {
        t_contextCache = nullptr;
        delete m_cache;
    }
}

bool makesFileChange(const object& block) {
    auto name = stringField(block, "name");
    auto input = objectField(block, "input");
    return name && input && editKind(baseNameOf(*name)) != EditKind::none && editedPath(*input);
}

} // namespace transcriptjson

std::optional<FileChange> TranscriptReader::makeFileChange(std::string_view blockJson) {
    const ParserTrim trim;
    auto block = parseObject(blockJson);
    return block ? makeFileChange(*block) : std::nullopt;
}

namespace {

std::optional<FileChange> fileChangeOf(const object& block, bool withDiff) {
    auto name = stringField(block, "name");
    auto input = objectField(block, "input");
    if (!name || !input) return std::nullopt;
    const EditKind kind = editKind(baseNameOf(*name));
    if (kind == EditKind::none) return std::nullopt;
    auto pathView = editedPath(*input);
    if (!pathView) return std::nullopt;
    const QString path = text(*pathView);

    switch (kind) {
    case EditKind::replace:
        return diffOf(path, textOf(*input, "old_string", "oldString"), textOf(*input, "new_string", "newString"), withDiff);
    case EditKind::multi: {
        FileChange change;
        change.path = path;
        QStringList diffs;
        if (auto edits = objectListField(*input, "edits")) {
            for (element ee : *edits) {
                const object edit = *asObject(ee);
                FileChange one = diffOf(path, stringField(edit, "old_string").value_or(std::string_view{}),
                                        stringField(edit, "new_string").value_or(std::string_view{}), withDiff);
                change.added += one.added;
                change.removed += one.removed;
                if (withDiff) diffs.push_back(std::move(one.diff));
            }
        }
        if (withDiff) change.diff = joinBounded(diffs, kDiffLimit);
        return change;
    }
    case EditKind::write: {
        const auto lines = splitUtf8(stringField(*input, "content").value_or(std::string_view{}));
        if (!withDiff) return FileChange{.path = path, .added = static_cast<qint64>(lines.size())};
        BoundedText out(kDiffLimit);
        out.appendUtf8("@@ 1\n");
        for (size_t i = 0; i < lines.size() && !out.full(); ++i) {
            out.appendUtf8(i == 0 ? "+" : "\n+");
            out.appendUtf8(lines[i]);
        }
        FileChange change;
        change.path = path;
        change.added = static_cast<qint64>(lines.size());
        change.diff = out.take();
        return change;
    }
    case EditKind::none:
        break;
    }
    return std::nullopt;
}

} // namespace

std::optional<FileChange> TranscriptReader::makeFileChange(const object& block) { return fileChangeOf(block, true); }

std::optional<FileChange> transcriptjson::countedFileChange(const object& block) { return fileChangeOf(block, false); }

FileChange TranscriptReader::diff(const QString& path, const QString& oldText, const QString& newText) {
    const QByteArray o = oldText.toUtf8(), n = newText.toUtf8();
    return diffOf(path, std::string_view(o.constData(), static_cast<size_t>(o.size())),
                  std::string_view(n.constData(), static_cast<size_t>(n.size())));
}

std::optional<TranscriptReader::DiffContext> TranscriptReader::diffContext(const QStringList& newLines, const QString& path) {
    std::vector<QByteArray> bytes;
    bytes.reserve(static_cast<size_t>(newLines.size()));
    for (const auto& l : newLines) bytes.push_back(l.toUtf8());
    std::vector<std::string_view> views;
    for (const auto& b : bytes) views.emplace_back(b.constData(), static_cast<size_t>(b.size()));
    const auto view = contextOf(views, path);
    if (!view) return std::nullopt;
    DiffContext ctx;
    ctx.first = static_cast<qint64>(view->from) + 1;
    ctx.before = toStrings(view->file->lines, view->from, view->at);
    ctx.after = toStrings(view->file->lines, view->at + view->count, view->to);
    return ctx;
}

QStringList TranscriptReader::splitLines(const QString& text) {
    QStringList lines;
    if (text.isEmpty()) return lines;
    lines = text.split(u'\n');
    if (text.endsWith(u'\n')) lines.removeLast();
    return lines;
}

} // namespace pontavo
