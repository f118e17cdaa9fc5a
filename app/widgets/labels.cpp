/*
 * Builds ready-styled labels for screens to place; one made with a null parent belongs to the
 * caller until a layout or parent takes it.
 */
#include "widgets/labels.h"

#include <QLabel>

namespace Labels {

QLabel *icon(AppIcons::Icon icon, const QColor &colour, int size, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setPixmap(AppIcons::pixmap(icon, colour, size));
    // Keeps a layout from stretching the label beyond its icon.
    label->setFixedSize(size, size);
    return label;
}

QLabel *offlineTag(QWidget *parent) {
    auto *tag = new QLabel(QStringLiteral("OFFLINE"), parent);
    tag->setObjectName(QStringLiteral("offlineTag"));
    tag->setStyleSheet(QStringLiteral(
            "color: #EF4444; font-size: 10px; font-weight: 700; border: 1px solid #EF4444; border-radius: 4px; padding: 1px 4px;"));
    return tag;
}

} // namespace Labels
