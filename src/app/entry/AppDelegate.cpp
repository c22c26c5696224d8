/*
 * Keeps the push listener that the database hands out and turns its callback into a post on the
 * shared bus.
 */
#include "app/entry/AppDelegate.h"

#include "platform/Bus.h"
#include "remote/executor/CloudZoneChanged.h"

namespace pontavo {

void AppDelegate::applicationDidFinishLaunching(clouddb::CloudDatabase& database) {
    m_pushes = database.listenForPushes(&AppDelegate::didReceiveRemoteNotification);
}

void AppDelegate::didReceiveRemoteNotification() { Bus::shared().post(cloudZoneChanged); }

} // namespace pontavo
