#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace pontavo {

// This Mac's stable identifier: read from "hostIdentifier" in the user defaults once per run,
// made (a lower-case random UUID) and stored when there is none. An empty stored identifier
// counts as none: it would name the same project records as a host without identifier.
QString hostIdentifier();
// Forgets the identifier read in this run, as a new run would.
void resetHostIdentifierForTesting();

// The display name of this machine: its pretty host name, else its network host name.
QString currentHostName();

// The PRETTY_HOSTNAME of a machine-info file's text; none when unset or empty.
std::optional<QString> prettyHostName(const QByteArray& machineInfo);

} // namespace pontavo
