#include "remote/executor/CommandJournal.h"
#include "support/Hermetic.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace pontavo;

namespace {

using Entry = CommandJournal::Entry;

class CommandJournalTest : public test::HermeticTest {};

// What a later run reads back is what this run left open, also after a crash in the middle of
// a line; a journal with nothing open leaves an empty file.
TEST_F(CommandJournalTest, ALaterRunReadsTheOpenCommandsBack) {
    const QString path = CommandJournal::defaultPath();
    {
        CommandJournal journal;
        journal.taken("a", "cmd-a", "send");
        journal.taken("b", "cmd-b", "browse");
        journal.taken("c", "cmd-c", "git");
        journal.finished("a", "done", {});
        journal.finished("c", "failed", "Nein.");
        journal.acknowledged("c");
    }
    // A crash while the next line was written.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("{\"step\":\"taken\",\"id\":\"d\",\"rec");
    file.close();

    CommandJournal later;
    EXPECT_EQ(later.entries(), (std::vector<Entry>{
                                   {.commandID = "a", .recordName = "cmd-a", .kind = "send", .status = "done"},
                                   {.commandID = "b", .recordName = "cmd-b", .kind = "browse"},
                               }));
    EXPECT_TRUE(later.acknowledged("b"));
    EXPECT_EQ(CommandJournal().entries(), std::vector<Entry>{later.entries()});
    EXPECT_EQ(later.entries().size(), 1);
    EXPECT_TRUE(later.acknowledgedRecord("cmd-a"));
    EXPECT_TRUE(later.entries().empty());
    EXPECT_EQ(QFile(path).size(), 0);
    EXPECT_TRUE(CommandJournal().entries().empty());
}

} // namespace
