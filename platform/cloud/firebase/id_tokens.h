#pragma once
// The signed-in user's id token, as the other hosted services need it: the callable functions send it as a
// bearer token, the realtime database authenticates its connection with it and again after each refresh.
#include "core/stream.h"

#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace dalvira::cloud::firebase {

class IdTokens {
public:
    virtual ~IdTokens() = default;
    // The current id token; refreshed first when it expires within five minutes, or when `forceRefresh` is
    // set (after the service refused it). None when nobody is signed in or the token cannot be had.
    virtual QCoro::Task<std::optional<QString>> idToken(bool forceRefresh = false) = 0;
    // Every new id token, after a sign-in or a refresh.
    virtual Stream<QString> tokenChanges() = 0;
};

} // namespace dalvira::cloud::firebase
