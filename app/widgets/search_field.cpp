/*
 * Builds a line edit whose clear button follows the field's own textChanged signal, so typing,
 * setText and clear() all update it the same way.
 */
#include "widgets/search_field.h"

#include <QAction>

#include "theme/app_theme.h"
#include "widgets/app_icons.h"

SearchField::SearchField(QWidget *parent) : QLineEdit(parent) {
    setObjectName(QStringLiteral("searchField"));
    addAction(AppIcons::icon(AppIcons::Icon::search, AppTheme::textSecondary, 18), QLineEdit::LeadingPosition);
    m_clear = addAction(AppIcons::icon(AppIcons::Icon::clear, AppTheme::textSecondary, 18), QLineEdit::TrailingPosition);
    m_clear->setObjectName(QStringLiteral("clearSearch"));
    // textChanged has not fired for the initial empty text, so the button is hidden here.
    m_clear->setVisible(false);
    connect(m_clear, &QAction::triggered, this, &QLineEdit::clear);
    connect(this, &QLineEdit::textChanged, this, [this](const QString &text) { m_clear->setVisible(!text.isEmpty()); });
}
