#pragma once

// Streams of values over the one event loop.
//
// A Stream<T> is a recipe: nothing happens until listen() runs its producer. The producer receives a Sink
// and returns a Subscription that releases what it opened. The listener owns the Subscription it gets back;
// destroying or cancelling it stops delivery at once: after cancel() no callback runs, not even for an
// event the producer queued earlier. An error event does not end a stream.

#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace dalvira {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> onCancel) : _onCancel(std::move(onCancel)) {}
    Subscription(Subscription &&other) noexcept : _onCancel(std::exchange(other._onCancel, nullptr)) {}
    Subscription &operator=(Subscription &&other) noexcept {
        if (this != &other) {
            cancel();
            _onCancel = std::exchange(other._onCancel, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (auto fn = std::exchange(_onCancel, nullptr))
            fn();
    }
    bool isActive() const { return static_cast<bool>(_onCancel); }

private:
    std::function<void()> _onCancel;
};

using ErrorHandler = std::function<void(std::exception_ptr)>;

namespace detail {
template <typename T> struct Listener {
    bool active = true;
    std::function<void(const T &)> onData;
    ErrorHandler onError;
};
} // namespace detail

// The producer's end of one listen(). Copyable; every copy refers to the same listener.
template <typename T> class Sink {
public:
    explicit Sink(std::shared_ptr<detail::Listener<T>> listener) : _listener(std::move(listener)) {}

    void add(const T &value) const {
        auto keep = _listener; // the callback may cancel and drop the last other reference
        if (keep->active && keep->onData)
            keep->onData(value);
    }
    void addError(std::exception_ptr error) const {
        auto keep = _listener;
        if (keep->active && keep->onError)
            keep->onError(error);
    }
    bool isActive() const { return _listener->active; }

private:
    std::shared_ptr<detail::Listener<T>> _listener;
};

template <typename T> class Stream {
public:
    using value_type = T;
    using Producer = std::function<Subscription(Sink<T>)>;

    // A stream that never delivers.
    Stream() = default;
    explicit Stream(Producer producer) : _producer(std::move(producer)) {}

    Subscription listen(std::function<void(const T &)> onData, ErrorHandler onError = {}) const {
        auto listener = std::make_shared<detail::Listener<T>>();
        listener->onData = std::move(onData);
        listener->onError = std::move(onError);
        auto inner = std::make_shared<Subscription>(_producer ? _producer(Sink<T>(listener)) : Subscription());
        return Subscription([listener, inner] {
            listener->active = false;
            inner->cancel();
        });
    }

    // One value, delivered on the next turn of the event loop.
    static Stream<T> value(T v) {
        return Stream<T>([v = std::move(v)](Sink<T> sink) {
            QTimer::singleShot(0, [sink, v] { sink.add(v); });
            return Subscription();
        });
    }

    // One error, delivered on the next turn of the event loop.
    static Stream<T> error(std::exception_ptr e) {
        return Stream<T>([e](Sink<T> sink) {
            QTimer::singleShot(0, [sink, e] { sink.addError(e); });
            return Subscription();
        });
    }

    template <typename F, typename U = std::invoke_result_t<F, const T &>> Stream<U> map(F f) const {
        auto self = *this;
        return Stream<U>([self, f](Sink<U> sink) {
            return self.listen(
                [sink, f](const T &v) {
                    std::optional<U> mapped;
                    try {
                        mapped.emplace(f(v));
                    } catch (...) {
                        sink.addError(std::current_exception());
                        return;
                    }
                    sink.add(*mapped);
                },
                [sink](std::exception_ptr e) { sink.addError(e); });
        });
    }

    // Delivers `fallback` in place of every error; values pass through as before.
    Stream<T> onErrorReturn(T fallback) const {
        auto self = *this;
        return Stream<T>([self, fallback](Sink<T> sink) {
            return self.listen([sink](const T &v) { sink.add(v); },
                               [sink, fallback](std::exception_ptr) { sink.add(fallback); });
        });
    }

private:
    Producer _producer;
};

namespace detail {
template <typename T> QCoro::Task<void> deliverTask(QCoro::Task<T> task, Sink<T> sink) {
    try {
        T value = co_await std::move(task);
        sink.add(value);
    } catch (...) {
        sink.addError(std::current_exception());
    }
}
} // namespace detail

// A stream of one value: the result of the task that `start` begins when the stream is listened to, or its
// failure as an error. Cancelling the subscription drops the result.
template <typename T> Stream<T> fromTask(std::function<QCoro::Task<T>()> start) {
    return Stream<T>([start = std::move(start)](Sink<T> sink) {
        detail::deliverTask<T>(start(), sink);
        return Subscription();
    });
}

// Combines the latest value of every stream. Delivers the first list once each stream has delivered at least
// once, then again on every new value of any of them. Errors of any stream pass through and end nothing.
// An empty list of streams delivers one empty list.
template <typename T> Stream<std::vector<T>> combineLatest(std::vector<Stream<T>> streams) {
    return Stream<std::vector<T>>([streams = std::move(streams)](Sink<std::vector<T>> sink) {
        if (streams.empty()) {
            QTimer::singleShot(0, [sink] { sink.add({}); });
            return Subscription();
        }
        struct State {
            std::vector<std::optional<T>> latest;
            std::size_t delivered = 0;
            std::vector<Subscription> subscriptions;
        };
        auto state = std::make_shared<State>();
        state->latest.resize(streams.size());
        std::weak_ptr<State> weak = state;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            state->subscriptions.push_back(streams[i].listen(
                [weak, sink, i](const T &v) {
                    auto s = weak.lock();
                    if (!s)
                        return;
                    if (!s->latest[i])
                        ++s->delivered;
                    s->latest[i] = v;
                    if (s->delivered < s->latest.size())
                        return;
                    std::vector<T> all;
                    all.reserve(s->latest.size());
                    for (const auto &item : s->latest)
                        all.push_back(*item);
                    sink.add(all);
                },
                [sink](std::exception_ptr e) { sink.addError(e); }));
        }
        return Subscription([state]() mutable {
            for (auto &sub : state->subscriptions)
                sub.cancel();
            state.reset();
        });
    });
}

// Rebuilds everything below a stage: on each value of `outer`, cancels the stream built from the previous
// value and listens to the one `build` makes from the new value. An error of `outer`, or a `build` that
// throws, passes through as an error and keeps what was built before; errors of the inner stream pass
// through too.
template <typename A, typename F, typename B = typename std::invoke_result_t<F, const A &>::value_type>
Stream<B> switchMap(Stream<A> outer, F build) {
    return Stream<B>([outer = std::move(outer), build](Sink<B> sink) {
        struct State {
            Subscription inner;
            Subscription outer;
        };
        auto state = std::make_shared<State>();
        std::weak_ptr<State> weak = state;
        state->outer = outer.listen(
            [weak, sink, build](const A &value) {
                auto s = weak.lock();
                if (!s)
                    return;
                // Build first: a value that cannot be turned into a stream keeps what was built before.
                Stream<B> next;
                try {
                    next = build(value);
                } catch (...) {
                    sink.addError(std::current_exception());
                    return;
                }
                s->inner.cancel();
                s->inner = next.listen([sink](const B &v) { sink.add(v); },
                                       [sink](std::exception_ptr e) { sink.addError(e); });
            },
            [sink](std::exception_ptr e) { sink.addError(e); });
        return Subscription([state]() mutable {
            state->outer.cancel();
            state->inner.cancel();
            state.reset();
        });
    });
}

// A hot source with any number of listeners: the producer side of event streams such as an audio player's
// positions or a fake's scripted snapshots. Events reach the listeners registered at the moment they are added.
template <typename T> class Broadcaster {
public:
    Broadcaster() : _state(std::make_shared<State>()) {}
    Broadcaster(const Broadcaster &) = delete;
    Broadcaster &operator=(const Broadcaster &) = delete;

    Stream<T> stream() const {
        std::weak_ptr<State> weak = _state;
        return Stream<T>([weak](Sink<T> sink) {
            auto s = weak.lock();
            if (!s)
                return Subscription();
            const auto id = s->nextId++;
            s->sinks.emplace_back(id, sink);
            return Subscription([weak, id] {
                if (auto st = weak.lock())
                    std::erase_if(st->sinks, [id](const auto &p) { return p.first == id; });
            });
        });
    }

    void add(const T &value) {
        auto sinks = _state->sinks; // a listener may cancel itself or others while we deliver
        for (const auto &[id, sink] : sinks)
            sink.add(value);
    }
    void addError(std::exception_ptr error) {
        auto sinks = _state->sinks;
        for (const auto &[id, sink] : sinks)
            sink.addError(error);
    }
    std::size_t listenerCount() const { return _state->sinks.size(); }

private:
    struct State {
        std::vector<std::pair<int, Sink<T>>> sinks;
        int nextId = 0;
    };
    std::shared_ptr<State> _state;
};

} // namespace dalvira
