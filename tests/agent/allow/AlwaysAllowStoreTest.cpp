#include "agent/prompts/AgentPrompt.h"
#include "agent/allow/AlwaysAllowStore.h"
#include "platform/Defaults.h"
#include "support/Hermetic.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

using namespace pontavo;
using namespace pontavo::test;

namespace {

const QString kKey = QStringLiteral("alwaysAllowRules");

AllowRule rule(const char* project, const char* tool, std::optional<const char*> pattern = std::nullopt) {
    AllowRule r{QString::fromUtf8(project), QString::fromUtf8(tool), std::nullopt};
    if (pattern) r.pattern = QString::fromUtf8(*pattern);
    return r;
}

class AlwaysAllowStoreTest : public HermeticTest {
protected:
    // Counts the store's change notifications.
    void watch(AlwaysAllowStore& store) {
        notifications = 0;
        QObject::connect(&store, &AlwaysAllowStore::rulesChanged, [this] { ++notifications; });
    }
    QJsonArray stored() const {
        const auto data = Defaults::shared().data(kKey);
        EXPECT_TRUE(data.has_value()) << "the rules are stored as a data value";
        return data ? QJsonDocument::fromJson(*data).array() : QJsonArray();
    }
    // As after a restart: the defaults file is read again by a new store.
    QList<AllowRule> reopened() const {
        Defaults::resetShared();
        return AlwaysAllowStore().rules();
    }
    int notifications = 0;
};

TEST_F(AlwaysAllowStoreTest, RulesSurviveAReopenInOrder) {
    AlwaysAllowStore store;
    EXPECT_TRUE(store.rules().isEmpty());
    store.add({rule("/p", "Bash", "git status")});
    EXPECT_EQ(stored().size(), 1);
    EXPECT_FALSE(Defaults::shared().string(kKey).has_value());

    const QList<AllowRule> expected{rule("/p", "Bash", "git status"), rule("/p", "mcp__x__Grep"),
                                    rule("/q/ä ö", "WebFetch", "example.com"), rule("/p", "Edit", "")};
    store.add(expected.mid(1));
    EXPECT_EQ(store.rules(), expected);
    EXPECT_EQ(reopened(), expected) << "absent and empty pattern both survive as themselves";
}

TEST_F(AlwaysAllowStoreTest, UnreadableStoredValueGivesNoRulesAndStaysUntilSaved) {
    const std::vector<std::pair<const char*, QByteArray>> cases{
        {"not JSON", "[{\"project\":"},
        {"an object", R"({"project":"/p","tool":"Bash"})"},
        {"one element lacks tool", R"([{"project":"/p","tool":"Bash"},{"project":"/p"}])"},
        {"pattern of the wrong type", R"([{"project":"/p","tool":"Bash","pattern":3}])"},
        {"project of the wrong type", R"([{"project":1,"tool":"Bash"}])"},
        {"element not an object", R"([{"project":"/p","tool":"Bash"},"x"])"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        Defaults::shared().set(kKey, bytes);
        AlwaysAllowStore store;
        EXPECT_TRUE(store.rules().isEmpty());
        EXPECT_EQ(Defaults::shared().data(kKey), bytes) << "loading writes nothing back";
        store.add({rule("/p", "Read")});
        EXPECT_EQ(reopened(), QList<AllowRule>{rule("/p", "Read")});
    }

    Defaults::shared().set(kKey, QStringLiteral(R"([{"project":"/p","tool":"Bash"}])"));
    EXPECT_TRUE(AlwaysAllowStore().rules().isEmpty()) << "a string value is not read as the rules";
}

TEST_F(AlwaysAllowStoreTest, NullPatternLoadsAsAbsentAndIsWrittenWithoutTheKey) {
    Defaults::shared().set(kKey, QByteArray(R"([{"project":"/p","tool":"Grep","pattern":null,"extra":1}])"));
    AlwaysAllowStore store;
    EXPECT_EQ(store.rules(), QList<AllowRule>{rule("/p", "Grep")});
    store.save();
    EXPECT_EQ(stored(), (QJsonArray{QJsonObject{{"project", "/p"}, {"tool", "Grep"}}}));
}

TEST_F(AlwaysAllowStoreTest, AddAppendsOnlyNewRulesTellsEachAppendAndAlwaysSaves) {
    AlwaysAllowStore store;
    watch(store);
    store.add({rule("/p", "Bash", "ls"), rule("/p", "Bash", "ls"), rule("/p", "Bash", "cd")});
    EXPECT_EQ(store.rules(), (QList<AllowRule>{rule("/p", "Bash", "ls"), rule("/p", "Bash", "cd")}));
    EXPECT_EQ(notifications, 2);

    Defaults::shared().set(kKey, QByteArray("garbage"));
    store.add({rule("/p", "Bash", "ls")});
    EXPECT_EQ(notifications, 2) << "nothing new, nothing to tell";
    EXPECT_EQ(stored().size(), 2) << "but the list was saved";

    Defaults::shared().set(kKey, QByteArray("garbage"));
    store.add({});
    EXPECT_EQ(stored().size(), 2);
}

TEST_F(AlwaysAllowStoreTest, RemoveTellsOnceAndKeepsEmptyAndAbsentPatternsApart) {
    // Duplicates only come in through the stored value.
    Defaults::shared().set(kKey, QByteArray(R"([{"project":"/p","tool":"Edit","pattern":""},)"
                                            R"({"project":"/p","tool":"Edit"},{"project":"/p","tool":"Read"},)"
                                            R"({"project":"/p","tool":"Edit"}])"));
    AlwaysAllowStore store;
    ASSERT_EQ(store.rules().size(), 4);
    watch(store);

    store.remove(rule("/p", "Edit"));
    EXPECT_EQ(store.rules(), (QList<AllowRule>{rule("/p", "Edit", ""), rule("/p", "Read")}));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(reopened(), store.rules());

    Defaults::shared().set(kKey, QByteArray("garbage"));
    store.remove(rule("/p", "Edit"));
    EXPECT_EQ(notifications, 1) << "nothing removed";
    EXPECT_EQ(stored().size(), 2) << "saved all the same";

    store.remove(rule("/p", "Edit", ""));
    EXPECT_EQ(store.rules(), QList<AllowRule>{rule("/p", "Read")});
}

TEST_F(AlwaysAllowStoreTest, AssigningTellsOnlyRealChangesAndDoesNotSave) {
    AlwaysAllowStore store;
    store.add({rule("/p", "Read"), rule("/p", "Bash", "ls")});
    watch(store);

    store.setRules(QList<AllowRule>(store.rules()));
    EXPECT_EQ(notifications, 0);
    store.setRules({rule("/p", "Bash", "ls"), rule("/p", "Read")});
    EXPECT_EQ(notifications, 1) << "order counts";
    store.setRules({});
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(stored().size(), 2) << "assigning does not save";
    store.save();
    EXPECT_TRUE(reopened().isEmpty());
}

TEST_F(AlwaysAllowStoreTest, RuleText) {
    const std::vector<std::tuple<const char*, std::optional<const char*>, const char*>> cases{
        {"mcp__server__Grep", std::nullopt, "Grep"},
        {"mcp__server__Edit", "im Projekt", "Edit im Projekt"},
        {"Bash", "git status", "Bash: git status"},
        {"WebFetch", "example.com", "Abruf von example.com"},
        {"mcp__server__", std::nullopt, ""},
        {"mcp__server__", "im Projekt", " im Projekt"},
        {"mcp__x__Bash", "ls", "Bash ls"},
        {"bash", "ls", "bash ls"},
        {"Read", "", "Read "},
    };
    for (const auto& [tool, pattern, text] : cases) {
        std::optional<QString> p;
        if (pattern) p = QString::fromUtf8(*pattern);
        EXPECT_EQ(AlwaysAllowStore::ruleText(QString::fromUtf8(tool), p), QString::fromUtf8(text)) << tool;
    }
}

TEST_F(AlwaysAllowStoreTest, IsAllowedJudgesPromptsByTheCurrentRules) {
    auto prompt = [](const char* tool, const QByteArray& input) {
        return AgentPrompt{QStringLiteral("req-1"), QString(), QString::fromUtf8(tool), input};
    };
    AlwaysAllowStore store;
    const auto proposal = AlwaysAllowStore::proposedRules(
        QStringLiteral("Bash"), QJsonObject{{"command", "npm test && npm run build"}}, QStringLiteral("/p"));
    ASSERT_TRUE(proposal);
    store.add(proposal->rules);
    // Rules for the prompt tools can only come in by hand.
    store.add({rule("/p", "AskUserQuestion"), rule("/p", "ExitPlanMode"), rule("/p", "mcp__x__Grep")});

    const std::vector<std::tuple<const char*, AgentPrompt, const char*, bool>> cases{
        {"covered command", prompt("Bash", R"({"command":"npm test"})"), "/p", true},
        {"uncovered command", prompt("Bash", R"({"command":"npm install"})"), "/p", false},
        {"other project", prompt("Bash", R"({"command":"npm test"})"), "/q", false},
        {"input not JSON", prompt("Bash", "npm test"), "/p", false},
        {"input an array", prompt("mcp__x__Grep", "[]"), "/p", false},
        {"tool rule", prompt("mcp__x__Grep", R"({"pattern":"x"})"), "/p", true},
        {"question", prompt("AskUserQuestion", R"({"questions":[]})"), "/p", false},
        {"plan", prompt("ExitPlanMode", R"({"plan":"x"})"), "/p", false},
    };
    for (const auto& [name, p, project, allowed] : cases) {
        EXPECT_EQ(store.isAllowed(p, QString::fromUtf8(project)), allowed) << name;
    }

    store.remove(rule("/p", "Bash", "npm test"));
    EXPECT_FALSE(store.isAllowed(prompt("Bash", R"({"command":"npm test"})"), QStringLiteral("/p")));
}

TEST(AllowRuleTest, EmptyAndAbsentPatternShareTheIdButAreDifferentRules) {
    const AllowRule absent = rule("/p", "Edit");
    const AllowRule empty = rule("/p", "Edit", "");
    EXPECT_EQ(absent.id(), QStringLiteral("/p|Edit|"));
    EXPECT_EQ(absent.id(), empty.id());
    EXPECT_NE(absent, empty);
    EXPECT_EQ((QSet<AllowRule>{absent, empty, rule("/p", "Edit")}.size()), 2);
    EXPECT_EQ(rule("/p", "Bash", "ls").id(), QStringLiteral("/p|Bash|ls"));
}

} // namespace
