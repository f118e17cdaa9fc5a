#pragma once

#include <QColor>
#include <QString>
#include <QTimer>
#include <QWidget>

class QLabel;

// A transient notice floating over the bottom of a window, on a coloured rounded box. A host
// shows at most one: a new notice replaces the one shown.
class FloatingNotice : public QWidget {
    Q_OBJECT
public:
    static constexpr int DEFAULT_DURATION_MS = 4000;

    /// Shows `text` over `host`'s window for `durationMs`, replacing its current notice.
    static FloatingNotice *show(QWidget *host, const QString &text, const QColor &background,
            int durationMs = DEFAULT_DURATION_MS);
    /// The notice shown over `host`'s window, or none.
    static FloatingNotice *current(QWidget *host);
    /// Removes the notice shown over `host`'s window, if any.
    static void hideCurrent(QWidget *host);

    QString text() const;
    QColor background() const { return m_background; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    FloatingNotice(QWidget *window, const QString &text, const QColor &background, int durationMs);
    void place();
    void dismiss();

    QLabel *m_label;
    QColor m_background;
    QTimer m_timer;
    bool m_dismissed = false;
};
