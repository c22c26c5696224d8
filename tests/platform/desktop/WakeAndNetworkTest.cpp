/*
 * Covers waking and connectivity: the logind sleep signal on a private bus, the parsing of netlink
 * route dumps, and the first report of the network monitor. For the parser, message() and done()
 * turn a Route into the bytes of a kernel answer and feed them to DefaultRouteDump without a
 * socket. The last test runs the real monitor on whatever network the machine has.
 */
#include "platform/desktop/NetworkPathMonitor.h"
#include "platform/desktop/WakeMonitor.h"

#include "support/Async.h"
#include "support/PrivateBus.h"

#include <QDBusMessage>

#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <linux/rtnetlink.h>

#include <cstring>

namespace pontavo {
namespace {

TEST(WakeMonitorTest, OnlyTheEndOfASuspendCountsAsAWake) {
    test::PrivateBus bus;
    ASSERT_TRUE(bus.isRunning());
    test::FakeService logind(bus.connect(), QStringLiteral("org.freedesktop.login1"),
                             [](const QDBusMessage&) { return false; });
    LogindWakeMonitor monitor(bus.connect());
    int wakes = 0;
    QObject::connect(&monitor, &WakeMonitor::didWake, [&] { ++wakes; });
    // A D-Bus signal reaches only those subscribed when it is sent, so the monitor's subscription
    // gets time to take effect first.
    test::settle();

    // The signal carries true just before the suspend and false after it, so this pair is one full
    // sleep and must count once.
    for (bool starting : {true, false}) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << starting;
        logind.connection().send(signal);
    }
    ASSERT_TRUE(test::runUntil([&] { return wakes > 0; }));
    // The condition never holds, which makes this a plain wait of 200 ms in which a wrongly
    // counted second wake would show.
    test::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(wakes, 1);
}

// The defaults describe a usable IPv4 default route: destination length 0, unicast, main table.
// Each case changes only the fields it is about.
struct Route {
    unsigned char family = AF_INET;
    unsigned char dstLen = 0;
    unsigned char type = RTN_UNICAST;
    unsigned table = RT_TABLE_MAIN;
    bool tableAsAttribute = false; // tables above 255 come only as RTA_TABLE
    unsigned flags = 0;
};

QByteArray message(const Route& r) {
    // Sized for the larger form and zero-filled, then cut at the end: 16 bytes of header and 12 of
    // rtmsg make 28, and the table attribute adds 8 for 36.
    QByteArray bytes(NLMSG_SPACE(sizeof(rtmsg) + RTA_SPACE(sizeof(uint32_t))), '\0');
    auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
    header->nlmsg_type = RTM_NEWROUTE;
    header->nlmsg_flags = NLM_F_MULTI;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
    route->rtm_family = r.family;
    route->rtm_dst_len = r.dstLen;
    route->rtm_type = r.type;
    route->rtm_flags = r.flags;
    // rtm_table is a single byte and cannot hold a number such as 1000, so the compat value stands
    // there and the attribute carries the real table.
    route->rtm_table = r.tableAsAttribute ? RT_TABLE_COMPAT : r.table;
    header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    if (r.tableAsAttribute) {
        auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(route) + NLMSG_ALIGN(sizeof(rtmsg)));
        attr->rta_type = RTA_TABLE;
        attr->rta_len = RTA_LENGTH(sizeof(uint32_t));
        std::memcpy(RTA_DATA(attr), &r.table, sizeof(uint32_t));
        header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(sizeof(uint32_t));
    }
    // Cut at the aligned length, so that messages can be joined and the next header starts where a
    // netlink reader looks for it.
    bytes.truncate(NLMSG_ALIGN(header->nlmsg_len));
    return bytes;
}

// The end message carries an int error code, left at 0 here for a dump that succeeded.
QByteArray done() {
    QByteArray bytes(NLMSG_SPACE(sizeof(int)), '\0');
    auto* header = reinterpret_cast<nlmsghdr*>(bytes.data());
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_len = NLMSG_LENGTH(sizeof(int));
    return bytes;
}

TEST(DefaultRouteDumpTest, CountsOnlyUsableDefaultRoutesOfTheMainTable) {
    const struct {
        const char* name;
        Route route;
        int expected;
    } cases[] = {
        {"IPv4 default", {}, 1},
        {"IPv6 default", {.family = AF_INET6}, 1},
        {"a subnet route", {.dstLen = 24}, 0},
        {"an unreachable default", {.type = RTN_UNREACHABLE}, 0},
        {"a default of another table", {.table = 100}, 0},
        {"main table as attribute", {.table = RT_TABLE_MAIN, .tableAsAttribute = true}, 1},
        {"other table as attribute", {.table = 1000, .tableAsAttribute = true}, 0},
        {"a default on a link that is down", {.family = AF_INET6, .flags = RTNH_F_LINKDOWN}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DefaultRouteDump dump;
        // The end arrives in a later read than the route.
        dump.feed(message(c.route));
        EXPECT_FALSE(dump.done());
        dump.feed(done());
        EXPECT_TRUE(dump.done());
        EXPECT_FALSE(dump.failed());
        EXPECT_EQ(dump.defaultRoutes(), c.expected);
    }

    DefaultRouteDump several;
    // All messages arrive in one read, so the parser has to step from one to the next. The /8
    // route does not count, which leaves the IPv4 and IPv6 defaults.
    several.feed(message(Route{}) + message(Route{.dstLen = 8}) + message(Route{.family = AF_INET6}) + done());
    EXPECT_EQ(several.defaultRoutes(), 2);
}

TEST(NetworkPathMonitorTest, ReportsTheCurrentStateSoonAfterStart) {
    LinuxNetworkPathMonitor monitor;
    int reports = 0;
    QObject::connect(&monitor, &NetworkPathMonitor::pathUpdated, [&](bool) { ++reports; });
    monitor.start();
    EXPECT_EQ(reports, 0); // never inline
    // Whether the path is up depends on the machine, so only the arrival of the report is checked,
    // not its value.
    EXPECT_TRUE(test::runUntil([&] { return reports == 1; }, std::chrono::seconds(5)));
}

} // namespace
} // namespace pontavo
