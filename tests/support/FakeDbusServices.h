#pragma once

// Fake portal and logind services for a private bus: what the sleep inhibitor talks to.

#include "support/PrivateBus.h"

#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QString>
#include <QVariantList>

#include <poll.h>
#include <unistd.h>

#include <set>
#include <utility>

namespace pontavo::test {

// The desktop portal's inhibit interface: each Inhibit opens a request object until Close.
struct FakePortal {
    explicit FakePortal(QDBusConnection connection, bool refuse = false)
        : service(connection, QStringLiteral("org.freedesktop.portal.Desktop"), [this, refuse](const QDBusMessage& m) {
              if (m.member() == u"Inhibit") {
                  calls << m.arguments();
                  if (refuse) {
                      service.connection().send(
                          m.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotAllowed"), QStringLiteral("no")));
                  } else if (holdReplies) {
                      pending << m;
                  } else {
                      answer(m);
                  }
                  return true;
              }
              if (m.member() == u"Close" && m.interface() == u"org.freedesktop.portal.Request") {
                  active.erase(m.path());
                  service.connection().send(m.createReply());
                  return true;
              }
              return false;
          }) {}

    void answer(const QDBusMessage& m) {
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/t%1").arg(++count);
        active.insert(path);
        service.connection().send(m.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    }
    void answerPending() {
        for (const QDBusMessage& m : std::exchange(pending, {})) answer(m);
    }

    FakeService service;
    QList<QVariantList> calls;
    QList<QDBusMessage> pending;
    std::set<QString> active;
    bool holdReplies = false;
    int count = 0;
};

// logind's Inhibit: hands out the write end of a pipe; the inhibition lasts while any copy of
// it is open, which the read end shows.
struct FakeLogind {
    explicit FakeLogind(QDBusConnection connection)
        : service(connection, QStringLiteral("org.freedesktop.login1"), [this](const QDBusMessage& m) {
              if (m.member() != u"Inhibit") return false;
              calls << m.arguments();
              if (holdReplies) {
                  pending << m;
              } else {
                  answer(m);
              }
              return true;
          }) {}
    ~FakeLogind() {
        for (int fd : readEnds) ::close(fd);
    }

    void answer(const QDBusMessage& m) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        readEnds << fds[0];
        {
            QDBusUnixFileDescriptor handed(fds[1]); // keeps its own copy until sent
            ::close(fds[1]);
            service.connection().send(m.createReply(QVariant::fromValue(handed)));
        }
    }
    void answerPending() {
        for (const QDBusMessage& m : std::exchange(pending, {})) answer(m);
    }
    int active() const {
        int open = 0;
        for (int fd : readEnds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) ++open; // no hang-up yet: a writer is still open
        }
        return open;
    }

    FakeService service;
    QList<QVariantList> calls;
    QList<QDBusMessage> pending;
    QList<int> readEnds;
    bool holdReplies = false;
};

} // namespace pontavo::test
