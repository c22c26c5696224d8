#pragma once

#include "platform/async/Task.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace pontavo {

class CloudStore;

// Saves and deletes one sample of each record type the host writes (notifications aside), so
// the development schema knows every type and field. One line per type goes to `report`;
// true when every save and delete succeeded.
Task<bool> seedSchemaRecords(CloudStore& store, std::function<void(QString)> report);

struct SchemaSeedingResult {
    QStringList lines;
    int exitStatus = 1;
};

// The "--seed-schema" run: seeds, then writes every line to standard output and to the host
// log ("schema"). The caller ends the process with the exit status.
Task<SchemaSeedingResult> seedSchema(CloudStore& store);

} // namespace pontavo
