#pragma once

#include "app/updates/HostRelease.h"

#include <QWidget>

#include <optional>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;

namespace pontavo {

class CloudPublisher;
class Spinner;
class UpdateChecker;

// The panel's update row: the banner of an available release with "Jetzt aktualisieren", the
// progress of an installation, or a failure with "Erneut suchen"; nothing in the other states.
// With conversations at work, installing asks first, since the restart interrupts them.
class UpdateSection : public QWidget {
    Q_OBJECT

public:
    UpdateSection(UpdateChecker& updates, CloudPublisher& publisher, QWidget* parent = nullptr);

    void installNow();
    void confirmInstall();
    void checkAgain();

    // The release that waits for the restart confirmation while its dialog is open.
    const std::optional<HostRelease>& confirmsInstalling() const { return m_confirmsInstalling; }
    QMessageBox* confirmationDialog() const { return m_dialog; }

    QWidget* availableBanner() const { return m_banner; }
    QLabel* bannerTitle() const { return m_bannerTitle; }
    QLabel* bannerNotes() const { return m_bannerNotes; }
    QPushButton* installButton() const { return m_install; }
    QWidget* installingRow() const { return m_installing; }
    QLabel* installingText() const { return m_installingText; }
    QProgressBar* downloadBar() const { return m_downloadBar; }
    QWidget* failedRow() const { return m_failed; }
    QLabel* failedText() const { return m_failedText; }
    QPushButton* checkAgainButton() const { return m_checkAgain; }

signals:
    void dialogOpened();
    void dialogClosed();

private:
    void update();

    UpdateChecker& m_updates;
    CloudPublisher& m_publisher;
    std::optional<HostRelease> m_confirmsInstalling;
    QMessageBox* m_dialog = nullptr;

    QWidget* m_banner = nullptr;
    QLabel* m_bannerTitle = nullptr;
    QLabel* m_bannerNotes = nullptr;
    QPushButton* m_install = nullptr;
    QWidget* m_installing = nullptr;
    QLabel* m_installingText = nullptr;
    QProgressBar* m_downloadBar = nullptr;
    QWidget* m_failed = nullptr;
    QLabel* m_failedText = nullptr;
    QPushButton* m_checkAgain = nullptr;
};

} // namespace pontavo
