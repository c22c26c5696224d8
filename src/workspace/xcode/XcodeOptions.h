#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace pontavo {

// What the phone may choose from for an Xcode job ("options.json").
struct XcodeOptions {
    struct Destination {
        QString id;     // "mac", or the device's or simulator's UDID
        QString name;   // "Dieser Mac", or the device's or simulator's name
        QString kind;   // "mac", "device" or "simulator"
        QString detail; // one line for the phone: platform, version, state
        bool operator==(const Destination&) const = default;
    };

    QString container; // file name of the workspace or project inside the project folder
    QStringList schemes;
    std::vector<Destination> destinations; // this Mac, then devices, then simulators

    bool operator==(const XcodeOptions&) const = default;

    // Compact JSON with "container", "schemes" and "destinations"; empty bytes on failure.
    QByteArray toJson() const;
};

} // namespace pontavo
