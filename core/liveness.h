#pragma once

// The one guard of the project: what a coroutine of an object checks after every co_await before it touches
// the object again.
//
//   class Engine {
//       ...
//       Liveness _liveness; // declared last, so that it ends before any other member goes
//   };
//   QCoro::Task<void> Engine::step() {
//       auto alive = _liveness.guard();
//       co_await _player->stop();
//       if (!alive)
//           co_return; // destroyed or disposed meanwhile: nothing of the engine is touched
//       ...
//   }
//
// The owner calls end() in dispose() and in its destructor (before anything there can resume a coroutine);
// destroying the Liveness ends it too. A Liveness that stands for a turn rather than a lifetime (the play
// request that is current, the announcement that is current) calls renew() when a new turn begins: the guards
// of earlier turns are dead, those taken afterwards live until the next renew() or end().

#include <cstdint>
#include <memory>

namespace dalvira {

class Liveness {
    struct State {
        std::uint64_t turn = 0;
        bool ended = false;
    };

public:
    class Guard {
    public:
        // A guard of nothing: always dead.
        Guard() = default;
        explicit operator bool() const { return _state && !_state->ended && _state->turn == _turn; }

    private:
        friend class Liveness;
        Guard(std::shared_ptr<const State> state, std::uint64_t turn) : _state(std::move(state)), _turn(turn) {}

        std::shared_ptr<const State> _state;
        std::uint64_t _turn = 0;
    };

    Liveness() : _state(std::make_shared<State>()) {}
    Liveness(const Liveness &) = delete;
    Liveness &operator=(const Liveness &) = delete;
    ~Liveness() { end(); }

    // Lives until the next renew() or end().
    Guard guard() const { return Guard(_state, _state->turn); }
    // A new turn: every guard taken so far is dead.
    void renew() { ++_state->turn; }
    // For good: every guard, also one taken afterwards, is dead.
    void end() { _state->ended = true; }
    bool isEnded() const { return _state->ended; }

private:
    std::shared_ptr<State> _state;
};

} // namespace dalvira
