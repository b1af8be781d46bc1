// The contract of Stream/Subscription and of the two combinators the gateway builds on.
#include "core/stream.h"

#include <QtTest>

#include <qcoro/qcorosignal.h>

using namespace dalvira;

namespace {

// A cold stream backed by a broadcaster, counting how many listens are open.
struct Source {
    Broadcaster<int> hub;
    int opened = 0;
    int closed = 0;
    Stream<int> stream() {
        return Stream<int>([this](Sink<int> sink) {
            ++opened;
            auto inner = std::make_shared<Subscription>(hub.stream().listen(
                [sink](const int &v) { sink.add(v); }, [sink](std::exception_ptr e) { sink.addError(e); }));
            return Subscription([this, inner] {
                ++closed;
                inner->cancel();
            });
        });
    }
};

std::exception_ptr failure(const char *what) {
    return std::make_exception_ptr(std::runtime_error(what));
}

// A plain public signal to wait for (Qt's own signals carry a private tag that QCoro forwards as a null
// reference, which the undefined-behaviour sanitizer reports).
class Trigger : public QObject {
    Q_OBJECT

signals:
    void fired();
};

QCoro::Task<int> valueOnSignal(Trigger *trigger) {
    co_await qCoro(trigger, &Trigger::fired);
    co_return 7;
}

QString messageOf(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return QString::fromUtf8(ex.what());
    }
}

} // namespace

class StreamTest : public QObject {
    Q_OBJECT

private slots:
    void cancelledSubscriptionNeverDelivers() {
        Broadcaster<int> hub;
        QList<int> seen;
        auto sub = hub.stream().listen([&](const int &v) { seen << v; });
        hub.add(1);
        sub.cancel();
        hub.add(2);
        QCOMPARE(seen, QList<int>{1});
        QCOMPARE(hub.listenerCount(), 0u);
    }

    void queuedEventIsDroppedAfterCancel() {
        // The producer queues its delivery on the event loop; cancelling before the loop runs must win.
        QList<int> seen;
        auto sub = Stream<int>::value(7).listen([&](const int &v) { seen << v; });
        sub.cancel();
        QCoreApplication::processEvents();
        QVERIFY(seen.isEmpty());

        auto kept = Stream<int>::value(8).listen([&](const int &v) { seen << v; });
        QCoreApplication::processEvents();
        QCOMPARE(seen, QList<int>{8});
    }

    void destroyingTheSubscriptionCancels() {
        Source src;
        QList<int> seen;
        {
            auto sub = src.stream().listen([&](const int &v) { seen << v; });
            src.hub.add(1);
        }
        src.hub.add(2);
        QCOMPARE(seen, QList<int>{1});
        QCOMPARE(src.closed, 1);
    }

    void errorDoesNotEndTheStream() {
        Broadcaster<int> hub;
        QList<int> seen;
        QStringList errors;
        auto sub = hub.stream().listen([&](const int &v) { seen << v; },
                                       [&](std::exception_ptr e) { errors << messageOf(e); });
        hub.add(1);
        hub.addError(failure("denied"));
        hub.add(2);
        QCOMPARE(seen, (QList<int>{1, 2}));
        QCOMPARE(errors, QStringList{"denied"});
    }

    void listenerMayCancelItselfWhileDelivering() {
        Broadcaster<int> hub;
        QList<int> seen;
        Subscription sub;
        Subscription other;
        QList<int> otherSeen;
        sub = hub.stream().listen([&](const int &v) {
            seen << v;
            sub.cancel();
            other.cancel(); // also cancels a listener not yet reached in this delivery
        });
        other = hub.stream().listen([&](const int &v) { otherSeen << v; });
        hub.add(1);
        hub.add(2);
        QCOMPARE(seen, QList<int>{1});
        QVERIFY(otherSeen.isEmpty());
    }

    void mapTransformsAndTurnsThrowsIntoErrors() {
        Broadcaster<int> hub;
        QStringList seen;
        QStringList errors;
        auto sub =
            hub.stream()
                .map([](const int &v) {
                    if (v < 0)
                        throw std::runtime_error("negative");
                    return QString::number(v * 2);
                })
                .listen([&](const QString &v) { seen << v; }, [&](std::exception_ptr e) { errors << messageOf(e); });
        hub.add(2);
        hub.add(-1);
        hub.add(5);
        QCOMPARE(seen, (QStringList{"4", "10"}));
        QCOMPARE(errors, QStringList{"negative"});
    }

    void combineLatestWaitsForAllThenFollowsEach() {
        Source a, b, c;
        QList<std::vector<int>> seen;
        QStringList errors;
        auto sub = combineLatest<int>({a.stream(), b.stream(), c.stream()})
                       .listen([&](const std::vector<int> &v) { seen << v; },
                               [&](std::exception_ptr e) { errors << messageOf(e); });
        a.hub.add(1);
        b.hub.add(2);
        a.hub.add(10); // still waiting for c
        QVERIFY(seen.isEmpty());
        b.hub.addError(failure("refused")); // passes through, ends nothing
        c.hub.add(3);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.last(), (std::vector<int>{10, 2, 3}));
        b.hub.add(20);
        QCOMPARE(seen.last(), (std::vector<int>{10, 20, 3}));
        QCOMPARE(errors, QStringList{"refused"});

        sub.cancel();
        QCOMPARE(a.closed + b.closed + c.closed, 3);
        c.hub.add(4);
        QCOMPARE(seen.size(), 2);
    }

    void combineLatestOfNothingDeliversOneEmptyList() {
        QList<std::vector<int>> seen;
        auto sub = combineLatest<int>({}).listen([&](const std::vector<int> &v) { seen << v; });
        QCoreApplication::processEvents();
        QCOMPARE(seen.size(), 1);
        QVERIFY(seen.first().empty());
    }

    void switchMapRebuildsBelowTheStage() {
        Broadcaster<QString> outer;
        std::map<QString, std::unique_ptr<Source>> inner;
        for (auto key : {"x", "y"})
            inner[key] = std::make_unique<Source>();
        QList<int> seen;
        QStringList errors;
        auto sub = switchMap(outer.stream(), [&](const QString &key) {
                       return inner.at(key)->stream();
                   }).listen([&](const int &v) { seen << v; }, [&](std::exception_ptr e) { errors << messageOf(e); });
        outer.add("x");
        inner["x"]->hub.add(1);
        outer.addError(failure("outer failed")); // keeps what was built: x still delivers
        inner["x"]->hub.add(2);
        outer.add("y"); // x is cancelled, y listened
        QCOMPARE(inner["x"]->closed, 1);
        inner["x"]->hub.add(99);
        inner["y"]->hub.add(3);
        inner["y"]->hub.addError(failure("inner failed"));
        QCOMPARE(seen, (QList<int>{1, 2, 3}));
        QCOMPARE(errors, (QStringList{"outer failed", "inner failed"}));

        sub.cancel();
        QCOMPARE(inner["y"]->closed, 1);
        QCOMPARE(outer.listenerCount(), 0u);
    }

    void switchMapBuilderFailureKeepsWhatWasBuilt() {
        Broadcaster<int> outer;
        Source inner;
        QList<int> seen;
        QStringList errors;
        auto sub = switchMap(outer.stream(), [&](const int &v) -> Stream<int> {
                       if (v < 0)
                           throw std::runtime_error("cannot build");
                       return inner.stream();
                   }).listen([&](const int &v) { seen << v; }, [&](std::exception_ptr e) { errors << messageOf(e); });
        outer.add(1);
        outer.add(-1);
        QCOMPARE(errors, QStringList{"cannot build"});
        QCOMPARE(inner.closed, 0);
        inner.hub.add(5);
        QCOMPARE(seen, QList<int>{5});
    }

    void onErrorReturnReplacesErrorsOnly() {
        Broadcaster<int> hub;
        QList<int> seen;
        auto sub = hub.stream().onErrorReturn(-1).listen([&](const int &v) { seen << v; });
        hub.add(1);
        hub.addError(failure("refused"));
        hub.add(2);
        QCOMPARE(seen, (QList<int>{1, -1, 2}));
    }

    void fromTaskDeliversResultOrErrorUnlessCancelled() {
        QList<int> seen;
        QStringList errors;
        auto ok = fromTask<int>([]() -> QCoro::Task<int> { co_return 42; }).listen([&](const int &v) { seen << v; });
        auto bad = fromTask<int>([]() -> QCoro::Task<int> {
                       throw std::runtime_error("offline");
                       co_return 0;
                   }).listen([](const int &) {}, [&](std::exception_ptr e) { errors << messageOf(e); });
        QCOMPARE(seen, QList<int>{42});
        QCOMPARE(errors, QStringList{"offline"});

        // A result that arrives after cancellation is dropped.
        Trigger trigger;
        auto late =
            fromTask<int>([&trigger]() { return valueOnSignal(&trigger); }).listen([&](const int &v) { seen << v; });
        late.cancel();
        emit trigger.fired();
        QCoreApplication::processEvents();
        QCOMPARE(seen, QList<int>{42});
    }
};

QTEST_GUILESS_MAIN(StreamTest)
#include "test_stream.moc"
