#pragma once
// Id tokens handed out on demand: the current one, a refreshed one when asked to force a refresh, and new ones
// announced as a sign-in or a refresh would.
#include "platform/cloud/firebase/id_tokens.h"

#include <QStringList>

namespace dalvira::test {

class ScriptedIdTokens final : public cloud::firebase::IdTokens {
public:
    explicit ScriptedIdTokens(std::optional<QString> current = std::nullopt) : _current(std::move(current)) {}

    QCoro::Task<std::optional<QString>> idToken(bool forceRefresh) override {
        ++calls;
        if (forceRefresh) {
            ++forcedCalls;
            if (!refreshed.isEmpty())
                _current = refreshed.takeFirst();
        }
        // A copy: g++ 12 moves a member named in co_return.
        std::optional<QString> current = _current;
        co_return current;
    }
    Stream<QString> tokenChanges() override { return _changes.stream(); }

    // A new token, as after a refresh in the background.
    void announce(const QString &token) {
        _current = token;
        _changes.add(token);
    }

    // What a forced refresh gives next, in order; the current token stays when the list is empty.
    QStringList refreshed;
    int calls = 0;
    int forcedCalls = 0;

private:
    std::optional<QString> _current;
    Broadcaster<QString> _changes;
};

} // namespace dalvira::test
