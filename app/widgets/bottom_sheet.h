#pragma once

#include <QWidget>

// A modal sheet that slides over the bottom of a window: a dimmed backdrop over the whole
// window (a click on it, or Esc, closes the sheet) and a panel with curved top corners and a drag
// handle holding the content. Closing deletes the sheet and its content later.
class BottomSheet : public QWidget {
    Q_OBJECT
public:
    /// Opens `content` over `host`'s window; the panel takes `heightFraction` of the window.
    static BottomSheet *open(QWidget *host, QWidget *content, qreal heightFraction = 0.85);

    QWidget *content() const { return m_content; }
    QWidget *panel() const { return m_panel; }

public Q_SLOTS:
    /// Hides the sheet, emits closed() once and deletes it later.
    void dismiss();

Q_SIGNALS:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    BottomSheet(QWidget *window, QWidget *content, qreal heightFraction);
    void place();

    QWidget *m_panel;
    QWidget *m_content;
    qreal m_heightFraction;
    bool m_closed = false;
};
