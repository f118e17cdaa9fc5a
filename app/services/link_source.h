#pragma once

#include <optional>

#include <QLatin1StringView>
#include <QObject>
#include <QString>
#include <QUrl>

/// Custom-scheme links handed to the app: the one it was started with and those delivered
/// while it runs. The app root feeds it; holders subscribe to linkReceived.
class LinkSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    /// The length of the "plivane://" or "vl://" the text begins with, 0 for none. A scheme
    /// is read in any case ("VL://" is "vl://"), as URL readers take it.
    static qsizetype appSchemeLength(const QString &text) {
        for (QLatin1StringView scheme : {QLatin1StringView("plivane://"), QLatin1StringView("vl://")}) {
            if (text.startsWith(scheme, Qt::CaseInsensitive)) {
                return scheme.size();
            }
        }
        return 0;
    }
    /// Whether a text begins with "plivane://" or "vl://", the schemes the app is opened with.
    static bool isAppLink(const QString &text) { return appSchemeLength(text) > 0; }
    /// Whether a text's URL scheme (what stands before its first ':', in any case) is "plivane"
    /// or "vl", with or without the "//" that a link of ours has: a reader takes "vl:/h?..." for
    /// the same scheme.
    static bool hasAppScheme(const QString &text) {
        const qsizetype colon = text.indexOf(u':');
        const QStringView scheme = QStringView(text).left(colon < 0 ? 0 : colon);
        return scheme.compare(QLatin1StringView("plivane"), Qt::CaseInsensitive) == 0
                || scheme.compare(QLatin1StringView("vl"), Qt::CaseInsensitive) == 0;
    }
    /// Whether a text is a binary link: "vl://?" or "plivane://?" and its payload.
    static bool isBinaryLink(const QString &text) {
        const qsizetype scheme = appSchemeLength(text);
        return scheme > 0 && text.mid(scheme, 1) == u"?";
    }
    /// Whether a link is a sign-in link ("plivane://oauth..."), which is meant for the sign-in
    /// holder only and is never a connection key.
    static bool isSignInLink(const QString &link) {
        const QUrl url(link);
        return url.scheme() == QStringLiteral("plivane") && url.host() == QStringLiteral("oauth");
    }

    /// The link the app was started with and whether it is a sign-in link (decided once, by
    /// the app root).
    void setInitialLink(const QString &link, bool signIn) {
        initial_ = link;
        initialSignIn_ = signIn;
    }
    /// The link the app was started with, if any.
    std::optional<QString> initialLink() const { return initial_; }
    bool initialLinkSignsIn() const { return initialSignIn_; }
    /// Hands a link that is not a sign-in link over to the subscribers.
    void deliver(const QString &link) { Q_EMIT linkReceived(link); }
    void reportError(const QString &error) { Q_EMIT linkError(error); }

Q_SIGNALS:
    void linkReceived(const QString &link);
    void linkError(const QString &error);

private:
    std::optional<QString> initial_;
    bool initialSignIn_ = false;
};
