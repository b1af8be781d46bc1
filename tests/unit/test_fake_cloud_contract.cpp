// The in-memory backend held to the contract of the cloud ports that the embedded backend meets, so that the
// gateway and view-model tests never rely on something the real backends do not do.

#include "tests/support/cloud_contract.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_cloud.h"

#include <QtTest>

using namespace dalvira;
using namespace dalvira::cloud;
using namespace dalvira::test;

class FakeCloudContractTest : public CloudContractTest {
    Q_OBJECT

protected:
    void resetStore() override {
        _cloud = std::make_unique<FakeCloud>(_clock);
        _cloud->setLinkBase(QStringLiteral("https://media.test/"));
    }
    // The fake itself seeds, as an admin would; the code under test runs on clients of it.
    std::unique_ptr<CloudApp> makeApp() override { return _cloud->connectClient(); }
    void putDocument(const QString &path, const std::optional<Json> &data) override {
        if (data)
            _cloud->setDocument(path, *data);
        else
            _cloud->deleteDocument(path);
    }
    QString putMedia(const QString &name) override { return QStringLiteral("media/") + name; }
    void dropConnection(CloudApp &app) override { static_cast<FakeCloudClient &>(app).simulateDisconnect(); }
    void pump() override {
        _clock.flush();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

private slots:
    // What only the fake promises: a client that goes away has lost its connection.
    void closedClientRunsItsRemovals() {
        auto holder = makeApp();
        run(holder->database().set("presence/b1", Json{{"connected", true}}));
        run(holder->database().onDisconnectRemove("presence/b1"));
        holder.reset();
        QVERIFY(run(_app->database().get("presence/b1")).is_null());
    }

    void linkIsTheBaseAndTheFile() {
        putDocument("songs/s1", Json{{"file", "sub/../a b.mp3"}});
        const Json answer = run(_app->functions().call("getSignedSongUrl", Json{{"songId", "s1"}}));
        DALVIRA_COMPARE_JSON(answer, (Json{{"url", "https://media.test/a%20b.mp3"}}));
        putDocument("songs/s2", Json{{"file", "../a.mp3"}});
        QCOMPARE(failureCode<FunctionsError>(_app->functions().call("getSignedSongUrl", Json{{"songId", "s2"}})),
                 QString("not-found"));
    }

private:
    FakeClock _clock;
    std::unique_ptr<FakeCloud> _cloud;
};

QTEST_GUILESS_MAIN(FakeCloudContractTest)
#include "test_fake_cloud_contract.moc"
