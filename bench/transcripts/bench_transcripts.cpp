// The transcript reader is the hot path of start-up and of every publish pass. A fresh reader
// over a large transcript should run at a good fraction of the raw read speed with little
// memory beyond its items, and a read after one appended line should cost that line only.
#include "FreshProcess.h"
#include "SideBySide.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

using namespace pontavo;

namespace {

constexpr size_t kTargetBytes = 100u * 1024 * 1024;
constexpr size_t kPage = 4096;
constexpr size_t kReadBuffer = 1u << 20;

// A read buffer on a page boundary, as a program that cares about its copy would take it.
struct AlignedBuffer {
    std::unique_ptr<char, decltype(&std::free)> data{static_cast<char*>(std::aligned_alloc(kPage, kReadBuffer)), &std::free};
};

// The raw anchor: the whole file read through one buffer.
size_t rawRead(const QByteArray& path, const AlignedBuffer& buffer) {
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    size_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data.get(), kReadBuffer)) > 0) total += static_cast<size_t>(n);
    ::close(fd);
    return total;
}

// Right after writing, the file's pages are still dirty and under write-back, and reading
// them measured at half the speed of a fresh process reading the same file. They are written
// out and dropped, then read back once, so both figures start from the page cache as a reader
// of an existing transcript finds it.
void dropWritersWarmth(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    rawRead(name, AlignedBuffer{});
}

std::string base64(size_t rawBytes, std::mt19937& rng) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(rawBytes / 3 * 4 + 4);
    for (size_t i = 0; i < rawBytes / 3; ++i)
        for (int k = 0; k < 4; ++k) out.push_back(alphabet[rng() % 64]);
    return out;
}

std::string words(size_t count, std::mt19937& rng) {
    static const char* vocabulary[] = {"Die", "Ansicht", "lädt", "den", "Zustand", "neu", "wenn", "sich", "das", "Modell",
                                       "ändert", "und", "zeigt", "eine", "Liste", "mit", "allen", "Einträgen", "für", "Swift"};
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out.push_back(' ');
        out += vocabulary[rng() % std::size(vocabulary)];
    }
    return out;
}

std::string header(const char* type, int n, int minute) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/Users/me/App\","
                  "\"sessionId\":\"5b7a1f3e-0000-4000-8000-000000000001\",\"version\":\"2.0.0\",\"gitBranch\":\"main\","
                  "\"type\":\"%s\",\"uuid\":\"line-%08d\",\"timestamp\":\"2025-06-01T%02d:%02d:%02d.%03dZ\",",
                  type, n, 8 + minute / 60 % 12, minute % 60, n % 60, n % 1000);
    return buf;
}

// One turn: a user text, thinking and text, a shell call with its output, an edit of a file on
// disk with its result, and every few turns a screenshot returned by a tool.
std::string turn(int& n, int t, const std::string& source, std::mt19937& rng) {
    std::string out;
    const int minute = t % 600;
    char usage[256];
    std::snprintf(usage, sizeof usage,
                  "\"usage\":{\"input_tokens\":%d,\"output_tokens\":%d,\"cache_read_input_tokens\":%d,"
                  "\"cache_creation_input_tokens\":%d}",
                  10 + t % 50, 200 + t % 300, 20000 + t, 500);

    out += header("user", n++, minute) + "\"message\":{\"role\":\"user\",\"content\":\"" + words(30, rng) + "\"}}\n";
    out += header("assistant", n++, minute) + "\"message\":{\"id\":\"msg_" + std::to_string(t) +
           "\",\"model\":\"claude-sonnet-4-5\",\"role\":\"assistant\",\"stop_reason\":\"tool_use\",\"content\":["
           "{\"type\":\"thinking\",\"thinking\":\"" + words(120, rng) + "\",\"signature\":\"" + base64(300, rng) +
           "\"},{\"type\":\"text\",\"text\":\"" + words(60, rng) + "\"},"
           "{\"type\":\"tool_use\",\"id\":\"toolu_b" + std::to_string(t) +
           "\",\"name\":\"Bash\",\"input\":{\"command\":\"xcodebuild -scheme App -destination 'platform=macOS' build\","
           "\"description\":\"Build\"}}]," + usage + "}}\n";
    std::string output;
    for (int i = 0; i < 40; ++i) output += "CompileSwift normal arm64 /Users/me/App/Sources/File" + std::to_string(i) + ".swift\\n";
    out += header("user", n++, minute) + "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_b" +
           std::to_string(t) + "\",\"content\":\"" + output + "\"}]}}\n";
    out += header("assistant", n++, minute) + "\"message\":{\"id\":\"msg_e" + std::to_string(t) +
           "\",\"model\":\"claude-sonnet-4-5\",\"role\":\"assistant\",\"stop_reason\":\"tool_use\",\"content\":["
           "{\"type\":\"tool_use\",\"id\":\"toolu_e" + std::to_string(t) + "\",\"name\":\"Edit\",\"input\":{\"file_path\":\"" + source +
           "\",\"old_string\":\"        let value = compute()\\n        return value\",\"new_string\":\"        let value = compute()\\n"
           "        log(value)\\n        return value\"}}]," + usage + "}}\n";
    out += header("user", n++, minute) + "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_e" +
           std::to_string(t) + "\",\"content\":\"The file has been updated.\"}]}}\n";
    if (t % 4 == 0) {
        out += header("user", n++, minute) + "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_s" +
               std::to_string(t) + "\",\"content\":[{\"type\":\"text\",\"text\":\"Screenshot\"},{\"type\":\"image\",\"source\":{\"type\":\"base64\","
               "\"media_type\":\"image/png\",\"data\":\"" + base64(60000, rng) + "\"}}]}]}}\n";
    }
    out += header("assistant", n++, minute) + "\"message\":{\"id\":\"msg_f" + std::to_string(t) +
           "\",\"model\":\"claude-sonnet-4-5\",\"role\":\"assistant\",\"stop_reason\":\"end_turn\",\"content\":[{\"type\":\"text\",\"text\":\"" +
           words(80, rng) + "\"}]," + usage + "}}\n";
    return out;
}

// Built once per run; the temporary folder (over 100 MB) goes when the program ends.
struct Fixture {
    QTemporaryDir dir;
    QString transcript;
    QString source;
    size_t size = 0;
    Fixture();
};

Fixture::Fixture() {
    source = dir.path() + QStringLiteral("/Model.swift");
    std::string text;
    for (int i = 0; i < 60; ++i) text += "    func step" + std::to_string(i) + "() {}\n";
    text += "        let value = compute()\n        log(value)\n        return value\n";
    for (int i = 0; i < 60; ++i) text += "    func after" + std::to_string(i) + "() {}\n";
    QFile s(source);
    s.open(QIODevice::WriteOnly);
    s.write(text.data(), static_cast<qint64>(text.size()));
    s.close();

    transcript = dir.path() + QStringLiteral("/session.jsonl");
    QFile out(transcript);
    out.open(QIODevice::WriteOnly);
    std::mt19937 rng(3);
    int n = 0;
    const std::string sourcePath = source.toStdString();
    for (int t = 0; size < kTargetBytes; ++t) {
        const std::string bytes = turn(n, t, sourcePath, rng);
        out.write(bytes.data(), static_cast<qint64>(bytes.size()));
        size += bytes.size();
    }
    out.close();
    dropWritersWarmth(transcript);
}

Fixture& fixture() {
    static Fixture f;
    return f;
}

long peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

} // namespace

static void BM_RawRead(benchmark::State& state) {
    const Fixture& f = fixture();
    const QByteArray name = QFile::encodeName(f.transcript);
    const AlignedBuffer buffer;
    for (auto _ : state) benchmark::DoNotOptimize(rawRead(name, buffer));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);

// A first read of a transcript: `publisherRead` as the publish pass reads a session it meets
// afresh (every line read and counted, the last 40 items built), else every item built.
static void firstRead(benchmark::State& state, bool publisherRead, const char* name) {
    const Fixture& f = fixture();
    const long before = peakRssMiB();
    const QByteArray path = QFile::encodeName(f.transcript);
    const AlignedBuffer buffer;
    SideBySide timing;
    size_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        timing.time(true, [&] { benchmark::DoNotOptimize(rawRead(path, buffer)); });
        state.ResumeTiming();
        timing.time(false, [&] {
            TranscriptReader reader(f.transcript);
            if (publisherRead) {
                const TranscriptReader::LazyItems read = reader.readNewLazily();
                const auto sent = read.build(std::max<qsizetype>(0, read.size() - 40), read.size());
                items = static_cast<size_t>(read.size());
                benchmark::DoNotOptimize(sent);
            } else {
                const auto read = reader.readNew();
                items = static_cast<size_t>(read.size());
                benchmark::DoNotOptimize(read);
            }
        });
    }
    // The reader's speed as a fraction of the raw read's, both taken in every iteration.
    state.counters["ofRawRead"] = timing.anchorOverOwn();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
    state.counters["items"] = static_cast<double>(items);
    state.counters["fileMiB"] = static_cast<double>(f.size) / (1024.0 * 1024.0);
    state.counters["peakRssMiB"] = static_cast<double>(peakRssMiB());
    state.counters["rssBeforeMiB"] = static_cast<double>(before);
    takeMemoryFromFreshProcess(state, name, {"peakRssMiB", "rssBeforeMiB"});
}

static void BM_FirstRead(benchmark::State& state) { firstRead(state, true, "BM_FirstRead"); }
BENCHMARK(BM_FirstRead)->Unit(benchmark::kMillisecond);

static void BM_FirstReadAllItems(benchmark::State& state) { firstRead(state, false, "BM_FirstReadAllItems"); }
BENCHMARK(BM_FirstReadAllItems)->Unit(benchmark::kMillisecond);

static void BM_AppendOneLine(benchmark::State& state) {
    const Fixture& f = fixture();
    // A copy of the transcript, read once; then each round appends one line and reads it.
    const QString path = f.dir.path() + QStringLiteral("/append.jsonl");
    QFile::remove(path);
    QFile::copy(f.transcript, path);
    TranscriptReader reader(path);
    reader.readNew();
    std::mt19937 rng(5);
    int n = 10'000'000;
    const std::string line = header("assistant", n, 1) +
                             "\"message\":{\"id\":\"msg_x\",\"model\":\"claude-sonnet-4-5\",\"role\":\"assistant\","
                             "\"stop_reason\":\"end_turn\",\"content\":[{\"type\":\"text\",\"text\":\"" + words(80, rng) + "\"}]}}\n";
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (auto _ : state) {
        state.PauseTiming();
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) state.SkipWithError("write failed");
        state.ResumeTiming();
        benchmark::DoNotOptimize(reader.readNew());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    QFile::remove(path);
}
BENCHMARK(BM_AppendOneLine)->Unit(benchmark::kMicrosecond);

// One long line (a screenshot's payload) arriving a mebibyte at a time, read after each piece:
// each read should cost the piece, not the whole line so far.
static void BM_LongLineInPieces(benchmark::State& state) {
    const Fixture& f = fixture();
    const size_t lineMiB = static_cast<size_t>(state.range(0));
    std::mt19937 rng(7);
    const std::string line = header("user", 1, 1) +
                             "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t\","
                             "\"content\":[{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\","
                             "\"data\":\"" + base64(lineMiB << 20, rng) + "\"}}]}]}}\n";
    const QString path = f.dir.path() + QStringLiteral("/long.jsonl");
    const long before = peakRssMiB();
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(path);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        TranscriptReader reader(path);
        state.ResumeTiming();
        for (size_t at = 0; at < line.size(); at += kReadBuffer) {
            const size_t n = std::min(kReadBuffer, line.size() - at);
            if (::write(fd, line.data() + at, n) != static_cast<ssize_t>(n)) state.SkipWithError("write failed");
            benchmark::DoNotOptimize(reader.readNew());
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    state.counters["peakRssMiB"] = static_cast<double>(peakRssMiB());
    state.counters["rssBeforeMiB"] = static_cast<double>(before);
    QFile::remove(path);
    takeMemoryFromFreshProcess(state, "BM_LongLineInPieces", {"peakRssMiB", "rssBeforeMiB"});
}
BENCHMARK(BM_LongLineInPieces)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);
