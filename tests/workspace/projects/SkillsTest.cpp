/*
 * Checks how skills are read from Markdown files and listed. The tests go from the inside out:
 * parseFrontMatter on plain text, parseSkillFile on one written file, discoverSkills on a whole
 * tree of project and user folders, and last the comparison skillOrder by itself. Files lie below
 * the fixture's root() and home(), and results are compared as whole ZRSkill values, so name,
 * description and source must all match.
 */
#include "workspace/projects/Skills.h"

#include "support/Hermetic.h"

#include <ostream>

namespace pontavo {
// Has to stand in the namespace of ZRSkill, since GoogleTest finds PrintTo through
// argument-dependent lookup. Without it a failed comparison would not show the three fields as
// readable text.
void PrintTo(const ZRSkill& s, std::ostream* os) {
    *os << "{" << qPrintable(s.name) << " | " << qPrintable(s.description) << " | " << qPrintable(rawValue(s.source)) << "}";
}
} // namespace pontavo

using namespace pontavo;
using namespace pontavo::test;

namespace {

using Front = QHash<QString, QString>;
using Source = ZRSkill::Source;

class SkillsTest : public HermeticTest {
protected:
    // Builds the path and creates nothing; the folder comes into being when a test writes a file
    // below it.
    QString project() const { return root() + QStringLiteral("/App"); }
};

TEST_F(SkillsTest, FrontMatterLines) {
    struct Case { const char* name; QString text; Front expected; };
    // Quotes go when the same mark stands at both ends: a lone ' and "mixed' stay, and a doubled
    // '' inside is not unescaped. Both block styles, > and |, join their lines with one space. A
    // line indented by a space is skipped while one indented by a tab counts; the value starts
    // after the first colon, and a repeated key keeps its last value. Spaces and tabs around a
    // fence are ignored, but a carriage return makes it an ordinary line, so that text has no
    // front matter.
    const std::vector<Case> cases = {
        {"plain keys", QStringLiteral("---\nname: a\ndescription: b c\n---\nbody: no"),
         {{QStringLiteral("name"), QStringLiteral("a")}, {QStringLiteral("description"), QStringLiteral("b c")}}},
        {"padded fences", QStringLiteral(" --- \t\nname: a\n\t---\n"), {{QStringLiteral("name"), QStringLiteral("a")}}},
        {"quotes", QStringLiteral("---\na: \"x y\"\nb: 'it''s'\nc: '\nd: \"\"\ne: \"mixed'\n---"),
         {{QStringLiteral("a"), QStringLiteral("x y")}, {QStringLiteral("b"), QStringLiteral("it''s")},
          {QStringLiteral("c"), QStringLiteral("'")}, {QStringLiteral("d"), QString()},
          {QStringLiteral("e"), QStringLiteral("\"mixed'")}}},
        {"folded block", QStringLiteral("---\ndescription: >\n  eins\n    zwei\n\nname: n\n---"),
         {{QStringLiteral("description"), QStringLiteral("eins zwei")}, {QStringLiteral("name"), QStringLiteral("n")}}},
        {"literal block", QStringLiteral("---\ndescription: |\n  eins\n  zwei\n\n---"),
         {{QStringLiteral("description"), QStringLiteral("eins zwei")}}},
        {"stripped block", QStringLiteral("---\nd: >-\n  x\ne: |-\n  y\n---"),
         {{QStringLiteral("d"), QStringLiteral("x")}, {QStringLiteral("e"), QStringLiteral("y")}}},
        {"skipped lines", QStringLiteral("---\n indented: x\nno colon\n\tkey : v : w\nurl: http://x\nurl: zwei\n---"),
         {{QStringLiteral("key"), QStringLiteral("v : w")}, {QStringLiteral("url"), QStringLiteral("zwei")}}},
        {"no closing line", QStringLiteral("---\nname: a\n"), {}},
        {"nothing between", QStringLiteral("---\n---\nname: a"), {}},
        {"not first line", QStringLiteral("\n---\nname: a\n---"), {}},
        {"windows line ends", QStringLiteral("---\r\nname: a\r\n---\r\n"), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseFrontMatter(c.text), c.expected) << c.name;
    }
}

TEST_F(SkillsTest, SkillFileNameDescriptionAndVisibility) {
    const QString longText = QString(250, u'x');
    QString combining;
    for (int i = 0; i < 250; ++i) combining += QStringLiteral("e\u0301");
    struct Case { const char* name; QByteArray content; std::optional<ZRSkill> expected; };
    const auto skill = [](const QString& name, const QString& description) {
        return std::optional<ZRSkill>(ZRSkill{name, description, Source::user});
    };
    // Of the values tried for user-invocable, false hides the skill in any case and with quotes,
    // while no and 0 leave it visible. Without a description the first line that is neither blank
    // nor just dashes is used, even if it is a front matter line such as "name: x". Hash marks are
    // stripped from both ends of a heading, though not behind a leading tab. An empty file still
    // gives a skill, but bytes that are not UTF-8 give none.
    const std::vector<Case> cases = {
        {"front matter", "---\nname: review\ndescription: Prüft den Code\n---\n# Body\n", skill("review", "Prüft den Code")},
        {"quoted false hides", "---\nuser-invocable: \"False\"\n---\n", std::nullopt},
        {"false hides", "---\nuser-invocable: FALSE\n---\n", std::nullopt},
        {"no stays", "---\nuser-invocable: no\ndescription: d\n---\n", skill("default", "d")},
        {"zero stays", "---\nuser-invocable: 0\ndescription: d\n---\n", skill("default", "d")},
        {"empty name", "---\nname:\ndescription: d\n---\n", skill("default", "d")},
        {"quoted empty name", "---\nname: \"\"\ndescription: d\n---\n", skill("default", "d")},
        {"description from the name line", "---\nname: x\n---\nText\n", skill("x", "name: x")},
        {"heading", "\n\n  \n## Build the app ##\nmore\n", skill("default", "Build the app")},
        {"tabs stay", "\t# Tab\n", skill("default", "\t# Tab")},
        {"unclosed front matter", "---\nname: x\n", skill("default", "name: x")},
        {"dashes skipped", "---\n----- \n# Titel\n", skill("default", "Titel")},
        {"windows line ends", "---\r\nname: x\r\n---\r\n", skill("default", "name: x\r")},
        {"empty file", "", skill("default", "")},
        {"long description", "---\ndescription: " + longText.toUtf8() + "\n---\n", skill("default", longText.left(240))},
        {"cut between characters", combining.toUtf8(), skill("default", combining.left(480))},
        {"not utf-8", "---\nname: \xff\xfe\n---\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // The file lies in a folder called s, yet the expected fallback name is "default": it
        // comes from the argument, not from the path.
        const QString file = writeFile(root() + QStringLiteral("/s/SKILL.md"), c.content);
        EXPECT_EQ(parseSkillFile(file, QStringLiteral("default"), Source::user), c.expected) << c.name;
    }
    EXPECT_EQ(parseSkillFile(root() + QStringLiteral("/none.md"), QStringLiteral("d"), Source::user), std::nullopt);
    // The folder /s exists because the loop above wrote into it, so this is the case of a path
    // that exists but is no file.
    EXPECT_EQ(parseSkillFile(root() + QStringLiteral("/s"), QStringLiteral("d"), Source::user), std::nullopt);
}

TEST_F(SkillsTest, DiscoverListsProjectThenUserInNameOrder) {
    // Writes a description and no name, so each expected name must come from the folder or, for
    // commands, from the file name without .md.
    const auto skillFile = [&](const QString& path, const QString& description) {
        writeFile(path, ("---\ndescription: " + description + "\n---\n").toUtf8());
    };
    const QString userXcode = home() + QStringLiteral("/Library/Developer/Xcode/CodingAssistant/ClaudeAgentConfig/skills");
    const QString userSkills = home() + QStringLiteral("/.claude/skills");
    const QString userCommands = home() + QStringLiteral("/.claude/commands");
    const QString projectSkills = project() + QStringLiteral("/.claude/skills");
    const QString projectCommands = project() + QStringLiteral("/.claude/commands");

    skillFile(projectSkills + QStringLiteral("/skill 10/SKILL.md"), QStringLiteral("p10"));
    skillFile(projectSkills + QStringLiteral("/Skill 2/SKILL.md"), QStringLiteral("p2"));
    skillFile(projectSkills + QStringLiteral("/review/SKILL.md"), QStringLiteral("project review"));
    skillFile(projectSkills + QStringLiteral("/deploy/SKILL.md"), QStringLiteral("skill deploy"));
    // Neither entry may appear: a skill is a folder with SKILL.md in it, not a file lying directly
    // in skills, nor a folder lacking that file.
    writeFile(projectSkills + QStringLiteral("/README.md"), "a plain file");
    writeFile(projectSkills + QStringLiteral("/empty/notes.txt"), "no skill file");
    // Collides with the skill folder deploy of the same project; the skill wins over the command.
    skillFile(projectCommands + QStringLiteral("/deploy.md"), QStringLiteral("command deploy"));
    skillFile(projectCommands + QStringLiteral("/alpha.md"), QStringLiteral("command alpha"));
    // This file and the next two are left out: the extension must be lower-case, sub-folders of
    // commands are not searched, and a bare .md leaves no name.
    skillFile(projectCommands + QStringLiteral("/notes.MD"), QStringLiteral("upper-case extension"));
    skillFile(projectCommands + QStringLiteral("/sub/deep.md"), QStringLiteral("in a sub-folder"));
    skillFile(projectCommands + QStringLiteral("/.md"), QStringLiteral("no name"));
    skillFile(userXcode + QStringLiteral("/Beta/SKILL.md"), QStringLiteral("xcode beta"));
    // beta and Beta must exist side by side, which needs a case-sensitive file system. Only the
    // exact name counts as a duplicate, so the Xcode folder's Beta hides the second one here but
    // not beta.
    skillFile(userSkills + QStringLiteral("/beta/SKILL.md"), QStringLiteral("user beta"));
    skillFile(userSkills + QStringLiteral("/Beta/SKILL.md"), QStringLiteral("hidden by xcode"));
    // Hidden by the project's skill review, as one name is listed once and the project comes
    // before the user.
    skillFile(userCommands + QStringLiteral("/review.md"), QStringLiteral("user review"));
    skillFile(userCommands + QStringLiteral("/a.md"), QStringLiteral("user a"));

    // Beta and beta are equal for skillOrder, so their order here is that of the folders they come
    // from, Xcode first.
    const QList<ZRSkill> expected = {
        {QStringLiteral("alpha"), QStringLiteral("command alpha"), Source::project},
        {QStringLiteral("deploy"), QStringLiteral("skill deploy"), Source::project},
        {QStringLiteral("review"), QStringLiteral("project review"), Source::project},
        {QStringLiteral("Skill 2"), QStringLiteral("p2"), Source::project},
        {QStringLiteral("skill 10"), QStringLiteral("p10"), Source::project},
        {QStringLiteral("a"), QStringLiteral("user a"), Source::user},
        {QStringLiteral("Beta"), QStringLiteral("xcode beta"), Source::user},
        {QStringLiteral("beta"), QStringLiteral("user beta"), Source::user},
    };
    EXPECT_EQ(discoverSkills(project()), expected);
}

TEST_F(SkillsTest, NameOrderIgnoresCaseAndReadsNumbers) {
    const auto user = [](const char* name) { return ZRSkill{QString::fromUtf8(name), {}, Source::user}; };
    // Digits compare as a number, so 2 comes before 10 although the character '1' sorts before
    // '2'.
    EXPECT_TRUE(skillOrder(user("Skill 2"), user("skill 10")));
    EXPECT_FALSE(skillOrder(user("skill 10"), user("Skill 2")));
    EXPECT_TRUE(skillOrder(user("apple"), user("Banana")));
    EXPECT_TRUE(skillOrder(user("x9"), user("X10")));
    // Names that differ only in case are equal: neither may come before the other, in both
    // directions, as a sort's comparison requires.
    EXPECT_FALSE(skillOrder(user("Same"), user("same")));
    EXPECT_FALSE(skillOrder(user("same"), user("Same")));
    // The source is compared before the name, so a project's z precedes a user's a.
    EXPECT_TRUE(skillOrder(ZRSkill{QStringLiteral("z"), {}, Source::project}, user("a")));
}

TEST_F(SkillsTest, NothingToFind) {
    // No file is written beforehand, so absent folders must give an empty list rather than a
    // failure.
    EXPECT_TRUE(discoverSkills(project()).isEmpty());
}

} // namespace
