/*
 * Checks LayeredHash by doing the same random work on it and on a std::map, then comparing sizes
 * and lookups. Single and bulk insertions alternate, and pairs of table and map are set aside
 * along the way to be compared at the end.
 */
#include "workspace/transcripts/LayeredHash.h"

#include <QString>

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace pontavo;

namespace {

// Random inserts and replacements, one by one and many at once, with copies taken along the
// way, against a plain map.
TEST(LayeredHashTest, MatchesAPlainMapAndCopiesKeepTheirOwnEntries) {
    std::mt19937 random(7);
    LayeredHash<QString, int> table;
    std::map<QString, int> oracle;
    struct Copy {
        LayeredHash<QString, int> table;
        std::map<QString, int> oracle;
    };
    std::vector<Copy> copies;
    for (int step = 0; step < 5000; ++step) {
        const QString key = QStringLiteral("k%1").arg(random() % 1500);
        const int value = int(random() % 1000);
        if (step % 300 == 0) {
            // Now and then many entries at once, new ones and replacements.
            std::map<QString, int> entries;
            // The bound is drawn again before each pass, so a batch ends at the first draw not
            // above k and may be empty.
            for (int k = 0; k < int(random() % 200); ++k) entries[QStringLiteral("k%1").arg(random() % 1500)] = int(random() % 1000);
            qsizetype added = 0;
            for (const auto& [key, value] : entries) {
                // New keys must be counted before insertSorted puts them in. The map supplies the
                // entries in key order and without duplicates.
                added += table.find(key) ? 0 : 1;
                oracle[key] = value;
            }
            table.insertSorted({entries.begin(), entries.end()}, added);
        }
        table.insert(key, value);
        oracle[key] = value;
        if (step % 700 == 0) copies.push_back({table, oracle});
    }
    ASSERT_EQ(table.size(), qsizetype(oracle.size()));
    // Keys from 1500 on are never inserted, so the last hundred lookups must find nothing.
    for (int k = 0; k < 1600; ++k) {
        const QString key = QStringLiteral("k%1").arg(k);
        const int* found = table.find(key);
        const auto expected = oracle.find(key);
        ASSERT_EQ(found != nullptr, expected != oracle.end()) << k;
        if (found) {
            EXPECT_EQ(*found, expected->second) << k;
        }
    }
    // Checked only now, after the original has changed further, so a write that reached a copy
    // would show.
    for (const Copy& copy : copies) {
        ASSERT_EQ(copy.table.size(), qsizetype(copy.oracle.size()));
        for (const auto& [key, value] : copy.oracle) EXPECT_EQ(*copy.table.find(key), value);
    }
}

} // namespace
