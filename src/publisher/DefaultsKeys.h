#pragma once

#include <QLatin1String>

// The user-defaults keys the publisher reads and writes.
namespace pontavo::publisherkeys {

inline constexpr QLatin1String publishingPaused{"publishingPaused"};
inline constexpr QLatin1String sharedProjectPaths{"sharedProjectPaths"};
inline constexpr QLatin1String sharedFolderPaths{"sharedFolderPaths"};
inline constexpr QLatin1String publishedEnds{"publishedEnds"};
inline constexpr QLatin1String numberingWithThinking{"numberingWithThinking"};

} // namespace pontavo::publisherkeys
