#pragma once

#include <QString>

class LanguageProvider;
class QWidget;
namespace ScreenKit {
class BottomSheet;
}

/// The privacy, terms and support sheets, and opening pages in the desktop browser.
namespace LegalViewerHelper {

QString supportEmail();
QString supportBotHandle();
QString supportBotLink();

/// Each opens its sheet over `context`'s window, built in the current language, and returns it.
ScreenKit::BottomSheet *showPrivacyPolicy(QWidget *context, LanguageProvider &language);
ScreenKit::BottomSheet *showTermsOfService(QWidget *context, LanguageProvider &language);
ScreenKit::BottomSheet *showSupportSheet(QWidget *context, LanguageProvider &language);

/// Starts "xdg-open" with the address, without waiting for it.
void openUrl(const QString &address);
/// The backend's web pages with "?lang=" and the code.
QString getPrivacyPolicyUrl(const QString &languageCode);
QString getTermsOfServiceUrl(const QString &languageCode);

} // namespace LegalViewerHelper
