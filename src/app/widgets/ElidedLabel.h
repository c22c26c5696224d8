#pragma once

#include <QLabel>

namespace pontavo {

// A one-line plain-text label that shortens its text with an ellipsis to the width it gets.
// `fullText` is the text before shortening.
class ElidedLabel : public QLabel {
    Q_OBJECT

public:
    ElidedLabel(QString text, Qt::TextElideMode mode, QWidget* parent = nullptr);

    const QString& fullText() const { return m_fullText; }
    void setFullText(QString text);

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();

    QString m_fullText;
    Qt::TextElideMode m_mode;
};

} // namespace pontavo
