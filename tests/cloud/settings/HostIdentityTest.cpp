/*
 * Checks how the host's identifier, its display name and the per-session settings are read and
 * stored. The identifier is remembered in the process after its first read and kept in the
 * defaults under "hostIdentifier", while a session setting is looked up in a shared key-value
 * store first and in the defaults second. The fixture gives a test its own store file and clears
 * the remembered identifier before and after, so the steps inside a test decide what counts as a
 * new run.
 */
#include "cloud/settings/HostIdentity.h"
#include "cloud/settings/SessionSettings.h"
#include "platform/Defaults.h"
#include "platform/clouddb/LocalKeyValueStore.h"
#include "support/Hermetic.h"

#include <QRegularExpression>

using namespace pontavo;
using namespace pontavo::test;

namespace {

class HostIdentityTest : public HermeticTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because the store file opened below is placed under
        // root().
        HermeticTest::SetUp();
        resetHostIdentifierForTesting();
        kv = clouddb::LocalKeyValueStore::openFile(root() + QStringLiteral("/cloud/kv.sqlite"));
        setSharedKeyValueStore(kv);
    }
    void TearDown() override {
        // Undone before the base tears down, so the shared pointer no longer leads to a store
        // whose file lies under root(). The fixture's own reference lasts until the fixture object
        // is destroyed.
        setSharedKeyValueStore(nullptr);
        resetHostIdentifierForTesting();
        HermeticTest::TearDown();
    }
    std::shared_ptr<clouddb::KeyValueStore> kv;
};

TEST_F(HostIdentityTest, IdentifierIsMadeOnceAndKeptAcrossRuns) {
    const QString id = hostIdentifier();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    EXPECT_EQ(Defaults::shared().string(QStringLiteral("hostIdentifier")), id);
    // Changing the stored value behind the function's back shows that the second call answers from
    // memory.
    Defaults::shared().set(QStringLiteral("hostIdentifier"), QStringLiteral("other"));
    EXPECT_EQ(hostIdentifier(), id) << "read once per run";

    // Stands for a restart. The stored value is put back first, as it was overwritten with "other"
    // above, and resetShared() drops the defaults object so that the value has to come from what
    // was persisted.
    resetHostIdentifierForTesting();
    Defaults::shared().set(QStringLiteral("hostIdentifier"), id);
    Defaults::resetShared();
    EXPECT_EQ(hostIdentifier(), id) << "the next run reads the stored one";
}

// There is no check of the form: "ABC-DEF" is accepted although it is far from the pattern of a
// made identifier. Only a value that is empty or not a text leads to a new one.
TEST_F(HostIdentityTest, StoredIdentifierIsTakenAsItIsUnlessEmpty) {
    Defaults::shared().set(QStringLiteral("hostIdentifier"), QStringLiteral("ABC-DEF"));
    EXPECT_EQ(hostIdentifier(), QStringLiteral("ABC-DEF"));

    resetHostIdentifierForTesting();
    Defaults::shared().set(QStringLiteral("hostIdentifier"), QString());
    const QString made = hostIdentifier();
    // 36 characters are the 32 hex digits (8+4+4+4+12) and the four hyphens between the groups.
    EXPECT_EQ(made.size(), 36);
    EXPECT_EQ(Defaults::shared().string(QStringLiteral("hostIdentifier")), made);

    resetHostIdentifierForTesting();
    Defaults::shared().set(QStringLiteral("hostIdentifier"), qint64(7)); // not a text: none
    EXPECT_EQ(hostIdentifier().size(), 36);
}

TEST_F(HostIdentityTest, HostNameFromMachineInfoElseNetworkName) {
    // The parser gets the file's text, not its path. The inputs cover the key on the first and on
    // a later line, double, single and no quotes, and a last line without a newline. An empty name
    // counts as no name, so a caller can fall back.
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=\"Annas Rechner\"\nCHASSIS=laptop\n"), QStringLiteral("Annas Rechner"));
    EXPECT_EQ(prettyHostName("CHASSIS=desktop\nPRETTY_HOSTNAME='Büro'\n"), QString::fromUtf8("Büro"));
    // Without the C++ escapes the value reads "Sag \"Hallo\"": the outer quotes are dropped and
    // each backslash-quote pair becomes a plain quote.
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=\"Sag \\\"Hallo\\\"\""), QStringLiteral("Sag \"Hallo\""));
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=Werkbank"), QStringLiteral("Werkbank"));
    EXPECT_EQ(prettyHostName("PRETTY_HOSTNAME=\"\"\n"), std::nullopt);
    EXPECT_EQ(prettyHostName("CHASSIS=vm\n"), std::nullopt);
    // The real name depends on the machine running the test, so only its presence can be checked.
    EXPECT_FALSE(currentHostName().isEmpty());
}

TEST_F(HostIdentityTest, SessionSettingsPreferTheKeyValueStore) {
    const QString mode = kModeSettingsKey;
    EXPECT_EQ(sessionSetting(mode, QStringLiteral("s")), std::nullopt);

    Defaults::shared().set(mode, QVariantMap{{QStringLiteral("s"), QStringLiteral("manual")}});
    EXPECT_EQ(sessionSetting(mode, QStringLiteral("s")), QStringLiteral("manual")) << "defaults alone";

    kv->setDictionary(mode, QVariantMap{{QStringLiteral("s"), QStringLiteral("plan")}});
    EXPECT_EQ(sessionSetting(mode, QStringLiteral("s")), QStringLiteral("plan")) << "the key-value store wins";
    EXPECT_EQ(sessionSetting(mode, QStringLiteral("S")), std::nullopt) << "identifiers as given";
    EXPECT_EQ(sessionSetting(kModelSettingsKey, QStringLiteral("s")), std::nullopt);

    // The value comes before the session identifier. The third call replaces "opus" with "haiku"
    // for session t and leaves u alone, and each call writes to both places, which is why the two
    // dictionaries must be equal below.
    storeSessionSetting(kModelSettingsKey, QStringLiteral("opus"), QStringLiteral("t"));
    storeSessionSetting(kModelSettingsKey, QStringLiteral("sonnet"), QStringLiteral("u"));
    storeSessionSetting(kModelSettingsKey, QStringLiteral("haiku"), QStringLiteral("t"));
    const QVariantMap expected{{QStringLiteral("t"), QStringLiteral("haiku")}, {QStringLiteral("u"), QStringLiteral("sonnet")}};
    EXPECT_EQ(kv->dictionary(kModelSettingsKey), expected);
    EXPECT_EQ(Defaults::shared().dictionary(kModelSettingsKey), expected);
    EXPECT_EQ(sessionSetting(kModelSettingsKey, QStringLiteral("t")), QStringLiteral("haiku"));
}

TEST_F(HostIdentityTest, DictionaryWithANonTextIsIgnoredAndReplaced) {
    const QString mode = kModeSettingsKey;
    // One value that is not a text spoils the whole dictionary: s has a proper text here, yet
    // "plan" must not be returned.
    kv->setDictionary(mode, QVariantMap{{QStringLiteral("s"), QStringLiteral("plan")}, {QStringLiteral("n"), 3}});
    Defaults::shared().set(mode, QVariantMap{{QStringLiteral("s"), QStringLiteral("auto")}});
    EXPECT_EQ(sessionSetting(mode, QStringLiteral("s")), QStringLiteral("auto")) << "falls back to the defaults";

    // Each place is updated from its own content. The unusable dictionary in the key-value store
    // is replaced, leaving x alone, while the one in the defaults is sound and keeps s beside the
    // new x.
    storeSessionSetting(mode, QStringLiteral("manual"), QStringLiteral("x"));
    EXPECT_EQ(kv->dictionary(mode), (QVariantMap{{QStringLiteral("x"), QStringLiteral("manual")}}));
    EXPECT_EQ(Defaults::shared().dictionary(mode),
              (QVariantMap{{QStringLiteral("s"), QStringLiteral("auto")}, {QStringLiteral("x"), QStringLiteral("manual")}}));

    // With nothing in the key-value store and a plain text where the defaults should hold a
    // dictionary, the lookup ends without a value instead of failing.
    Defaults::shared().set(mode, QStringLiteral("kein Wörterbuch"));
    kv->remove(mode);
    EXPECT_EQ(sessionSetting(mode, QStringLiteral("s")), std::nullopt);
}

} // namespace
