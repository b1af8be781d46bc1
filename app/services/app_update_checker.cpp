#include "app/services/app_update_checker.h"

#include "app/model/cloud_documents.h"
#include "app/utils/version_utils.h"

#include <deque>

namespace dalvira {
namespace {

struct CheckState {
    std::deque<std::optional<AppReleaseInfo>> pending;
    bool draining = false;
    QString installed;
    prefs::PreferencesStore *prefs = nullptr;
    Subscription releases;
};

QCoro::Task<AppUpdateCheckResult> resultFor(std::optional<AppReleaseInfo> release, QString installed,
                                            prefs::PreferencesStore *prefs) {
    if (!release || compareVersions(installed, release->version) >= 0)
        co_return AppUpdateCheckResult{};
    if (release->isMandatory)
        co_return AppUpdateCheckResult{AppUpdateStatus::forceUpdate, release};
    const auto dismissed = co_await prefs->read(AppUpdateChecker::dismissedKey);
    if (dismissed && *dismissed == release->version)
        co_return AppUpdateCheckResult{};
    co_return AppUpdateCheckResult{AppUpdateStatus::updateAvailable, release};
}

// Maps the releases one at a time, in order: a slow read of the preferences never reorders results.
QCoro::Task<void> drain(std::weak_ptr<CheckState> weak, Sink<AppUpdateCheckResult> sink) {
    for (;;) {
        auto state = weak.lock();
        if (!state || state->pending.empty()) {
            if (state)
                state->draining = false;
            co_return;
        }
        auto release = state->pending.front();
        state->pending.pop_front();
        const QString installed = state->installed;
        auto *prefs = state->prefs;
        state.reset();
        try {
            sink.add(co_await resultFor(release, installed, prefs));
        } catch (...) {
            sink.addError(std::current_exception());
        }
    }
}

} // namespace

std::optional<AppReleaseInfo> AppReleaseService::latestFor(const cloud::QuerySnapshot &snapshot,
                                                           const QString &platform) {
    std::optional<AppReleaseInfo> result;
    for (const auto &doc : snapshot.documents) {
        // Every field is read before any is judged, so that a wrong kind anywhere fails the snapshot.
        const ReleaseDocument release = ReleaseDocument::fromJson(doc.id, doc.data);
        if (release.platform != platform || !release.isActive || release.version.isEmpty())
            continue;
        if (result && compareVersions(release.version, result->version) <= 0)
            continue;
        result = AppReleaseInfo{release.version, release.isMandatory, release.downloadUrl};
    }
    return result;
}

Stream<std::optional<AppReleaseInfo>> AppReleaseService::watch() {
    return _firestore.watchCollection(QStringLiteral("appManager")).map([](const cloud::QuerySnapshot &snap) {
        return latestFor(snap);
    });
}

Stream<AppUpdateCheckResult> AppUpdateChecker::watch() {
    auto releases = _releases.watch();
    app_info::AppInfo *appInfo = &_appInfo;
    prefs::PreferencesStore *prefs = &_prefs;
    return Stream<AppUpdateCheckResult>([releases, appInfo, prefs](Sink<AppUpdateCheckResult> sink) {
        auto state = std::make_shared<CheckState>();
        state->installed = appInfo->version(); // read once, when the stream is listened to
        state->prefs = prefs;
        std::weak_ptr<CheckState> weak = state;
        state->releases = releases.listen(
            [weak, sink](const std::optional<AppReleaseInfo> &release) {
                auto s = weak.lock();
                if (!s)
                    return;
                s->pending.push_back(release);
                if (!s->draining) {
                    s->draining = true;
                    drain(weak, sink);
                }
            },
            [sink](std::exception_ptr e) { sink.addError(e); });
        return Subscription([state]() mutable {
            state->releases.cancel();
            state.reset();
        });
    });
}

QCoro::Task<void> AppUpdateChecker::dismissOptionalUpdate(QString version) {
    co_await _prefs.write(dismissedKey, version);
}

} // namespace dalvira
