#pragma once
// Anonymous sign-in with the hosted Authentication service over its REST protocol, and the id tokens the other
// hosted services send. The user (its id and refresh token) is kept in a file of its own, readable by this
// user only, so that the computer stays the same anonymous user across restarts; the short-lived id token is
// kept in memory and refreshed five minutes before it expires.
#include "core/liveness.h"
#include "core/one_shot.h"
#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "platform/cloud/firebase/firebase_config.h"
#include "platform/cloud/firebase/id_tokens.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <optional>

namespace dalvira::cloud::firebase {

class FirebaseAuth final : public Authentication, public IdTokens {
public:
    // How long one request to the service may take.
    static constexpr Duration requestTimeout = std::chrono::seconds(30);
    // An id token is refreshed this long before it expires.
    static constexpr Duration refreshMargin = std::chrono::minutes(5);
    // A refresh made ahead of time that failed is tried again after this long.
    static constexpr Duration retryInterval = std::chrono::minutes(1);

    // The user file's name in the program's configuration folder.
    static inline const QString userFileName = QStringLiteral("hosted-user.json");

    // Reads the user kept in `userFile` (written with mode 0600 when there is a user to keep). A file that
    // cannot be read, or that belongs to another project, is ignored: the next sign-in makes a new user.
    FirebaseAuth(FirebaseConfig config, QString userFile, Clock &clock);
    ~FirebaseAuth() override;
    FirebaseAuth(const FirebaseAuth &) = delete;
    FirebaseAuth &operator=(const FirebaseAuth &) = delete;

    // Authentication
    std::optional<User> currentUser() const override;
    // The current user when there is one (no request); otherwise one sign-up, shared by concurrent callers.
    // Throws AuthError: "unavailable" or "deadline-exceeded" without a message when the service did not
    // answer, else the code the service refused with ("operation-not-allowed", ...), never its text.
    QCoro::Task<User> signInAnonymously() override;

    // IdTokens
    QCoro::Task<std::optional<QString>> idToken(bool forceRefresh = false) override;
    Stream<QString> tokenChanges() override;

    QString userFile() const { return _userFile; }

private:
    struct StoredUser {
        QString uid;
        QString refreshToken;
    };
    struct Token {
        QString idToken;
        QDateTime expiresAt;
    };

    void _loadUser();
    void _storeUser();
    void _forgetUser();
    // The requests themselves, started detached so that a caller that goes away does not cut them short; they
    // settle _signingUp and _refreshing. A refresh gives none when the token cannot be had, and forgets the user
    // when the service refuses its refresh token for good.
    QCoro::Task<void> _signUp();
    QCoro::Task<void> _refresh();
    QCoro::Task<void> _refreshAhead();
    void _accept(const QString &idToken, const QString &refreshToken, qint64 expiresInSeconds);
    void _scheduleRefresh(Duration delay);
    QUrl _endpoint(const QString &hostAndPath) const;

    FirebaseConfig _config;
    QString _userFile;
    Clock &_clock;
    QNetworkAccessManager _network;
    std::optional<StoredUser> _user;
    std::optional<Token> _token;
    // Requests under way, shared by whoever asks meanwhile.
    std::optional<OneShot<User>> _signingUp;
    std::optional<OneShot<std::optional<QString>>> _refreshing;
    TimerHandle _refreshTimer;
    Broadcaster<QString> _tokens;
    Liveness _liveness; // declared last
};

} // namespace dalvira::cloud::firebase
