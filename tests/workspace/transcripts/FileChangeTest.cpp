// File changes of the editing tools and their diffs with context from the file on disk.
#include "support/Hermetic.h"
#include "workspace/transcripts/TranscriptReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace pontavo;

namespace {

// Packs the input into a tool_use block and passes it on as JSON text, so each case also goes
// through the parsing of the block. Empty when the block makes no file change.
std::optional<FileChange> changeOf(const QString& name, const QJsonObject& input) {
    const QJsonObject block{{"type", "tool_use"}, {"id", "t1"}, {"name", name}, {"input", input}};
    return TranscriptReader::makeFileChange(QJsonDocument(block).toJson(QJsonDocument::Compact).toStdString());
}

// Puts line feeds between the lines and none after the last, which is how the expected diffs end.
QString lines(std::initializer_list<const char*> ls) {
    QStringList out;
    for (auto l : ls) out.push_back(QString::fromUtf8(l));
    return out.join(u'\n');
}

} // namespace

class FileChangeTest : public pontavo::test::HermeticTest {
protected:
    QString eightLines() const {
        return writeFile(tmpDir() + QStringLiteral("/Eight.swift"), "l1\nl2\nl3\nl4\nNEU\nl6\nl7\nl8");
    }
};

TEST_F(FileChangeTest, SplitLines) {
    struct Case {
        QString text;
        QStringList expected;
    };
    // A final line feed ends the last line and starts no new one, so "\n" is one empty line while
    // "" is none. Carriage returns stay part of the line.
    const std::vector<Case> cases = {
        {"", {}}, {"\n", {""}}, {"a\nb", {"a", "b"}}, {"a\nb\n", {"a", "b"}}, {"a\r\nb\r\n", {"a\r", "b\r"}}, {"a\n\n", {"a", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptReader::splitLines(c.text), c.expected) << c.text.toStdString();
}

TEST_F(FileChangeTest, DiffContextFromTheFileOnDisk) {
    const QString eight = eightLines();
    const QString twice = writeFile(tmpDir() + QStringLiteral("/Twice.swift"), "a\nx\nb\nx\n");
    // The byte 0xE4 before a line feed is not valid UTF-8. The first line would match "x", so the
    // empty result shows that the whole file is refused.
    const QString nonUtf8 = writeFile(tmpDir() + QStringLiteral("/Latin1.txt"), "x\n\xe4\n");
    using Ctx = TranscriptReader::DiffContext;
    struct Case {
        const char* name;
        QStringList newLines;
        QString path;
        std::optional<Ctx> expected;
    };
    const std::vector<Case> cases = {
        {"three lines each side", {"NEU"}, eight, Ctx{2, {"l2", "l3", "l4"}, {"l6", "l7", "l8"}}},
        {"at the first line", {"l1", "l2"}, eight, Ctx{1, {}, {"l3", "l4", "NEU"}}},
        {"the first occurrence counts", {"x"}, twice, Ctx{1, {"a"}, {"b", "x", ""}}},
        {"a final line feed gives a last empty line", {"b", "x"}, twice, Ctx{1, {"a", "x"}, {""}}},
        {"not in the file", {"l2", "l4"}, eight, std::nullopt},
        {"longer than the file", QStringList(9, "l1"), eight, std::nullopt},
        {"no new lines", {}, eight, std::nullopt},
        {"a missing file", {"x"}, tmpDir() + QStringLiteral("/missing"), std::nullopt},
        {"not UTF-8", {"x"}, nonUtf8, std::nullopt},
        {"a folder", {"x"}, tmpDir(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TranscriptReader::diffContext(c.newLines, c.path), c.expected) << c.name;
}

TEST_F(FileChangeTest, ContextNeverReadsFifosOrHugeFiles) {
    // Opening a FIFO without a writer would block a plain read forever.
    const QString fifo = tmpDir() + QStringLiteral("/pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_FALSE(TranscriptReader::diffContext({"x"}, fifo));
    // A device without an end, so reading until the end of the file would not return.
    EXPECT_FALSE(TranscriptReader::diffContext({"x"}, QStringLiteral("/dev/zero")));

    QByteArray big(16 * 1024 * 1024, 'a');
    // The searched line stands at the very start, so only the size can be the reason for an empty
    // result. The two extra bytes put the file just over 16 MiB.
    big.prepend("x\n");
    const QString huge = writeFile(tmpDir() + QStringLiteral("/huge.txt"), big);
    EXPECT_FALSE(TranscriptReader::diffContext({"x"}, huge));
    // Exactly 16 MiB again, which is still read: the limit itself is allowed.
    const QString fits = writeFile(tmpDir() + QStringLiteral("/fits.txt"), big.left(big.size() - 2));
    EXPECT_TRUE(TranscriptReader::diffContext({"x"}, fits));
}

TEST_F(FileChangeTest, EditsWithAndWithoutContext) {
    const QString eight = eightLines();
    const QString missing = tmpDir() + QStringLiteral("/gone.swift");
    struct Case {
        const char* name;
        QJsonObject input;
        qint64 added, removed;
        QString diff;
    };
    const std::vector<Case> cases = {
        {"an insertion found in the file", {{"file_path", eight}, {"old_string", ""}, {"new_string", "NEU"}}, 1, 0,
         lines({"@@ 2", " l2", " l3", " l4", "+NEU", " l6", " l7", " l8"})},
        {"a replacement shows removals first, unchanged lines from the new side",
         {{"file_path", eight}, {"old_string", "l4\nALT\nl6"}, {"new_string", "l4\nNEU\nl6"}}, 1, 1,
         lines({"@@ 1", " l1", " l2", " l3", " l4", "-ALT", "+NEU", " l6", " l7", " l8"})},
        {"a pure deletion has no header", {{"file_path", eight}, {"old_string", "a\nb\n"}, {"new_string", ""}}, 0, 2, lines({"-a", "-b"})},
        {"a missing file gives the body alone", {{"file_path", missing}, {"old_string", "a\nb"}, {"new_string", "a\nc"}}, 1, 1,
         lines({" a", "-b", "+c"})},
        {"equal texts show only unchanged lines", {{"file_path", eight}, {"old_string", "l7\nl8"}, {"new_string", "l7\nl8"}}, 0, 0,
         lines({"@@ 4", " l4", " NEU", " l6", " l7", " l8"})},
        {"camel-case keys", {{"filePath", missing}, {"oldString", "a"}, {"newString", "b"}}, 1, 1, lines({"-a", "+b"})},
        {"a snake-case key wins even when not a string", {{"file_path", missing}, {"old_string", 3}, {"oldString", "a"}, {"new_string", "b"}}, 1, 0,
         lines({"+b"})},
    };
    for (const auto& c : cases) {
        // Each spelling of the tool must give the same change, also behind a namespace prefix.
        for (const char* tool : {"Edit", "XcodeUpdate", "mcp__xcode__XcodeUpdate"}) {
            const auto change = changeOf(QString::fromLatin1(tool), c.input);
            ASSERT_TRUE(change) << c.name;
            EXPECT_EQ(change->added, c.added) << c.name;
            EXPECT_EQ(change->removed, c.removed) << c.name;
            EXPECT_EQ(change->diff, c.diff) << c.name << " / " << tool;
            EXPECT_FALSE(change->isNew);
        }
    }
}

TEST_F(FileChangeTest, WritesAndMultiEdits) {
    const QString eight = eightLines();
    auto write = changeOf("Write", {{"file_path", "rel/New.swift"}, {"content", "import X\nlet a = 1\n"}});
    ASSERT_TRUE(write);
    EXPECT_EQ(*write, (FileChange{"rel/New.swift", 2, 0, "@@ 1\n+import X\n+let a = 1", false}));
    // Without content the header remains with its line feed, although no line is added.
    EXPECT_EQ(changeOf("XcodeWrite", {{"filePath", "/p"}})->diff, QStringLiteral("@@ 1\n"));
    EXPECT_EQ(changeOf("XcodeWrite", {{"filePath", "/p"}})->added, 0);

    // One edit found in the file, one whose new text is nowhere in it, and one that changes
    // nothing.
    const QJsonArray edits{QJsonObject{{"old_string", "l4"}, {"new_string", "NEU"}},
                           QJsonObject{{"old_string", "x"}, {"new_string", "nirgends"}},
                           QJsonObject{{"old_string", "l1\nl2"}, {"new_string", "l1\nl2"}}};
    const auto multi = changeOf("MultiEdit", {{"file_path", eight}, {"edits", edits}});
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->added, 2);
    EXPECT_EQ(multi->removed, 2);
    // Each edit has its own header, in the order of the edits and not of the lines. The second was
    // not found and gets a bare "@@" without context; the third adds unchanged lines but nothing
    // to the counts, which stay at 2 and 2.
    EXPECT_EQ(multi->diff, lines({"@@ 2", " l2", " l3", " l4", "-l4", "+NEU", " l6", " l7", " l8", "@@", "-x", "+nirgends", "@@ 1",
                                  " l1", " l2", " l3", " l4", " NEU"}));
    // A missing list of edits still gives a change, with zero counts and an empty diff.
    EXPECT_EQ(*changeOf("MultiEdit", {{"file_path", eight}}), (FileChange{eight, 0, 0, "", false}));
}

TEST_F(FileChangeTest, OnlyEditingToolsWithAStringPathMakeChanges) {
    struct Case {
        const char* name;
        QString tool;
        QJsonObject input;
        bool expected;
    };
    // The part after the last "__" decides, so "Edit__" has an empty name and fails. As with the
    // texts, file_path wins once it is present: a number there gives no change even though
    // filePath would be usable.
    const std::vector<Case> cases = {
        {"Edit", "Edit", {{"file_path", "/p"}}, true},
        {"a namespaced Edit", "mcp__ide__Edit", {{"file_path", "/p"}}, true},
        {"a name ending in __", "Edit__", {{"file_path", "/p"}}, false},
        {"case matters", "edit", {{"file_path", "/p"}}, false},
        {"Read", "Read", {{"file_path", "/p"}}, false},
        {"no path", "Write", {{"content", "x"}}, false},
        {"a number path does not fall back", "Write", {{"file_path", 5}, {"filePath", "/p"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(changeOf(c.tool, c.input).has_value(), c.expected) << c.name;
    // An input that is not an object and a block without a name must both be turned down.
    EXPECT_FALSE(TranscriptReader::makeFileChange("{\"type\":\"tool_use\",\"name\":\"Edit\",\"input\":\"x\"}"));
    EXPECT_FALSE(TranscriptReader::makeFileChange("{\"type\":\"tool_use\",\"input\":{\"file_path\":\"/p\"}}"));
}

TEST_F(FileChangeTest, LongDiffsAreCutAtCharactersButCountEveryLine) {
    QStringList many;
    // Padding makes each line equally long: "+", ten characters and a line feed are 12, so 4000
    // lines come to about 48000 characters, far over the limit of 15000.
    for (int i = 0; i < 4000; ++i) many.push_back(QStringLiteral("Zeile %1").arg(i, 4, 10, QLatin1Char('0')));
    const auto write = changeOf("Write", {{"file_path", "/p"}, {"content", many.join(u'\n')}});
    EXPECT_EQ(write->added, 4000);
    EXPECT_EQ(write->diff.size(), 15000);
    EXPECT_TRUE(write->diff.startsWith(QStringLiteral("@@ 1\n+Zeile 0000\n+Zeile 0001")));

    // A cluster of several code units is never split, and the cut falls after 15000 of them.
    const QString emoji = QStringLiteral("👍🏽");
    // One line of 20000 emoji, each one character of four UTF-16 units. The kept text is the plus
    // sign and 14999 emoji, 15000 characters but 59997 units.
    const auto edit = TranscriptReader::diff(QStringLiteral("/p"), QString(), QString(20000, u'x').replace(u'x', emoji));
    EXPECT_EQ(edit.added, 1);
    EXPECT_EQ(edit.diff, u'+' + QString(14999, u'x').replace(u'x', emoji));

    const auto multi = changeOf("MultiEdit", {{"file_path", "/p"},
                                              {"edits", QJsonArray{QJsonObject{{"old_string", ""}, {"new_string", many.join(u'\n')}},
                                                                   QJsonObject{{"old_string", "a"}, {"new_string", "b"}}}}});
    // The first edit alone fills the diff, yet the second one beyond the cut is still counted:
    // 4000 + 1 added and 1 removed.
    EXPECT_EQ(multi->added, 4001);
    EXPECT_EQ(multi->removed, 1);
    EXPECT_EQ(multi->diff.size(), 15000);
}
