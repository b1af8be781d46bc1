#pragma once
// Callable functions of the hosted backend over their HTTPS protocol: the request as {"data": …} with the
// signed-in user's id token, the answer's "result", and the function's error as a code with its message.
#include "core/liveness.h"
#include "core/ports/clock.h"
#include "core/ports/cloud.h"
#include "platform/cloud/firebase/firebase_config.h"
#include "platform/cloud/firebase/id_tokens.h"

#include <QNetworkAccessManager>
#include <QUrl>

namespace dalvira::cloud::firebase {

class FirebaseFunctions final : public CallableFunctions {
public:
    // The protocol's time-out for one call.
    static constexpr Duration callTimeout = std::chrono::seconds(60);

    // `tokens` must outlive this object.
    FirebaseFunctions(FirebaseConfig config, IdTokens &tokens, Clock &clock);
    ~FirebaseFunctions() override;
    FirebaseFunctions(const FirebaseFunctions &) = delete;
    FirebaseFunctions &operator=(const FirebaseFunctions &) = delete;

    // Calls `name` with `request` and returns the function's answer. Sends the current id token when somebody is
    // signed in; a call refused as unauthenticated is made once more with a freshly refreshed token. Throws
    // FunctionsError: the function's own code and message; the code its HTTP status stands for (no message)
    // when the answer cannot be read; "unavailable" or "deadline-exceeded" without a message when no answer
    // came, so that the caller shows its own words and never the network stack's.
    QCoro::Task<Json> call(QString name, Json request) override;

    // Where the function `name` is called.
    QUrl endpoint(const QString &name) const;

private:
    FirebaseConfig _config;
    IdTokens &_tokens;
    Clock &_clock;
    QNetworkAccessManager _network;
    Liveness _liveness; // declared last
};

// The error of a callable function's answer (HTTP status and body) as the port reports it; none when the answer
// is a success. A message that only repeats the code (the service's "INTERNAL" for a function that crashed) is
// no message: it is not meant for people.
std::optional<FunctionsError> callableError(int status, const Json &body);

// Values as the callable protocol writes them: 64-bit integers wrapped as
// {"@type": "type.googleapis.com/google.protobuf.Int64Value", "value": "…"}; everything else as is.
Json decodeCallableValue(const Json &value);

} // namespace dalvira::cloud::firebase
