/*
 * Counts the callbacks of an Observable under both telling rules.
 */
#include "platform/Observable.h"

#include <QHash>
#include <QString>

#include <gtest/gtest.h>

using namespace pontavo;

namespace {

TEST(ObservableTest, ANewValueTellsOnlyWhenItDiffersAnEntryChangeAlways) {
    int told = 0;
    Observable<QHash<QString, int>> map([&] { ++told; });
    // Equal to the empty starting value, so nothing is told.
    EXPECT_FALSE(map.set({}));
    EXPECT_TRUE(map.set({{"a", 1}}));
    EXPECT_FALSE(map.set({{"a", 1}}));
    EXPECT_EQ(told, 1);
    map.edit([](auto& m) { m.insert("a", 1); }); // same entry again
    map.edit([](auto& m) { m.remove("none"); });
    // One call came from the set that changed the map and two from the edits, although neither
    // edit altered an entry.
    EXPECT_EQ(told, 3);
    EXPECT_EQ(map.get().value("a"), 1);

    int always = 0;
    Observable<QString, Tell::Always> text([&] { ++always; }, QStringLiteral("x"));
    text.set(QStringLiteral("x"));
    text.set(QStringLiteral("x"));
    EXPECT_EQ(always, 2);
    EXPECT_EQ(text.get(), "x");
}

} // namespace
