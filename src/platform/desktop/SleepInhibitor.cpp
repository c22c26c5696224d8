/*
 * Acquires a sleep inhibition over D-Bus in the background while the caller already has its hold.
 * The hold and the acquiring task share one State: the task stores what the service granted, and
 * the hold's destructor releases it. Whichever comes second does the letting go, so the order of
 * answer and release does not matter. State has no lock, so both must run on the same thread.
 */
#include "platform/desktop/SleepInhibitor.h"

#include "platform/async/Spawn.h"
#include "platform/async/Task.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

#include <qcoro/qcorodbus.h>

#include <fcntl.h>
#include <unistd.h>

namespace pontavo {

namespace {
constexpr int kCallTimeoutMs = 10'000;
constexpr uint kPortalInhibitSuspend = 4;
const QString kWho = QStringLiteral("Pontavo");
} // namespace

SleepInhibitor::Hold::~Hold() = default;
SleepInhibitor::~SleepInhibitor() = default;

// Shared between a hold and the task that acquires its inhibition.
struct DbusSleepInhibitor::State {
    QDBusConnection session;
    // Set once and never cleared; it tells a task that is still waiting that nobody wants the
    // inhibition any more.
    bool released = false;
    QString portalRequest; // object path of the portal's request, while held through the portal
    int fd = -1;           // logind's descriptor, while held through logind

    explicit State(QDBusConnection s) : session(std::move(s)) {}

    // May run twice, from the hold and again from the task when a late answer arrives. Each
    // resource is cleared once it is let go, so nothing is closed a second time.
    void release() {
        released = true;
        if (!portalRequest.isEmpty()) {
            QDBusMessage close = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.portal.Desktop"), portalRequest,
                QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close"));
            // The reply is not awaited, since a destructor calls this and cannot wait.
            session.asyncCall(close, kCallTimeoutMs);
            portalRequest.clear();
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

namespace {

class DbusHold : public SleepInhibitor::Hold {
public:
    explicit DbusHold(std::shared_ptr<DbusSleepInhibitor::State> state) : m_state(std::move(state)) {}
    ~DbusHold() override { m_state->release(); }

private:
    std::shared_ptr<DbusSleepInhibitor::State> m_state;
};

// The parameters are taken by value because the coroutine goes on after its caller's arguments may
// be gone; the shared pointer keeps State alive even if the hold ends meanwhile.
Task<bool> inhibitThroughPortal(std::shared_ptr<DbusSleepInhibitor::State> state, QString reason) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    QVariantMap options{{QStringLiteral("reason"), reason}};
    call << QString() << kPortalInhibitSuspend << options;
    QDBusPendingCall pending = state->session.asyncCall(call, kCallTimeoutMs);
    const QDBusMessage reply = co_await pending;
    // An error reply, which a timeout also produces, returns false and so leads on to logind.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return false;
    const QString request = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
    if (request.isEmpty()) co_return false;
    // Stored before the check below, because release() closes only what State already holds.
    state->portalRequest = request;
    if (state->released) state->release(); // let go of what arrived after the hold ended
    co_return true;
}

Task<void> inhibitThroughLogind(std::shared_ptr<DbusSleepInhibitor::State> state, QDBusConnection system,
                                QString reason) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle:sleep") << kWho << reason << QStringLiteral("block");
    QDBusPendingCall pending = system.asyncCall(call, kCallTimeoutMs);
    const QDBusMessage reply = co_await pending;
    // There is no further service to try, so the machine stays unheld and nobody is told.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) co_return;
    const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
    if (!descriptor.isValid()) co_return;
    // Our own close-on-exec copy; the message's copy closes with it.
    state->fd = ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    // logind keeps the inhibition until the last copy of the descriptor is closed. If the hold
    // ended during the call, this closes our copy, and the one in the reply goes when the
    // coroutine ends.
    if (state->released) state->release();
}

Task<void> acquire(std::shared_ptr<DbusSleepInhibitor::State> state, QDBusConnection system, QString reason) {
    const bool viaPortal = co_await inhibitThroughPortal(state, reason);
    // The second test spares the logind call when the portal refused but the hold has ended in the
    // meantime.
    if (viaPortal || state->released) co_return;
    co_await inhibitThroughLogind(state, std::move(system), std::move(reason));
}

} // namespace

DbusSleepInhibitor::DbusSleepInhibitor(QDBusConnection session, QDBusConnection system)
    : m_session(std::move(session)), m_system(std::move(system)) {}

std::unique_ptr<SleepInhibitor::Hold> DbusSleepInhibitor::hold(const QString& reason) {
    auto state = std::make_shared<State>(m_session);
    spawn(acquire(state, m_system, reason));
    // Returned without waiting for the services, so having a hold does not mean that sleep is
    // blocked yet.
    return std::make_unique<DbusHold>(std::move(state));
}

} // namespace pontavo
