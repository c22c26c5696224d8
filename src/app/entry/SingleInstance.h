#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace pontavo {

// One host per user: two would both execute every command. The first host holds a lock in the
// user's runtime folder and listens beside it; a later start asks it to show its panel.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // $XDG_RUNTIME_DIR, else the per-user temporary folder.
    static QString runtimeFolder();

    explicit SingleInstance(QString folder = runtimeFolder(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the host. False when another one holds the lock; it has
    // then been asked to show its panel.
    bool acquire();

    // Held, close-on-exec, for the life of the host; the update's swap waits for it.
    QString lockPath() const { return m_folder + QStringLiteral("/pontavo.lock"); }
    QString socketPath() const { return m_folder + QStringLiteral("/pontavo.socket"); }

signals:
    void showPanelRequested();

private:
    void askFirstToShowItsPanel();

    QString m_folder;
    int m_lock = -1;
    QLocalServer* m_server = nullptr;
};

} // namespace pontavo
