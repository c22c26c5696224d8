/*
 * Answers a browse command by checking its root, reading the path in the background and sending
 * the result as an attachment that carries the command's own identifier.
 */
#include "remote/browse/Browse.h"

#include "platform/async/Background.h"
#include "remote/executor/CommandPayload.h"
#include "remote/executor/RemoteCommandError.h"
#include "remote/browse/ProjectFileReader.h"

namespace pontavo {

Task<void> browse(CloudStore& store, SharedProjects shared, ZRCommand command) {
    const std::optional<QJsonObject> object = readPayloadObject(command.answerJSON);
    if (!object) throw RemoteCommandError(RemoteCommandError::Code::notShared);
    const QJsonObject& payload = *object;
    // The string test runs before any background work, so an unshared root fails without a file
    // being read.
    const QString root = ProjectBoundary::sharedRoot(payload, shared);
    // Copies are captured because the work runs in the background.
    auto work = [root, path = command.text, shared] { return ProjectFileReader::read(root, path, shared); };
    ProjectFileReader::Result result = co_await inBackground(std::move(work));
    ZRAttachment attachment{
        .id = command.id,
        .sessionID = command.sessionID,
        .fileName = result.fileName,
        .kind = result.kind,
        .byteCount = result.byteCount,
    };
    co_await sendResult(store, std::move(attachment), std::move(result.file));
}

} // namespace pontavo
