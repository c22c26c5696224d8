#pragma once

#include "platform/Paths.h"

#include <QObject>
#include <QString>

class QLocalServer;

namespace pontavo {

// One host per data folder: two would both execute every command. The first host holds a lock
// in the host's data folder, which every host over the same home shares whatever its runtime
// folder, and listens in the runtime folder; a later start asks it to show its panel.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // $XDG_RUNTIME_DIR, else the per-user temporary folder.
    static QString runtimeFolder();

    explicit SingleInstance(QString folder = runtimeFolder(), QString dataFolder = paths::appSupport(),
                            QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the host. False when another one holds the lock; it has
    // then been asked to show its panel. Throws Error when the lock file cannot be opened: with
    // no lock there is no telling whether another host runs.
    bool acquire();

    // Held, close-on-exec, for the life of the host; the update's swap waits for it.
    QString lockPath() const { return m_dataFolder + QStringLiteral("/pontavo.lock"); }
    QString socketPath() const { return m_folder + QStringLiteral("/pontavo.socket"); }

signals:
    void showPanelRequested();

private:
    void askFirstToShowItsPanel();

    QString m_folder;
    QString m_dataFolder;
    int m_lock = -1;
    QLocalServer* m_server = nullptr;
};

} // namespace pontavo
