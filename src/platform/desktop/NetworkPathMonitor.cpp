/*
 * Reports whether a default route exists, either from Qt's NetworkManager backend or, when that
 * cannot be loaded, from rtnetlink. On the netlink way one socket receives change notifications
 * and a second one carries route dumps; a notification triggers a dump, and the finished dump's
 * route count gives the state. Both ways end in report(), which drops repeats. Only one dump is in
 * flight at a time, and m_dump being set marks it.
 */
#include "platform/desktop/NetworkPathMonitor.h"

#include <QNetworkInformation>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pontavo {

NetworkPathMonitor::~NetworkPathMonitor() = default;

namespace {

bool usableDefaultRoute(const nlmsghdr* header) {
    if (header->nlmsg_type != RTM_NEWROUTE) return false;
    // The route header may be read only once the message is known to be long enough for it.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return false;
    if (route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return false;
    // The header's field has only 8 bits, so an id such as 1000 does not fit and comes in the
    // RTA_TABLE attribute, which therefore takes precedence.
    unsigned table = route->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
        if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof(uint32_t)) {
            std::memcpy(&table, RTA_DATA(attr), sizeof(uint32_t));
        }
    }
    return table == RT_TABLE_MAIN;
}

int openRouteSocket(unsigned groups) {
    // Non-blocking, because the readers call recv until nothing is left and would otherwise hang
    // on the main thread.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// A dump may be spread over several receives, so the count and flags add up across calls.
// NLMSG_NEXT also lowers length, which is what ends the loop.
void DefaultRouteDump::feed(const QByteArray& bytes) {
    int length = static_cast<int>(bytes.size());
    for (auto* header = reinterpret_cast<const nlmsghdr*>(bytes.constData()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_DONE) {
            m_done = true;
        } else if (header->nlmsg_type == NLMSG_ERROR) {
            m_done = true;
            m_failed = true;
        } else if (usableDefaultRoute(header)) {
            ++m_defaultRoutes;
        }
    }
}

LinuxNetworkPathMonitor::LinuxNetworkPathMonitor(QObject* parent) : NetworkPathMonitor(parent) {}

LinuxNetworkPathMonitor::~LinuxNetworkPathMonitor() {
    if (m_events >= 0) ::close(m_events);
    if (m_dumpSocket >= 0) ::close(m_dumpSocket);
}

void LinuxNetworkPathMonitor::start() {
    if (QNetworkInformation::loadBackendByName(u"networkmanager")) {
        QNetworkInformation* info = QNetworkInformation::instance();
        // A default route counts, as elsewhere; connectivity beyond it is not required.
        auto satisfied = [](QNetworkInformation::Reachability r) {
            // Unknown passes this test too, so a backend that cannot tell is taken as having a
            // path.
            return r != QNetworkInformation::Reachability::Disconnected &&
                   r != QNetworkInformation::Reachability::Local;
        };
        connect(info, &QNetworkInformation::reachabilityChanged, this,
                [this, satisfied](QNetworkInformation::Reachability r) { report(satisfied(r)); });
        // Reads the state when the event loop runs, not now, so callers can still connect after
        // start() returns.
        QTimer::singleShot(0, this, [this, info, satisfied] { report(satisfied(info->reachability())); });
        return;
    }
    startNetlink();
}

void LinuxNetworkPathMonitor::startNetlink() {
    // Subscribed before the first dump is requested, so a change during that dump is queued and
    // not lost.
    m_events = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                               RTMGRP_IPV6_ROUTE);
    m_dumpSocket = openRouteSocket(0);
    if (m_dumpSocket < 0) {
        // Without netlink nothing can be learnt; report a usable path once so nobody waits.
        QTimer::singleShot(0, this, [this] { report(true); });
        return;
    }
    if (m_events >= 0) {
        m_eventNotifier = new QSocketNotifier(m_events, QSocketNotifier::Read, this);
        connect(m_eventNotifier, &QSocketNotifier::activated, this, &LinuxNetworkPathMonitor::readEvents);
    }
    m_dumpNotifier = new QSocketNotifier(m_dumpSocket, QSocketNotifier::Read, this);
    connect(m_dumpNotifier, &QSocketNotifier::activated, this, &LinuxNetworkPathMonitor::readDump);
    requestDump();
}

void LinuxNetworkPathMonitor::requestDump() {
    // The running dump may already have passed the route that changed, so its answer cannot be
    // relied on for this change. Several requests during one dump lead to a single further one.
    if (m_dump) {
        m_dumpAgain = true;
        return;
    }
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++m_sequence;
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(m_dumpSocket, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof(kernel)) < 0) {
        // m_dump stays empty here, so the next notification can try again.
        return;
    }
    m_dump = std::make_unique<DefaultRouteDump>();
}

void LinuxNetworkPathMonitor::readEvents() {
    // The notifications only say that something changed; IPv4 routes that go with an address
    // vanish without one, so the routes are listed anew each time.
    char buffer[16384];
    // Emptying the socket first turns a burst of notifications into one dump request.
    bool changed = false;
    while (::recv(m_events, buffer, sizeof(buffer), 0) > 0) changed = true;
    if (errno == ENOBUFS) changed = true; // events were dropped
    if (changed) requestDump();
}

void LinuxNetworkPathMonitor::readDump() {
    QByteArray buffer(65536, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::recv(m_dumpSocket, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        if (!m_dump) continue;
        // fromRawData does not copy: feed must be finished with the bytes before the next recv
        // overwrites the buffer.
        m_dump->feed(QByteArray::fromRawData(buffer.constData(), n));
        if (!m_dump->done()) continue;
        const bool failed = m_dump->failed();
        const bool satisfied = m_dump->defaultRoutes() > 0;
        // Cleared before requestDump() below, which would otherwise see a dump in flight and only
        // set m_dumpAgain again.
        m_dump.reset();
        // A failed dump says nothing about the routes, so the last reported state stands.
        if (!failed) report(satisfied);
        if (m_dumpAgain) {
            m_dumpAgain = false;
            requestDump();
        }
    }
}

void LinuxNetworkPathMonitor::report(bool satisfied) {
    // The initial -1 equals neither 0 nor 1, so the first state is passed on whichever it is.
    if (m_last == int(satisfied)) return;
    m_last = int(satisfied);
    emit pathUpdated(satisfied);
}

} // namespace pontavo
