#pragma once

#include <QByteArray>
#include <QString>

namespace pontavo {

// An image sent with a user message: its MIME type and raw bytes.
struct AgentImage {
    QString mediaType; // "image/png", "image/jpeg", ...
    QByteArray data;

    friend bool operator==(const AgentImage&, const AgentImage&) = default;
};

} // namespace pontavo
