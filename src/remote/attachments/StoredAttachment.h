#pragma once

#include "cloud/records/ZRAttachment.h"

#include <QString>

namespace pontavo {

// One file the phone sent, after its copy into the attachment folder.
struct StoredAttachment {
    QString fileName; // as the phone named it, unsanitised
    ZRAttachment::Kind kind = ZRAttachment::Kind::file;
    QString url; // the path of the copy

    friend bool operator==(const StoredAttachment&, const StoredAttachment&) = default;
};

} // namespace pontavo
