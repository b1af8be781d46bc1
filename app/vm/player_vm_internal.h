#pragma once

// Helpers shared by the engine's source files.

#include "app/services/audio_source.h"
#include "core/ports/audio_player.h"
#include "core/ports/clock.h"

#include <QDateTime>
#include <QString>

#include <coroutine>
#include <exception>
#include <memory>

namespace dalvira::detail {

// The time of day on a date-time's clock fields: a local daylight-saving change never moves a window.
inline Duration timeOfDay(const QDateTime &t) {
    return std::chrono::milliseconds(t.time().msecsSinceStartOfDay());
}

// The words of a failure as people should read them: the backend's sentence or the audio library's reason.
inline QString failureText(const std::exception &e) {
    if (auto *a = dynamic_cast<const AudioSourceException *>(&e))
        return a->message;
    if (auto *p = dynamic_cast<const audio::PlaybackError *>(&e))
        return p->reason();
    return QString::fromUtf8(e.what());
}

// A one-time signal a coroutine can wait for: completed by an event callback or a timer, whichever comes
// first. Kept in a shared_ptr by the waiter and by every callback that may complete it.
class OneShot {
public:
    bool isDone() const { return _done; }
    void complete() {
        if (_done)
            return;
        _done = true;
        if (auto waiter = std::exchange(_waiter, nullptr))
            waiter.resume();
    }

    struct Awaiter {
        std::shared_ptr<OneShot> signal;
        bool await_ready() const noexcept { return signal->_done; }
        void await_suspend(std::coroutine_handle<> handle) { signal->_waiter = handle; }
        void await_resume() const noexcept {}
    };

private:
    bool _done = false;
    std::coroutine_handle<> _waiter;
};

inline OneShot::Awaiter waitFor(std::shared_ptr<OneShot> signal) {
    return OneShot::Awaiter{std::move(signal)};
}

} // namespace dalvira::detail
