/*
 * Checks the function that tells the publisher which update to announce: it gives a version only
 * while the checker's state is Available, and it may be called after the checker is gone.
 */
#include "app/entry/CorvessaHostApp.h"

#include "support/Hermetic.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace pontavo {
namespace {

TEST(VersionProviderTest, AnnouncesOnlyAnAvailableReleaseOfACheckerThatStillExists) {
    ManualClock clock;
    auto checker = std::make_unique<UpdateChecker>(clock, UpdateSettings{});
    const CloudPublisher::VersionProvider provider = CorvessaHostApp::availableUpdateVersion(*checker);
    const HostRelease release{.version = QStringLiteral("2.1"), .build = QStringLiteral("9")};
    const struct {
        const char* name;
        UpdateChecker::State state;
        std::optional<QString> version;
    } cases[] = {
        {"available", UpdateChecker::Available{release}, QStringLiteral("2.1")},
        {"installing", UpdateChecker::Installing{QStringLiteral("Lade Version 2.1 …")}, std::nullopt},
        {"failed", UpdateChecker::Failed{QStringLiteral("x")}, std::nullopt},
        {"idle", UpdateChecker::Idle{}, std::nullopt},
        {"checking", UpdateChecker::Checking{}, std::nullopt},
        {"up to date", UpdateChecker::UpToDate{}, std::nullopt},
    };
    // One provider serves all cases, so it has to read the state at each call instead of keeping
    // the one it was made with.
    for (const auto& c : cases) {
        checker->setState(c.state);
        EXPECT_EQ(provider(), c.version) << c.name;
    }
    checker->setState(UpdateChecker::Available{release});
    // The state was Available just before, so an empty answer can only come from the checker being
    // gone.
    checker.reset();
    EXPECT_EQ(provider(), std::nullopt);
}

} // namespace
} // namespace pontavo
