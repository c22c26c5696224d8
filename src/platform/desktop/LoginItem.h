#pragma once

#include <QString>
#include <QStringList>

namespace pontavo {

// Whether the host starts when the user logs in.
class LoginItem {
public:
    virtual ~LoginItem();

    virtual bool isEnabled() const = 0;
    // Throws Error with a German text when the change cannot be made.
    virtual void setEnabled(bool enabled) = 0;
};

// An XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop) that runs `program`.
class XdgLoginItem : public LoginItem {
public:
    explicit XdgLoginItem(QString program, QString entryName = QStringLiteral("pontavo"));

    QString entryPath() const;
    bool isEnabled() const override;
    void setEnabled(bool enabled) override;

private:
    QString m_program;
    QString m_entryName;
};

// A command line as a desktop entry's Exec value: each argument quoted where it needs it, with
// the quoting and the value escapes of the desktop-entry rules.
QString desktopEntryExec(const QStringList& arguments);

} // namespace pontavo
