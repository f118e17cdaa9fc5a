#pragma once

#include "widgets/app_icons.h"

class QLabel;
class QWidget;

// Small labels several screens share.
namespace Labels {

/// A fixed-size label showing `icon` in `colour`.
QLabel *icon(AppIcons::Icon icon, const QColor &colour, int size, QWidget *parent);
/// The red "OFFLINE" tag of unavailable servers.
QLabel *offlineTag(QWidget *parent);

} // namespace Labels
