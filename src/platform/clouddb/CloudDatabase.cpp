#include "platform/clouddb/CloudDatabase.h"

namespace pontavo::clouddb {

PushListener::~PushListener() = default;
CloudDatabase::~CloudDatabase() = default;
KeyValueStore::~KeyValueStore() = default;

} // namespace pontavo::clouddb
