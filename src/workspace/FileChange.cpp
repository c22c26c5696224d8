// File changes of the editing tools: line differences with context from the file on disk.
#include "workspace/FileChange.h"

#include "workspace/ClusterText.h"
#include "workspace/LineDiff.h"
#include "workspace/TranscriptJson.h"
#include "workspace/TranscriptReader.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace pontavo {

using namespace transcriptjson;

namespace {

// Counted in user-perceived characters, not bytes. It bounds a single diff, and again the joined
// diff of a multi edit.
constexpr qsizetype kDiffLimit = 15000;
// Context comes from source files; a bigger file (or anything that is not a regular file, such
// as a FIFO or a device) gives no context rather than a long read or a hang.
constexpr qint64 kContextFileLimit = 16 * 1024 * 1024;

// The views point into `text`, so its buffer must outlive them. A final line feed ends the last
// line and opens no new one: "a\nb\n" gives two lines, "\n" gives one empty line, and empty text
// gives none.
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

// Gives the whole file or nothing: a failed open or read, a file over the limit, or bytes that are
// not UTF-8 all end as nullopt, which callers treat as "no context" and not as an error.
std::optional<std::string> readContextFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so opening a FIFO cannot wait for a writer; fstat then rules it out.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kContextFileLimit) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte more than the size said, to notice a file that grows while it is read.
    std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    bool ok = true;
    while (true) {
        // A full buffer means the file outgrew its stated size. The buffer doubles, but only up to
        // one byte past the limit: filling that byte proves the file too big. Since it starts at
        // one byte or more, doubling makes progress even for a file stated as empty.
        if (got == bytes.size()) {
            if (got > static_cast<size_t>(kContextFileLimit)) break;
            bytes.resize(std::min<size_t>(got * 2, static_cast<size_t>(kContextFileLimit) + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok || got > static_cast<size_t>(kContextFileLimit)) return std::nullopt;
    // Drops the zero bytes of the buffer that no read filled; otherwise they would count as part
    // of the file's last line.
    bytes.resize(got);
    if (!simdjson::validate_utf8(bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

QStringList toStrings(const std::vector<std::string_view>& lines, size_t from, size_t to) {
    QStringList out;
    for (size_t i = from; i < to; ++i) out.push_back(text(lines[i]));
    return out;
}

// Looks for the new lines as one unbroken run in the file as it is now, so context exists only
// once the edit is on disk. If the run occurs more than once, the first place wins. Empty new text
// has nothing to look for and gets no context.
std::optional<TranscriptReader::DiffContext> contextOf(const std::vector<std::string_view>& newLines, const QString& path) {
    if (newLines.empty()) return std::nullopt;
    const auto file = readContextFile(path);
    if (!file) return std::nullopt;
    // Unlike splitting a tool's text, a final line feed here gives a last, empty line.
    std::vector<std::string_view> lines;
    {
        const std::string_view all(*file);
        size_t start = 0;
        while (true) {
            const auto nl = all.find('\n', start);
            if (nl == std::string_view::npos) {
                lines.push_back(all.substr(start));
                break;
            }
            lines.push_back(all.substr(start, nl - start));
            start = nl + 1;
        }
    }
    const size_t m = newLines.size();
    if (lines.size() < m) return std::nullopt;
    for (size_t i = 0; i + m <= lines.size(); ++i) {
        if (lines[i] != newLines[0]) continue;
        if (!std::equal(newLines.begin() + 1, newLines.end(), lines.begin() + static_cast<std::ptrdiff_t>(i) + 1)) continue;
        const size_t start = i >= 3 ? i - 3 : 0;
        TranscriptReader::DiffContext ctx;
        ctx.first = static_cast<qint64>(start) + 1;
        ctx.before = toStrings(lines, start, i);
        ctx.after = toStrings(lines, i + m, std::min(i + m + 3, lines.size()));
        return ctx;
    }
    return std::nullopt;
}

// Diff lines joined with line feeds, cut at the limit; stops taking lines once cut.
class DiffText {
public:
    bool full() const { return m_text.full(); }
    void line(char16_t prefix, std::string_view body) {
        if (m_text.full()) return;
        // The line feed goes before each line but the first, so the finished diff never ends with
        // a separator of its own.
        if (!m_first) m_text.append(QLatin1StringView("\n"));
        m_first = false;
        const QChar p(prefix);
        m_text.append(QStringView(&p, 1));
        m_text.appendUtf8(body);
    }
    void line(const QString& whole) {
        if (m_text.full()) return;
        if (!m_first) m_text.append(QLatin1StringView("\n"));
        m_first = false;
        m_text.append(whole);
    }
    void raw(QStringView s) { m_text.append(s); }
    QString take() { return m_text.take(); }

private:
    BoundedText m_text{kDiffLimit};
    bool m_first = true;
};

// The "@@" header carries the file line number of the first context line, and appears only when
// context was found. Both counts come from the line comparison, not from the text written, so they
// stay complete when the diff is cut at the limit.
FileChange diffOf(const QString& path, std::string_view oldText, std::string_view newText) {
    const auto oldLines = splitUtf8(oldText);
    const auto newLines = splitUtf8(newText);
    const LineDiff d = LineDiff::compute(oldLines, newLines);
    const auto ctx = contextOf(newLines, path);

    DiffText out;
    if (ctx) {
        out.line(QStringLiteral("@@ ") + QString::number(ctx->first));
        for (const auto& l : ctx->before) out.line(u' ' + l);
    }
    // Removals first, then insertions, then the next unchanged line (taken from the new side).
    size_t o = 0, n = 0;
    const size_t oldCount = oldLines.size(), newCount = newLines.size();
    // `o` and `n` walk the old and new lines. Where old a, b, c and new a, x, c differ only in the
    // middle, the passes write " a", "-b", "+x", " c". An insertion moves only `n`; an unchanged
    // line moves both, which keeps the sides aligned.
    while (!out.full()) {
        while (o < oldCount && d.removedAt[o] && !out.full()) out.line(u'-', oldLines[o++]);
        if (out.full() || (o >= oldCount && n >= newCount)) break;
        if (n < newCount && d.insertedAt[n]) {
            out.line(u'+', newLines[n++]);
            continue;
        }
        if (o >= oldCount || n >= newCount) break; // a script always pairs the unchanged lines
        out.line(u' ', newLines[n]);
        ++n;
        ++o;
    }
    if (ctx)
        for (const auto& l : ctx->after) out.line(u' ' + l);

    FileChange change;
    change.path = path;
    change.added = d.added;
    change.removed = d.removed;
    change.diff = out.take();
    return change;
}

// Each diff after the first starts on a line that begins with "@@".
QString joinBounded(const QStringList& diffs, std::optional<qsizetype> limit) {
    if (!limit) {
        QString out;
        for (qsizetype i = 0; i < diffs.size(); ++i) {
            // A diff without context has no header, so a bare "@@" line parts it from the one
            // before: "-a" and "-b" become "-a\n@@\n-b". A diff that brings its own header needs
            // just the line feed.
            if (i > 0) out += diffs[i].startsWith(QLatin1String("@@")) ? QLatin1String("\n") : QLatin1String("\n@@\n");
            out += diffs[i];
        }
        return out;
    }
    BoundedText out(*limit);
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

// What the tool's input holds: one pair of old and new text, a list of such pairs, or the full
// content of a file.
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

// Makes the same checks as makeFileChange without reading the file or comparing lines. The two
// must stay in step, so that a block accepted here does yield a change there.
bool makesFileChange(const object& block) {
    auto name = stringField(block, "name");
    auto input = objectField(block, "input");
    return name && input && editKind(baseNameOf(*name)) != EditKind::none && editedPath(*input);
}

} // namespace transcriptjson

std::optional<FileChange> TranscriptReader::makeFileChange(std::string_view blockJson) {
    auto block = parseObject(blockJson);
    return block ? makeFileChange(*block) : std::nullopt;
}

// A missing name, input or path, or a tool of another kind, gives no change. Missing texts do not:
// they count as empty, so an edit without old text shows only insertions.
std::optional<FileChange> TranscriptReader::makeFileChange(const object& block) {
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
        return diffOf(path, textOf(*input, "old_string", "oldString"), textOf(*input, "new_string", "newString"));
    case EditKind::multi: {
        FileChange change;
        change.path = path;
        QStringList diffs;
        if (auto edits = objectListField(*input, "edits")) {
            for (element ee : *edits) {
                const object edit = *asObject(ee);
                // Each edit is compared by itself and looks for its context in the file's present
                // state. If a later edit rewrote the same lines, the earlier one may not be found
                // and then has no header.
                FileChange one = diffOf(path, stringField(edit, "old_string").value_or(std::string_view{}),
                                        stringField(edit, "new_string").value_or(std::string_view{}));
                change.added += one.added;
                change.removed += one.removed;
                diffs.push_back(std::move(one.diff));
            }
        }
        // Each part may already be as long as the limit, so the joined text is cut again. The sums
        // above still cover all edits.
        change.diff = joinBounded(diffs, kDiffLimit);
        return change;
    }
    // The former content is not known here, so each line counts as added. Content "a\nb\n" gives
    // "@@ 1\n+a\n+b" and a count of 2; the count takes in lines that the cut leaves out.
    case EditKind::write: {
        const auto lines = splitUtf8(stringField(*input, "content").value_or(std::string_view{}));
        BoundedText out(kDiffLimit);
        out.append(QLatin1StringView("@@ 1\n"));
        for (size_t i = 0; i < lines.size() && !out.full(); ++i) {
            out.append(QLatin1StringView(i == 0 ? "+" : "\n+"));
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

FileChange TranscriptReader::diff(const QString& path, const QString& oldText, const QString& newText) {
    // The named arrays own the bytes that the views passed to diffOf point into; they must live
    // until it returns.
    const QByteArray o = oldText.toUtf8(), n = newText.toUtf8();
    return diffOf(path, std::string_view(o.constData(), static_cast<size_t>(o.size())),
                  std::string_view(n.constData(), static_cast<size_t>(n.size())));
}

std::optional<TranscriptReader::DiffContext> TranscriptReader::diffContext(const QStringList& newLines, const QString& path) {
    // Holds the UTF-8 bytes behind `views` while contextOf compares them with the file's bytes.
    // The result has its own strings and does not depend on them.
    std::vector<QByteArray> bytes;
    bytes.reserve(static_cast<size_t>(newLines.size()));
    for (const auto& l : newLines) bytes.push_back(l.toUtf8());
    std::vector<std::string_view> views;
    for (const auto& b : bytes) views.emplace_back(b.constData(), static_cast<size_t>(b.size()));
    return contextOf(views, path);
}

// Follows the same rule as splitUtf8, for a QString: split turns "a\n" into "a" and an empty
// piece, and that last piece is removed.
QStringList TranscriptReader::splitLines(const QString& text) {
    QStringList lines;
    if (text.isEmpty()) return lines;
    lines = text.split(u'\n');
    if (text.endsWith(u'\n')) lines.removeLast();
    return lines;
}

// Joins without a limit, so the result can be longer than the diff of a multi edit, which uses the
// same separators.
QString TranscriptReader::joinDiffs(const QStringList& diffs) {
    return joinBounded(diffs, std::nullopt);
}

} // namespace pontavo
