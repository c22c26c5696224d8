#pragma once

#include "platform/Error.h"

namespace pontavo {

// Why a phone command could not be carried out. The localized text is what the phone shows on
// the failed command; the debug text is the bare case name, for the host log.
class RemoteCommandError : public Error {
public:
    enum class Code {
        expired,
        notShared,
        notRunning,
        unknownPrompt,
        invalidAnswer,
        attachmentMissing,
        imageMissing,
        invalidNewSession,
        outsideProject,
        fileMissing,
        unknownMode,
        hostEnded,
        invalidSession,
    };

    explicit RemoteCommandError(Code code);

    Code code() const { return m_code; }
    static QString caseName(Code code);

    friend bool operator==(const RemoteCommandError& a, const RemoteCommandError& b) { return a.m_code == b.m_code; }

private:
    Code m_code;
};

} // namespace pontavo
