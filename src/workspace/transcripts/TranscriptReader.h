#pragma once

#include "cloud/records/ZRStats.h"
#include "platform/PrivateFiles.h"
#include "platform/async/Clock.h"
#include "workspace/transcripts/FileChange.h"
#include "workspace/transcripts/LayeredHash.h"
#include "workspace/transcripts/TranscriptItem.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace simdjson::dom {
class object;
}

namespace pontavo {

class TranscriptFollow;

// Follows one agent transcript (JSON lines) as it grows: each `readNew` reads only the bytes
// appended since the last call and returns the display items of the lines completed in them,
// while the reader keeps the turn state, open prompts and tool calls, open file changes and
// the conversation's statistics. A value type: a copy carries on independently.
//
// The static operations work on single lines and blocks and hold no state; any thread may
// call them. Only `diffContext` (and so `makeFileChange`, `diff` and `parseLine`) touches the
// disk: it reads the edited file for context lines.
class TranscriptReader {
public:
    struct Usage {
        qint64 input = 0;
        qint64 output = 0;
        qint64 cacheRead = 0;
        qint64 cacheWrite = 0;
        qint64 thinking = 0;
        friend bool operator==(const Usage&, const Usage&) = default;
    };

    struct OpenTool {
        QString name; // base name
        QDateTime since;
        friend bool operator==(const OpenTool&, const OpenTool&) = default;
    };

    // What session discovery reads of one line of a transcript's head.
    struct HeadFacts {
        // The first 80 characters of the line's user text, when the line can give a title:
        // a non-sidechain "user" line whose text (the string content, or the first "text"
        // element of a content list) is not empty once trimmed and does not begin with "<".
        std::optional<QString> title;
        std::optional<QString> cwd; // the line's "cwd" string (empty counts)
    };

    // Where the new text of an edit stands in the file on disk.
    struct DiffContext {
        qint64 first = 0;   // 1-based number of the first line the hunk shows
        QStringList before; // up to 3 file lines before the new text
        QStringList after;  // up to 3 file lines after it
        friend bool operator==(const DiffContext&, const DiffContext&) = default;
    };

    explicit TranscriptReader(QString url);

    // A read of many bytes shares the file out in byte ranges: each thread reads and parses
    // its own and keeps what its lines do to the reader's state, and the ranges are merged
    // in file order, with the serial read's outcome.
    struct Parallelism {
        quint64 from = 4u << 20;  // bytes to read from which the threads are used
        size_t window = 1u << 20; // bytes a thread reads at a time
        int threads = 0;          // 0: the machine's cores, at most 8; 1: serial
    };
    void setParallelism(const Parallelism& parallelism) { m_parallelism = parallelism; }

    // Items of the lines completed since the last call, in file order. Never fails: an
    // unreadable file gives nothing and changes nothing. Blocks on file reading; `clock` gives
    // the start time of tool calls whose line carries no readable timestamp.
    QList<TranscriptItem> readNew(const Clock& clock = Clock::system());

    // The items of one read, built only when asked for: their number and the reader's state
    // and statistics are final once the read is done, while texts, summaries and diffs are
    // made by `build` from the lines, read again. A value that holds the file open.
    class LazyItems {
    public:
        qsizetype size() const { return qsizetype(m_refs.size()); }
        // Items [from, to) exactly as `readNew` gives them. Fewer (ending early) only when the
        // file was rewritten in place since the read.
        QList<TranscriptItem> build(qsizetype from, qsizetype to) const;

    private:
        friend class TranscriptReader;
        struct Ref {
            quint64 line = 0;   // the file offset of the item's line
            quint64 length = 0; // the line's length
            qsizetype index = 0; // among the line's items
        };
        std::shared_ptr<const FileDescriptor> m_file;
        std::vector<Ref> m_refs;
        QSet<QString> m_createdIDs;
    };
    // `readNew` that leaves the items to build: a session met afresh sends only its last few.
    LazyItems readNewLazily(const Clock& clock = Clock::system());

    // A guess that the agent waits for the user: an open question or plan, else the oldest
    // tool call unanswered for at least `permissionGuessDelay` seconds.
    std::optional<QString> pendingHint(const Clock& clock = Clock::system()) const;

    QString url() const { return m_url; } // the transcript's file path
    quint64 offset() const { return m_offset; }
    QByteArray remainder() const; // the unfinished last line
    // Bytes the line scan has looked at so far: about what was read, however the lines arrive
    // (a long line appended in pieces is not scanned again with each piece).
    quint64 scannedBytes() const;
    bool turnInProgress() const { return m_turnInProgress; }
    const std::optional<QString>& lastMidTurnText() const { return m_lastMidTurnText; }
    const QMap<QString, QString>& openPrompts() const { return m_openPrompts; } // tool-use id → text
    const QMap<QString, OpenTool>& openTools() const { return m_openTools; }    // tool-use id → call
    const ZRStats& stats() const { return m_stats; }
    qsizetype usageMessageCount() const { return m_usageByMessage.size(); } // messages with a usage
    bool hasOpenChanges() const { return m_hasOpenChanges; }

    // Tool base names whose unanswered calls never count as waiting for approval.
    static const QSet<QString>& exemptTools();
    // "permissionGuessDelay" from the user defaults: 15 when absent; 0 or less turns the guess off.
    static double permissionGuessDelay();

    // A live stream of the transcript's items: the whole file first, then what is appended,
    // polled once a second. Ends when the returned object goes away. The polling task sleeps on
    // `clock` and ends only once that sleep returns, so `clock` must outlive the task, not
    // just the returned object.
    static std::unique_ptr<TranscriptFollow> follow(QString url, Clock& clock = Clock::system());

    // The bytes of the image that item `itemID` (uuid + "-" + i + "-img" + j) shows, as stored
    // in the transcript (base64 decoded). Blocking: reads the whole file.
    static std::optional<QByteArray> imageData(const QString& itemID, const QString& url);

    // ---- One line ----

    // The display items of one line (a JSON object; anything else gives none).
    static QList<TranscriptItem> parseLine(std::string_view json);
    static QList<TranscriptItem> parseLine(const simdjson::dom::object& line);
    // Mid-turn user messages of an "attachment" line.
    static QList<TranscriptItem> hookItems(const simdjson::dom::object& line);
    // The user's answers to the agent's question tool, carried by a user line.
    static std::optional<TranscriptItem> answerItem(const simdjson::dom::object& line, const QString& uuid,
                                                    const std::optional<QDateTime>& date);
    // The agent's question tool call shown as an assistant text.
    static std::optional<TranscriptItem> questionItem(const simdjson::dom::object& block, const QString& id,
                                                      const std::optional<QDateTime>& date);
    // One line: the tool's full name and its most telling input value.
    static QString toolSummary(std::string_view blockJson);
    static QString toolSummary(const simdjson::dom::object& block);
    // Tool-use ids whose results in this line say the tool created a new file.
    static QStringList createdFileToolIDs(std::string_view json);
    static QStringList createdFileToolIDs(const simdjson::dom::object& line);
    // What discovery needs of one head line; nothing when the line is not a JSON object.
    static std::optional<HeadFacts> headFacts(std::string_view json);

    // ---- File changes ----

    // The change of a file-editing tool call ("Edit", "XcodeUpdate", "MultiEdit", "Write",
    // "XcodeWrite" with a string path); nothing for other blocks.
    static std::optional<FileChange> makeFileChange(std::string_view blockJson);
    static std::optional<FileChange> makeFileChange(const simdjson::dom::object& block);
    // Line difference of two texts, with a header and context when the new text is found in
    // the file at `path`.
    static FileChange diff(const QString& path, const QString& oldText, const QString& newText);
    static std::optional<DiffContext> diffContext(const QStringList& newLines, const QString& path);
    // Lines split at line feeds; a final line feed ends the last line, carriage returns stay.
    static QStringList splitLines(const QString& text);

private:
    struct Partial;
    struct Outcome;
    struct SerialRead;
    struct Piece;
    struct Pieces;
    // `lazy`: the items are left to build (see `LazyItems`).
    Outcome read(bool lazy, const Clock& clock);
    // The threads' part of a large read from a line's start up to `to`: where the serial read
    // goes on.
    quint64 readPieces(int fd, quint64 from, quint64 to, int threads, bool lazy, Outcome& out, const Clock& clock);
    // The ranges merged in file order, up to one whose read failed; where the serial read goes on.
    quint64 mergePieces(std::vector<Piece>& pieces, quint64 from, Outcome& out, const Clock& clock);
    // What a run of lines did, merged into the reader's state in file order.
    void merge(Partial& partial, Outcome& out, const Clock& clock);
    void mergeTurn(const Partial& partial, const Clock& clock); // turn state, prompts, calls, open changes
    void mergeStats(const Partial& partial);                    // all but the usage sums
    // The usage facts of runs merged in file order.
    void mergeUsage(std::span<Partial* const> runs);
    static std::vector<std::pair<quint64, Usage>> lastUsageOf(std::span<Partial* const> runs);
    void addUsage(quint64 messageKey, const Usage& usage);

    struct Tail;
    // Owns the tail; a copy of the reader copies it.
    class TailHolder {
    public:
        TailHolder();
        TailHolder(const TailHolder& other);
        TailHolder& operator=(const TailHolder& other);
        TailHolder(TailHolder&& other) noexcept;
        TailHolder& operator=(TailHolder&& other) noexcept;
        ~TailHolder();
        Tail& operator*() const { return *m_tail; }
        Tail* operator->() const { return m_tail.get(); }

    private:
        std::unique_ptr<Tail> m_tail;
    };

    QString m_url;
    Parallelism m_parallelism;
    quint64 m_offset = 0;
    TailHolder m_tail;
    bool m_turnInProgress = false;
    std::optional<QString> m_lastMidTurnText;
    QMap<QString, QString> m_openPrompts;
    QMap<QString, OpenTool> m_openTools;
    ZRStats m_stats;
    // Grows with the transcript; layered, so that a copy of the reader that reads on does not
    // copy it.
    // Keyed by a 64-bit hash of the message id.
    LayeredHash<quint64, Usage> m_usageByMessage;
    std::vector<quint64> m_changedFiles; // 64-bit hashes of the changed paths, sorted
    bool m_hasOpenChanges = false;
};

} // namespace pontavo
