#include "workspace/xcode/XcodeChats.h"

#include "support/Hermetic.h"
#include "workspace/xcode/XcodeChatFixture.h"

#include <QDir>
#include <QFile>

using namespace pontavo;
using namespace pontavo::test;
using namespace pontavo::test::xcodechat;

namespace {

class XcodeChatsTest : public HermeticTest {
protected:
    QString folder() const { return home() + QStringLiteral("/Library/Developer/Xcode/UserData/CodingAssistant"); }

    void conversation(const QString& relative, const QByteArray& conversationFile,
                      std::optional<QByteArray> metadata = std::nullopt) {
        writeFile(folder() + u'/' + relative + QStringLiteral("/conversation.plist"), conversationFile);
        if (metadata) writeFile(folder() + u'/' + relative + QStringLiteral("/metadata.plist"), *metadata);
    }
};

TEST_F(XcodeChatsTest, FolderLiesBelowHome) {
    EXPECT_EQ(XcodeChat::conversationsFolder(), folder());
}

TEST_F(XcodeChatsTest, LoadsEveryConversationWithItsName) {
    conversation(QStringLiteral("ws1/c1"), conversationPlist(agentJson(QStringLiteral("AAAA-Upper-1"))),
                 metadataPlist(plist_new_string("Erste Unterhaltung"), false));
    conversation(QStringLiteral("ws1/c2"), conversationPlist(agentJson(QStringLiteral("bbbb-2"))),
                 metadataPlist(plist_new_string("Zweite"), true));
    conversation(QStringLiteral("ws2/c3"), conversationPlist(agentJson(QStringLiteral("cccc-3"))));
    conversation(QStringLiteral("ws2/c4"), conversationPlist(agentJson(QStringLiteral("dddd-4"))),
                 metadataPlist(plist_new_uint(42), true));
    conversation(QStringLiteral("ws2/c5"), conversationPlist(agentJson(QStringLiteral("eeee-5"))),
                 QByteArray("<?xml version=\"1.0\"?><plist><array><string>x</string></array></plist>"));
    conversation(QStringLiteral("ws2/c6"), conversationPlist(agentJson(QStringLiteral("ffff-6"))),
                 QByteArray("kaputt"));
    conversation(QStringLiteral("ws2/c7"), conversationPlist(agentJson(QStringLiteral("gggg-7"))),
                 metadataPlist(plist_new_string(""), false));
    // Skipped: no conversation file, a broken one, a plain file at the first level.
    writeFile(folder() + QStringLiteral("/ws2/empty/metadata.plist"), metadataPlist(plist_new_string("Nichts"), false));
    conversation(QStringLiteral("ws2/broken"), QByteArray("<key>assistantConfiguration</key><data>!!!</data>"));
    writeFile(folder() + QStringLiteral("/stray.plist"), conversationPlist(agentJson(QStringLiteral("hhhh"))));

    const auto chats = XcodeChat::loadAll(folder());
    const QHash<QString, XcodeChat> expected = {
        {QStringLiteral("aaaa-upper-1"), {QStringLiteral("aaaa-upper-1"), QStringLiteral("Erste Unterhaltung")}},
        {QStringLiteral("bbbb-2"), {QStringLiteral("bbbb-2"), QStringLiteral("Zweite")}},
        {QStringLiteral("cccc-3"), {QStringLiteral("cccc-3"), std::nullopt}},
        {QStringLiteral("dddd-4"), {QStringLiteral("dddd-4"), std::nullopt}},
        {QStringLiteral("eeee-5"), {QStringLiteral("eeee-5"), std::nullopt}},
        {QStringLiteral("ffff-6"), {QStringLiteral("ffff-6"), std::nullopt}},
        {QStringLiteral("gggg-7"), {QStringLiteral("gggg-7"), QString()}},
    };
    EXPECT_EQ(chats, expected);
}

TEST_F(XcodeChatsTest, ChangedFilesAreReadAgain) {
    conversation(QStringLiteral("ws/a"), conversationPlist(agentJson(QStringLiteral("first"))),
                 metadataPlist(plist_new_string("Alt"), false));
    conversation(QStringLiteral("ws/b"), conversationPlist(agentJson(QStringLiteral("other"))));
    ASSERT_EQ(XcodeChat::loadAll(folder()).size(), 2);

    // Rewritten, renamed, removed: each shows at the next load.
    conversation(QStringLiteral("ws/a"), conversationPlist(agentJson(QStringLiteral("second-id"))),
                 metadataPlist(plist_new_string("Neuer Name"), true));
    QFile::remove(folder() + QStringLiteral("/ws/b/conversation.plist"));
    conversation(QStringLiteral("ws/c"), conversationPlist(agentJson(QStringLiteral("third"))));
    const QHash<QString, XcodeChat> expected = {
        {QStringLiteral("second-id"), {QStringLiteral("second-id"), QStringLiteral("Neuer Name")}},
        {QStringLiteral("third"), {QStringLiteral("third"), std::nullopt}},
    };
    EXPECT_EQ(XcodeChat::loadAll(folder()), expected);
}

TEST_F(XcodeChatsTest, MissingFolderGivesNothing) {
    EXPECT_TRUE(XcodeChat::loadAll(folder()).isEmpty());
}

TEST_F(XcodeChatsTest, LaterListedConversationOfTheSameSessionWins) {
    conversation(QStringLiteral("ws/a"), conversationPlist(agentJson(QStringLiteral("same"))),
                 metadataPlist(plist_new_string("a"), false));
    conversation(QStringLiteral("ws/b"), conversationPlist(agentJson(QStringLiteral("SAME"))),
                 metadataPlist(plist_new_string("b"), false));
    // The file system decides the order; the last one it lists supplies the name.
    const QStringList order = QDir(folder() + QStringLiteral("/ws")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    ASSERT_EQ(order.size(), 2);
    const auto chats = XcodeChat::loadAll(folder());
    ASSERT_EQ(chats.size(), 1);
    EXPECT_EQ(chats.value(QStringLiteral("same")).name, order.last());
}

TEST_F(XcodeChatsTest, ReadSessionIDFindsTheDataAfterTheKey) {
    struct Case { const char* name; QByteArray file; std::optional<QString> expected; };
    const QByteArray good = agentJson(QStringLiteral("Sess-ION")).toBase64();
    const std::vector<Case> cases = {
        {"one line", "<key>assistantConfiguration</key><data>" + good + "</data>", QStringLiteral("sess-ion")},
        {"data after other keys", "<key>assistantConfiguration</key><key>x</key><data>" + good + "</data>",
         QStringLiteral("sess-ion")},
        {"data only before the key", "<data>" + good + "</data><key>assistantConfiguration</key>", std::nullopt},
        {"no closing tag", "<key>assistantConfiguration</key><data>" + good, std::nullopt},
        {"no key", "<data>" + good + "</data>", std::nullopt},
        {"not json", "<key>assistantConfiguration</key><data>" + QByteArray("hallo").toBase64() + "</data>",
         std::nullopt},
        {"no _0", "<key>assistantConfiguration</key><data>" +
                      QByteArray(R"({"agent":{"_1":{"sessionID":"x"}}})").toBase64() + "</data>", std::nullopt},
        {"id not a string", "<key>assistantConfiguration</key><data>" +
                                QByteArray(R"({"agent":{"_0":{"sessionID":7}}})").toBase64() + "</data>",
         std::nullopt},
        {"agent an array", "<key>assistantConfiguration</key><data>" +
                               QByteArray(R"({"agent":[{"_0":{"sessionID":"x"}}]})").toBase64() + "</data>",
         std::nullopt},
        {"binary property list", QByteArray("bplist00\xd1\x01\x02", 11) + "assistantConfiguration", std::nullopt},
        {"empty", QByteArray(), std::nullopt},
    };
    for (const auto& c : cases) {
        const QString path = writeFile(root() + QStringLiteral("/c/conversation.plist"), c.file);
        EXPECT_EQ(XcodeChat::readSessionID(path), c.expected) << c.name;
    }
    EXPECT_EQ(XcodeChat::readSessionID(root() + QStringLiteral("/missing.plist")), std::nullopt);
}

} // namespace
