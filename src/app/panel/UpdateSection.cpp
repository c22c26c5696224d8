/*
 * Shows the update checker's state as an offer banner, an installing row with an optional download
 * bar, or an error with a retry link, and hides itself in any other state. The constructor builds
 * all the blocks once; update() then fills and toggles them from the checker's current state
 * whenever it signals. The buttons start operations on the checker and leave the display alone.
 * Installing goes through a confirmation while conversations are active, with m_confirmsInstalling
 * holding the release until the dialog closes.
 */
#include "app/panel/UpdateSection.h"

#include "app/Symbols.h"
#include "app/updates/UpdateChecker.h"
#include "app/widgets/Controls.h"
#include "app/widgets/Spinner.h"
#include "app/widgets/TextStyles.h"
#include "platform/async/Spawn.h"
#include "publisher/CloudPublisher.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace pontavo {

namespace {
const QColor kSystemBlue(0x00, 0x7a, 0xff);
}

UpdateSection::UpdateSection(UpdateChecker& updates, CloudPublisher& publisher, QWidget* parent)
    : QWidget(parent), m_updates(updates), m_publisher(publisher) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto* banner = new QFrame(this);
    m_banner = banner;
    banner->setObjectName(QStringLiteral("availableBanner"));
    // The selector names the frame so that the labels and the button inside do not take on the
    // background and the rounded corners. The tint is kSystemBlue at about 12 percent (31 of 255).
    banner->setStyleSheet(QStringLiteral("#availableBanner { background: rgba(0, 122, 255, 31); border-radius: 8px; }"));
    auto* bannerStack = new QVBoxLayout(banner);
    bannerStack->setContentsMargins(10, 10, 10, 10);
    bannerStack->setSpacing(6);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    auto* arrow = new QLabel(banner);
    // The arrow is sized from the font its title uses, so the two match in height.
    const int symbolSize = QFontMetrics(styledFont(font(), TextStyle::captionSemibold)).height();
    arrow->setPixmap(symbolPixmap(QStringLiteral("arrow.down.circle.fill"), kSystemBlue, symbolSize, devicePixelRatioF()));
    titleRow->addWidget(arrow);
    m_bannerTitle = styledLabel(QString(), TextStyle::captionSemibold, TextColor::primary, banner);
    titleRow->addWidget(m_bannerTitle, 1);
    bannerStack->addLayout(titleRow);
    m_bannerNotes = styledLabel(QString(), TextStyle::caption, TextColor::secondary, banner, true);
    bannerStack->addWidget(m_bannerNotes);
    m_install = smallButton(tr("Jetzt aktualisieren"), banner);
    bannerStack->addWidget(m_install, 0, Qt::AlignLeft);
    stack->addWidget(banner);

    m_installing = new QWidget(this);
    auto* installingRow = new QHBoxLayout(m_installing);
    installingRow->setContentsMargins(0, 0, 0, 0);
    installingRow->setSpacing(8);
    installingRow->addWidget(new Spinner(m_installing));
    m_installingText = styledLabel(QString(), TextStyle::caption, TextColor::primary, m_installing, true);
    installingRow->addWidget(m_installingText, 1);
    stack->addWidget(m_installing);
    // While a download of known length runs, how much of it has arrived.
    m_downloadBar = new QProgressBar(this);
    m_downloadBar->setRange(0, 100);
    m_downloadBar->setTextVisible(false);
    m_downloadBar->setMaximumHeight(6);
    stack->addWidget(m_downloadBar);

    m_failed = new QWidget(this);
    auto* failedStack = new QVBoxLayout(m_failed);
    failedStack->setContentsMargins(0, 0, 0, 0);
    failedStack->setSpacing(4);
    m_failedText = styledLabel(QString(), TextStyle::caption, TextColor::red, m_failed, true);
    failedStack->addWidget(m_failedText);
    m_checkAgain = linkButton(tr("Erneut suchen"), m_failed);
    failedStack->addWidget(m_checkAgain, 0, Qt::AlignLeft);
    stack->addWidget(m_failed);

    connect(m_install, &QPushButton::clicked, this, &UpdateSection::installNow);
    connect(m_checkAgain, &QPushButton::clicked, this, &UpdateSection::checkAgain);
    connect(&m_updates, &UpdateChecker::stateChanged, this, &UpdateSection::update);
    connect(&m_updates, &UpdateChecker::downloadFractionChanged, this, &UpdateSection::update);
    // The signals report changes, so the state at construction has to be read once here.
    update();
}

// Hides QWidget::update(): within this class the name means re-reading the checker, not scheduling
// a repaint.
void UpdateSection::update() {
    const UpdateChecker::State& state = m_updates.state();
    const auto* available = std::get_if<UpdateChecker::Available>(&state);
    const auto* installing = std::get_if<UpdateChecker::Installing>(&state);
    const auto* failed = std::get_if<UpdateChecker::Failed>(&state);
    // Texts are written just for the state that carries them; a hidden block keeps its old text
    // until its state returns.
    if (available) {
        m_bannerTitle->setText(tr("Version %1 ist verfügbar").arg(available->release.version));
        const QString notes = available->release.notes.value_or(QString());
        m_bannerNotes->setText(notes);
        // Absent and empty notes are treated alike, and hiding the label closes the gap it would
        // leave above the button.
        m_bannerNotes->setVisible(!notes.isEmpty());
    }
    if (installing) m_installingText->setText(installing->progress);
    if (failed) m_failedText->setText(failed->message);
    // The state holds one alternative at a time, so at most one of the three pointers is set and
    // the blocks never show together.
    m_banner->setVisible(available != nullptr);
    m_installing->setVisible(installing != nullptr);
    const std::optional<double> fraction = m_updates.downloadFraction();
    // A fraction of 0.426 becomes 43 on the bar's range of 0 to 100.
    if (fraction) m_downloadBar->setValue(qRound(*fraction * m_downloadBar->maximum()));
    // Needs both: an installation without a fraction shows just the spinner and its text, and a
    // fraction left over outside an installation shows nothing.
    m_downloadBar->setVisible(installing && fraction);
    m_failed->setVisible(failed != nullptr);
    setVisible(available || installing || failed);
}

void UpdateSection::installNow() {
    // Reads the state anew at the click; if the offer has gone by then, nothing happens.
    const auto* available = std::get_if<UpdateChecker::Available>(&m_updates.state());
    if (!available) return;
    if (m_publisher.activeConversations().isEmpty()) {
        spawn(m_updates.install(available->release));
        return;
    }
    // A copy, because the checker's state may change while the dialog is open and the pointer into
    // it would dangle. It also ties the confirmation to the release that was on offer when the
    // question was asked.
    m_confirmsInstalling = available->release;
    // Sent before the dialog opens, so a listener knows of it before the focus moves there.
    emit dialogOpened();
    m_dialog = openConfirmation(window(), tr("Host jetzt neu starten?"),
                                tr("Es läuft gerade eine Aufgabe. Sie wird beim Neustart unterbrochen."),
                                tr("Aktualisieren und neu starten"), false, [this] { confirmInstall(); },
                                [this] {
                                    // Closing it in any way forgets the release.
                                    m_confirmsInstalling.reset();
                                    // The fields are cleared before the signal, so a listener to
                                    // dialogClosed finds no dialog and no pending release.
                                    m_dialog = nullptr;
                                    emit dialogClosed();
                                });
}

void UpdateSection::confirmInstall() {
    // Has to run before the closing callback, which empties m_confirmsInstalling; after that it
    // does nothing.
    if (m_confirmsInstalling) spawn(m_updates.install(*m_confirmsInstalling));
}

// The outcome is not awaited here; a new state arrives through stateChanged.
void UpdateSection::checkAgain() { spawn(m_updates.check(true)); }

} // namespace pontavo
