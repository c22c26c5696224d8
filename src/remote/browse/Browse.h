#pragma once

#include "cloud/store/CloudStore.h"
#include "cloud/records/ZRCommand.h"
#include "platform/async/Task.h"
#include "remote/boundary/ProjectBoundary.h"

namespace pontavo {

// The phone's look into a shared project: the command's `text` is the path, its payload's
// "root" the shared project it must lie in. The result goes out as the attachment
// "att-" + command id. Throws the JSON reader's error, RemoteCommandError (notShared,
// outsideProject, fileMissing), and the errors of reading, writing and saving.
Task<void> browse(CloudStore& store, SharedProjects shared, ZRCommand command);

} // namespace pontavo
