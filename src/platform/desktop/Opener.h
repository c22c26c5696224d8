#pragma once

#include <QString>

#include <functional>

namespace pontavo {

// Hands a file or folder to the desktop, which shows it in its file manager or opens it with
// the user's program for it. Does not wait; when nothing could take the path, `failed` runs
// later on the main thread with a German sentence saying so.
class Opener {
public:
    using Failed = std::function<void(const QString& why)>;
    virtual ~Opener();
    virtual void open(const QString& path, Failed failed = {}) = 0;
};

// The "open" tool (xdg-open here, overridable by PONTAVO_OPEN); the toolkit's desktop services
// when that cannot be started. A tool that ends with a status other than 0 found nothing to
// show the path with.
class DesktopOpener : public Opener {
public:
    void open(const QString& path, Failed failed = {}) override;
};

} // namespace pontavo
