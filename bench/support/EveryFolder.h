#pragma once

#include "platform/FolderWatch.h"
#include "workspace/discovery/ProjectDiscovery.h"

// Discovery with every folder looked at, the watch that spares those without a change off for
// the call: the warm discovery that idle passes are held to.
inline QList<pontavo::ProjectSummary> loadLookingAtEveryFolder() {
    pontavo::FolderWatch::setAvailable(false);
    QList<pontavo::ProjectSummary> projects = pontavo::ProjectSummary::load();
    pontavo::FolderWatch::setAvailable(true);
    return projects;
}
