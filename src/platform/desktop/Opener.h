#pragma once

#include <QString>

namespace pontavo {

// Hands a file or folder to the desktop, which shows it in its file manager or opens it with
// the user's program for it. Does not wait and reports nothing.
class Opener {
public:
    virtual ~Opener();
    virtual void open(const QString& path) = 0;
};

// The "open" tool (xdg-open here, overridable by PONTAVO_OPEN); the toolkit's desktop services
// when that cannot be started.
class DesktopOpener : public Opener {
public:
    void open(const QString& path) override;
};

} // namespace pontavo
