#pragma once

class AuthProvider;
class LanguageProvider;
class QWidget;
class VPNProvider;
namespace ScreenKit {
class BottomSheet;
}

/// Opens the sign-in dialog over `context`'s window: the e-mail step (Google, Facebook, an
/// e-mail address to send a code to) and the code step. Returns the sheet (deleted when closed).
ScreenKit::BottomSheet *showAuthModal(QWidget *context, VPNProvider &vpn, AuthProvider &auth, LanguageProvider &language);
