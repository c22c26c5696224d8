/*
 * Tests how a project folder gets its icon. The search goes from PNGs in asset catalogs to an Icon
 * Composer bundle exported by ictool, and then to the icons of built apps in DerivedData; a source
 * that yields nothing hands over to the next. Each test lays out files below a temporary project
 * or home folder and compares the paths found, or the size and middle colour of the resulting PNG.
 * The base fixture supplies replacement tools, whose output and exit status come from the scenario
 * folder and whose calls are recorded.
 */
#include "workspace/xcode/XcodeFakeTools.h"

#include "workspace/projects/ProjectIcon.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <plist/plist.h>

#include <cstdlib>

using namespace pontavo;
using namespace pontavo::test;

namespace {

// Each picture has a single colour, so the middle pixel of the result identifies the source it was
// made from.
QByteArray image(int size, QColor colour, const char* format = "png") {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(colour);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(img)) << qPrintable(writer.errorString());
    return out;
}

// Size and colour of the middle pixel of a PNG.
std::pair<QSize, QRgb> decoded(const std::optional<QByteArray>& png) {
    // Without a readable picture the result is an invalid size and colour 0, which equals none of
    // the expected pairs.
    if (!png) return {};
    const QImage img = QImage::fromData(*png, "PNG");
    if (img.isNull()) return {};
    // The alpha byte is forced to 255 because qRgb() builds opaque values, and the comparison
    // covers all four bytes.
    return {img.size(), img.pixel(img.width() / 2, img.height() / 2) | 0xff000000};
}

QByteArray infoPlist(const QString& workspacePath, bool binary) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "WorkspacePath", plist_new_string(workspacePath.toUtf8().constData()));
    plist_dict_set_item(dict, "LastAccessedDate", plist_new_string("heute"));
    char* data = nullptr;
    uint32_t length = 0;
    if (binary) plist_to_bin(dict, &data, &length);
    else plist_to_xml(dict, &data, &length);
    // The length is needed because a binary property list contains zero bytes. The bytes are
    // copied, so the library's buffer can be freed right after.
    QByteArray out(data, static_cast<qsizetype>(length));
    std::free(data);
    // The dictionary owns the strings set into it, so freeing it frees them too.
    plist_free(dict);
    return out;
}

class IconDiscoveryTest : public XcodeFakeTest {
protected:
    void SetUp() override {
        XcodeFakeTest::SetUp();
        m_project = projectFolder();
    }
    // Contents.json is written even without pictures, so the set exists but is empty. It lists no
    // file names, so icons have to be found by looking into the folder.
    QString iconSet(const QString& relative, const std::vector<std::pair<QString, QByteArray>>& files = {}) const {
        const QString dir = m_project + u'/' + relative;
        writeFile(dir + QStringLiteral("/Contents.json"), "{}");
        for (const auto& [name, bytes] : files) writeFile(dir + u'/' + name, bytes);
        return dir;
    }
    // A count of 0 creates nothing, not even the folder.
    void filler(const QString& relative, int count) const {
        for (int i = 0; i < count; ++i) writeFile(m_project + u'/' + relative + QStringLiteral("/f%1.swift").arg(i), "x");
    }
    QString derivedData() const { return home() + QStringLiteral("/Library/Developer/Xcode/DerivedData"); }

    QString m_project;
};

const QRgb kRed = qRgb(255, 0, 0), kBlue = qRgb(0, 0, 255), kGreen = qRgb(0, 255, 0);

TEST_F(IconDiscoveryTest, AssetCatalogIconFromItsWidestPng) {
    const QString set = iconSet("App/Assets.xcassets/AppIcon.appiconset",
                                {{"a-60.png", image(60, Qt::blue)}, {"b-1024.PNG", image(1024, Qt::red)},
                                 {"c-1024.png", image(1024, Qt::green)}, {"notes.txt", "x"}});
    // The suffix matches in any case and the text file is left out. Pictures of all sizes are
    // listed here; the choice by width comes later, in findProjectIcon.
    EXPECT_EQ(ProjectIcon::assetCatalogIcons(m_project),
              (QStringList{set + "/a-60.png", set + "/b-1024.PNG", set + "/c-1024.png"}));
    EXPECT_EQ(decoded(ProjectIcon::findProjectIcon(m_project)), (std::pair{QSize(192, 192), kRed}))
        << "the first of the widest wins";
    EXPECT_TRUE(calls().empty()) << "no tool runs when the catalog has an icon";
}

TEST_F(IconDiscoveryTest, ChoosingAmongIconSets) {
    struct Case {
        const char* name;
        std::vector<std::pair<QString, int>> sets; // icon set path, filler files beside its catalog
        // Relative to the project; empty means that no set may be found.
        QString expected;
    };
    // A set named exactly AppIcon goes before others, whatever their size: 20 filler files do not
    // help AppIcon-Beta. Among equals, the number of items in the folder around the catalog
    // decides. The depth cases put the set on the seventh and the eighth level below the project.
    const std::vector<Case> cases{
        {"AppIcon beats a larger AppIcon-Beta",
         {{"Beta/Assets.xcassets/AppIcon-Beta.appiconset", 20}, {"App/Assets.xcassets/AppIcon.appiconset", 0}},
         "App/Assets.xcassets/AppIcon.appiconset"},
        {"of two AppIcon sets the larger source folder wins",
         {{"App/Assets.xcassets/AppIcon.appiconset", 1}, {"Widget/Assets.xcassets/AppIcon.appiconset", 3}},
         "Widget/Assets.xcassets/AppIcon.appiconset"},
        {"equal counts keep the first found",
         {{"App/Assets.xcassets/AppIcon.appiconset", 2}, {"Widget/Assets.xcassets/AppIcon.appiconset", 2}},
         "App/Assets.xcassets/AppIcon.appiconset"},
        {"without AppIcon every set competes",
         {{"A/Assets.xcassets/Icon.appiconset", 0}, {"B/Assets.xcassets/Icon.appiconset", 4}},
         "B/Assets.xcassets/Icon.appiconset"},
        {"depth 7 is searched",
         {{"1/2/3/4/5/6/AppIcon.appiconset", 0}}, "1/2/3/4/5/6/AppIcon.appiconset"},
        {"depth 8 is not", {{"1/2/3/4/5/6/7/AppIcon.appiconset", 0}}, ""},
        {"skipped and hidden folders are not entered",
         {{"Pods/X/AppIcon.appiconset", 0}, {"a/node_modules/AppIcon.appiconset", 0}, {".hidden/AppIcon.appiconset", 0},
          {"b/DerivedData/AppIcon.appiconset", 0}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets left from the previous case would compete with this one's, so the project starts
        // empty each time.
        QDir(m_project).removeRecursively();
        for (const auto& [set, fill] : c.sets) {
            iconSet(set, {{"icon.png", image(16, Qt::red)}});
            // Going up twice leads from the set past its catalog to the source folder:
            // `App/Assets.xcassets/AppIcon.appiconset` gives `App`, and the files go to
            // `App/Sources`.
            filler(QFileInfo(QFileInfo(set).path()).path() + "/Sources", fill);
        }
        const QStringList icons = ProjectIcon::assetCatalogIcons(m_project);
        if (c.expected.isEmpty()) EXPECT_TRUE(icons.isEmpty()) << icons.join(',').toStdString();
        else EXPECT_EQ(icons, QStringList{m_project + u'/' + c.expected + "/icon.png"});
    }
}

TEST_F(IconDiscoveryTest, CountFolderItemsSkipsHiddenAndDependencyFolders) {
    for (const char* path : {"a.swift", "b/c.swift", "b/d/e.swift", ".hidden/x", ".git/config", "node_modules/p/q",
                             "b/Pods/x", "Carthage/x", ".build/x", "DerivedData/x", "b/.DS_Store"})
        writeFile(m_project + "/" + path, "x");
    // Folders count as items as well as files, and excluded names are skipped at any depth shown
    // here, with all their content.
    EXPECT_EQ(ProjectIcon::countFolderItems(m_project), 5); // a.swift, b, b/c.swift, b/d, b/d/e.swift
    EXPECT_EQ(ProjectIcon::countFolderItems(root() + "/fehlt"), 0);
}

TEST_F(IconDiscoveryTest, IconComposerExportThroughItsTool) {
    iconSet("App/Assets.xcassets/AppIcon.appiconset"); // holds no PNG: the next source is tried
    QDir().mkpath(m_project + "/App/AppIcon.icon/Assets");
    writeFile(scenario() + "/ictool.png", image(192, Qt::green));
    EXPECT_EQ(decoded(ProjectIcon::findProjectIcon(m_project)), (std::pair{QSize(192, 192), kGreen}));

    const auto runs = callsOf("ictool");
    ASSERT_EQ(runs.size(), 1u);
    // The bundle path, two options, the output path and ten more arguments make 14. Stopping here
    // on a mismatch keeps the index accesses below in range.
    ASSERT_EQ(runs[0].size(), 14);
    EXPECT_EQ(runs[0][0], m_project + "/App/AppIcon.icon");
    EXPECT_EQ(runs[0].mid(1, 2), (QStringList{"--export-image", "--output-file"}));
    // The file name varies between runs, so only its folder, prefix and suffix are checked.
    EXPECT_TRUE(runs[0][3].startsWith(paths::tempDir() + "/icon-") && runs[0][3].endsWith(".png"));
    EXPECT_EQ(runs[0].mid(4), (QStringList{"--platform", "iOS", "--rendition", "Default", "--width", "192", "--height",
                                           "192", "--scale", "1"}));
    EXPECT_TRUE(tempEntries("icon-").isEmpty());

    // A failing tool leaves no file behind, even one it wrote.
    setStatus("ictool", 1);
    EXPECT_EQ(ProjectIcon::iconComposerIcon(m_project), std::nullopt);
    // The second recorded call shows that the tool really ran, so the empty result comes from its
    // exit status.
    EXPECT_EQ(callsOf("ictool").size(), 2u);
    EXPECT_TRUE(tempEntries("icon-").isEmpty());
}

TEST_F(IconDiscoveryTest, DerivedDataAppsOfThisProjectLargestFirst) {
    // The bundle makes the search try Icon Composer first; as its tool cannot be started,
    // DerivedData has to provide the icon.
    QDir().mkpath(m_project + "/App/AppIcon.icon");
    qputenv("PONTAVO_ICTOOL", QFile::encodeName(root() + "/kein-ictool")); // Icon Composer not installed

    const QString mine = derivedData() + "/App-abc";
    writeFile(mine + "/info.plist", infoPlist(m_project + "/App.xcodeproj", true));
    const QString debug = mine + "/Build/Products/Debug-iphonesimulator/App.app";
    writeFile(debug + "/AppIcon60x60@2x.png", image(512, Qt::blue));
    writeFile(debug + "/App", QByteArray(100, 'x'));
    const QString release = mine + "/Build/Products/Release-iphoneos/App.app";
    // These 20000 bytes make the release build the larger app, although the debug build has the
    // wider icon. Only the icons of the largest app are listed.
    writeFile(release + "/App", QByteArray(20000, 'x'));
    writeFile(release + "/AppIcon.icns", image(256, Qt::red, "icns"));
    writeFile(release + "/AppIcon60x60.png", image(60, Qt::blue));
    writeFile(release + "/Info.plist", "x");

    const QString other = derivedData() + "/Other-def";
    writeFile(other + "/info.plist", infoPlist(root() + "/Anderes/Other.xcworkspace", false));
    // This app is larger than both builds above, so it would win if the workspace path in its
    // info.plist were ignored.
    writeFile(other + "/Build/Products/Debug/Other.app/Other", QByteArray(100000, 'x'));
    writeFile(other + "/Build/Products/Debug/Other.app/AppIcon.png", image(1024, Qt::green));
    writeFile(derivedData() + "/Kaputt-1/info.plist", "kein plist");
    // The recorded project lies in a subfolder of this one, which is not enough: it has to be
    // directly in the project folder.
    writeFile(derivedData() + "/Fremd-2/info.plist", infoPlist(m_project + "/Unter/App.xcodeproj", false));
    writeFile(derivedData() + "/Fremd-2/Build/Products/Debug/Big.app/Big", QByteArray(100000, 'x'));

    EXPECT_EQ(ProjectIcon::derivedDataIcons(m_project), (QStringList{release + "/AppIcon.icns", release + "/AppIcon60x60.png"}));
    EXPECT_EQ(decoded(ProjectIcon::findProjectIcon(m_project)), (std::pair{QSize(192, 192), kRed}));
}

TEST_F(IconDiscoveryTest, AppBundleIconsOfBothLayouts) {
    const QString app = root() + "/Mac.app";
    // The files hold no picture, so the selection goes by name alone. The prefix AppIcon is
    // case-sensitive while the suffix is not, and only png and icns are accepted, at the top of
    // the bundle or in Contents/Resources.
    for (const char* name : {"AppIcon.png", "appicon-klein.png", "Contents/Resources/AppIcon.icns",
                             "Contents/Resources/AppIcon.PNG", "Contents/Resources/AppIcon.jpg", "Contents/Resources/Other.icns"})
        writeFile(app + "/" + name, "x");
    EXPECT_EQ(ProjectIcon::appBundleIcons(app),
              (QStringList{app + "/AppIcon.png", app + "/Contents/Resources/AppIcon.PNG", app + "/Contents/Resources/AppIcon.icns"}));
}

TEST_F(IconDiscoveryTest, NoSourceNoIcon) {
    writeFile(m_project + "/Sources/main.swift", "x");
    EXPECT_EQ(ProjectIcon::findProjectIcon(m_project), std::nullopt);
    // A file that is found but cannot be decoded ends in no icon, just like no file at all.
    iconSet("Assets.xcassets/AppIcon.appiconset", {{"broken.png", "kein Bild"}});
    EXPECT_EQ(ProjectIcon::findProjectIcon(m_project), std::nullopt);
    EXPECT_EQ(ProjectIcon::findProjectIcon(root() + "/fehlt"), std::nullopt);
}

} // namespace
