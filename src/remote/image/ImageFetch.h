#pragma once

#include "cloud/store/CloudStore.h"
#include "platform/async/Task.h"
#include "workspace/discovery/ProjectDiscovery.h"

#include <QString>

namespace pontavo {

// Images sent to the phone keep at most this long an edge, as JPEG of this quality.
inline constexpr int kPhoneImageMaxPixels = 1600;
inline constexpr double kPhoneImageQuality = 0.8;

// Sends the image of a transcript's image item to the phone: downscaled to a JPEG and saved as
// the attachment "att-" + item id ("Bild.jpg") of the session. Throws RemoteCommandError
// imageMissing when the transcript holds no decodable image under that id, and the error of
// the write or the save.
Task<void> fetchImage(CloudStore& store, QString imageItemID, SessionSummary session);

} // namespace pontavo
