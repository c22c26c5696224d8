#pragma once

#include <QAbstractButton>

namespace pontavo {

// An on/off switch in the small control size: its label at the leading edge and the toggle at
// the trailing edge. Space and a click toggle it, like any checkable button; `clicked` tells of
// the user's changes only, so a model's value can be shown with `setChecked`.
class Switch : public QAbstractButton {
    Q_OBJECT

public:
    explicit Switch(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QRect toggleRect() const;
};

} // namespace pontavo
