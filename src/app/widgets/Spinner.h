#pragma once

#include <QWidget>

class QTimer;

namespace pontavo {

// A small spinning progress indicator. It turns only while it is on screen.
class Spinner : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(QWidget* parent = nullptr, int size = 14);

    QSize sizeHint() const override { return {m_size, m_size}; }
    bool isSpinning() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer* m_timer = nullptr;
    int m_size;
    int m_step = 0;
};

} // namespace pontavo
