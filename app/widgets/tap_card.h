#pragma once

#include <QFrame>

// A rounded card that reports a click of the left button released inside it.
class TapCard : public QFrame {
    Q_OBJECT
public:
    explicit TapCard(QWidget *parent = nullptr);
    /// The card's border: the blue selection border when `selected`.
    void setSelected(bool selected);

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};
