/*
 * Lays out conversation folders below the test's home and checks what XcodeChat reads from them.
 * Conversations lie two levels down, and each needs a conversation.plist with a session id, which
 * in lower case becomes the key of the result. The metadata.plist beside it only adds a name, so
 * damage there costs the name and not the conversation. Results are cached between loads, so tests
 * that put new content at the same path call clearCache() first, unless noticing the change is
 * what they test. The last tests feed in extreme nesting and FIFOs.
 */
#include "workspace/xcode/XcodeChats.h"

#include "support/Hermetic.h"
#include "support/SpecialFiles.h"
#include "workspace/xcode/XcodeChatFixture.h"

#include <QDir>
#include <QFile>

#include <tuple>

using namespace pontavo;
using namespace pontavo::test;
using namespace pontavo::test::xcodechat;

namespace {

class XcodeChatsTest : public HermeticTest {
protected:
    // Spelled out here on its own, so that the first test can hold conversationsFolder() against
    // it.
    QString folder() const { return home() + QStringLiteral("/Library/Developer/Xcode/UserData/CodingAssistant"); }

    // `relative` has two levels, such as "ws1/c1". Without `metadata` no such file is written, but
    // one from an earlier call stays where it is.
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
    // From here to c6 the name is missing in four ways: no file, a number as name, an array as the
    // root, and bytes that are no property list. All four give nullopt.
    conversation(QStringLiteral("ws2/c3"), conversationPlist(agentJson(QStringLiteral("cccc-3"))));
    conversation(QStringLiteral("ws2/c4"), conversationPlist(agentJson(QStringLiteral("dddd-4"))),
                 metadataPlist(plist_new_uint(42), true));
    conversation(QStringLiteral("ws2/c5"), conversationPlist(agentJson(QStringLiteral("eeee-5"))),
                 QByteArray("<?xml version=\"1.0\"?><plist><array><string>x</string></array></plist>"));
    conversation(QStringLiteral("ws2/c6"), conversationPlist(agentJson(QStringLiteral("ffff-6"))),
                 QByteArray("kaputt"));
    // An empty name is still a name: it comes back as an empty string, not as nullopt.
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
    // This load fills the cache. There is no clearCache() before the second one, so it has to
    // notice by itself that "first" was replaced and "other" is gone.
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
    // "same" and "SAME" fold to one key, so a single entry is left. Each name equals its folder's
    // name, which lets the result be compared with the directory listing directly.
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
    // The rows are fragments, not whole property lists: the reader looks for the key in the text
    // and takes the next closed <data> element after it, whatever stands between. The decoded JSON
    // must then hold a string at agent, _0, sessionID, as objects all the way. "Sess-ION" comes
    // back as "sess-ion".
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
        // Every row overwrites the same path, so an id kept from the second row would show up as a
        // mismatch in the third.
        const QString path = writeFile(root() + QStringLiteral("/c/conversation.plist"), c.file);
        EXPECT_EQ(XcodeChat::readSessionID(path), c.expected) << c.name;
    }
    EXPECT_EQ(XcodeChat::readSessionID(root() + QStringLiteral("/missing.plist")), std::nullopt);
}

// A binary property list {"name": "Tief", "deep": array₀} where array k holds array k + 1 up to
// `depth` arrays; with `cycle` the first array holds itself instead.
QByteArray deepBinaryPlist(int depth, bool cycle) {
    // Object 0 is the dictionary, 1 to 3 are the strings and 4 onwards the arrays. References and
    // offsets take four bytes each, since a million objects would not fit into two.
    QByteArray objects;
    QList<quint32> offsets;
    const auto add = [&](const QByteArray& object) {
        // Taken before the object is appended, and counted from the start of the file with its
        // 8-byte header. The dictionary lies at 8 and is 1 + 4 * 4 = 17 bytes long, so "name" lies
        // at 25.
        offsets << quint32(8 + objects.size());
        objects += object;
    };
    const auto ref = [](quint32 r) {
        QByteArray b(4, '\0');
        // Most significant byte first, as the format wants it: 5 becomes 00 00 00 05.
        for (int k = 0; k < 4; ++k) b[k] = char(r >> (24 - 8 * k));
        return b;
    };
    // A dictionary of two entries lists its key references first, then its values: 1 goes with 3
    // ("name", "Tief") and 2 with 4 ("deep", the first array).
    add("\xD2" + ref(1) + ref(2) + ref(3) + ref(4));
    add("\x54name");
    // The literal has to stay split. A hex escape takes in every hex digit that follows, so the
    // "dee" of "deep" would become part of it.
    add("\x54" "deep");
    add("\x54Tief");
    for (int k = 0; k < depth; ++k) {
        if (cycle) {
            add("\xA1" + ref(4));
            break;
        }
        // Array k is object 4 + k, so its only element is object 5 + k. With a depth of 2, object
        // 4 refers to 5, and object 5 is the empty array that ends the chain.
        add(k + 1 < depth ? "\xA1" + ref(quint32(5 + k)) : QByteArray("\xA0"));
    }
    QByteArray table;
    for (quint32 o : offsets) table += ref(o);
    // The trailer has 32 bytes: six zeros, the sizes of an offset and of a reference, then as
    // 8-byte numbers the object count, the index of the root (0) and the position of the offset
    // table right behind the objects.
    QByteArray trailer(6, '\0');
    trailer += char(4);
    trailer += char(4);
    const auto be64 = [](quint64 v) {
        QByteArray b(8, '\0');
        for (int k = 0; k < 8; ++k) b[k] = char(v >> (56 - 8 * k));
        return b;
    };
    trailer += be64(quint64(offsets.size())) + be64(0) + be64(quint64(8 + objects.size()));
    return "bplist00" + objects + table + trailer;
}

QByteArray deepXmlPlist(int depth) {
    return "<?xml version=\"1.0\"?><plist><dict><key>name</key><string>Tief</string><key>deep</key>" +
           QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth) + "</dict></plist>";
}

TEST_F(XcodeChatsTest, ANestingBombInTheMetadataGivesNoNameInsteadOfACrash) {
    // The name is intact in every row and precedes the arrays, so nullopt means that the whole
    // list was given up. The rows with 50 levels keep a depth limit from being set so low that
    // ordinary nesting is refused.
    const std::vector<std::tuple<const char*, QByteArray, std::optional<QString>>> cases = {
        {"XML 1,000,000 deep", deepXmlPlist(1'000'000), std::nullopt},
        {"binary 1,000,000 deep", deepBinaryPlist(1'000'000, false), std::nullopt},
        {"binary cycle", deepBinaryPlist(1, true), std::nullopt},
        {"XML 50 deep", deepXmlPlist(50), QStringLiteral("Tief")},
        {"binary 50 deep", deepBinaryPlist(50, false), QStringLiteral("Tief")},
    };
    for (const auto& [label, metadata, name] : cases) {
        SCOPED_TRACE(label);
        // All rows use the path ws/c1 with the same conversation, so a cached entry could hand one
        // row the name of another.
        XcodeChat::clearCache();
        QDir(folder()).removeRecursively();
        conversation(QStringLiteral("ws/c1"), conversationPlist(agentJson(QStringLiteral("s-1"))), metadata);
        const auto chats = XcodeChat::loadAll(folder());
        ASSERT_EQ(chats.size(), 1);
        EXPECT_EQ(chats.value(QStringLiteral("s-1")).name, name);
    }
}

TEST_F(XcodeChatsTest, AFifoInPlaceOfAFileIsPassedOverAtOnce) {
    for (const char* fifo : {"conversation.plist", "metadata.plist"}) {
        SCOPED_TRACE(fifo);
        XcodeChat::clearCache();
        QDir(folder()).removeRecursively();
        conversation(QStringLiteral("ws/c1"), conversationPlist(agentJson(QStringLiteral("s-1"))), metadataNamed("Name"));
        const QString path = folder() + QStringLiteral("/ws/c1/") + QString::fromLatin1(fifo);
        // A FIFO cannot be created under a name that is taken, so the regular file has to go
        // first.
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(makeFifo(path));
        // Opening a FIFO for reading normally blocks until a writer turns up, which would hang the
        // load. Only the return is checked here, not what was loaded.
        EXPECT_TRUE(returnsDespiteFifo(path, [&] { XcodeChat::loadAll(folder()); }));
    }
}

} // namespace
