#pragma once

// Shared pieces of the gateway tests over the embedded backend: a database file holding the demo data (written
// the way `dalvira-cloud demo` writes it), waiting on the real clock under a watchdog, and a stream recorder.

#include "core/ports/clock.h"
#include "core/stream.h"
#include "platform/cloud/local/local_cloud.h"
#include "tests/support/run_task.h"
#include "tests/support/stream_recorder.h"
#include "tools/dalvira-cloud/demo_data.h"

#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace dalvira::test {

inline const QString demoOwner = QStringLiteral("demo-owner");
inline const QString demoBranch = QStringLiteral("demo-branch");
inline const QString demoPresence = QStringLiteral("presence/demo-branch");

// Changes made by another connection are seen within a few polls.
inline cloud::LocalCloudOptions fastPolling() {
    cloud::LocalCloudOptions options;
    options.pollInterval = std::chrono::milliseconds(20);
    return options;
}

// A database file in a temporary folder with the demo written into it, plus the demo's documents as written
// so that every test can start from them again.
struct DemoDatabase {
    QTemporaryDir dir;
    QString path;
    Json pristine;

    // Returns an empty text on success, else why the demo could not be written.
    QString create(Clock &clock) {
        if (!dir.isValid())
            return QStringLiteral("no temporary folder");
        path = dir.filePath(QStringLiteral("cloud.sqlite"));
        try {
            cloud::LocalCloudApp admin(path, clock);
            tools::writeDemo(admin);
            pristine = admin.exportAll();
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

    // Puts every document and node back the way the demo left them.
    void reset(cloud::LocalCloudApp &admin) const {
        admin.importAll(pristine, cloud::LocalCloudApp::ImportMode::replace);
    }
};

namespace detail {
inline QCoro::Task<void> pollUntil(Clock &clock, std::function<bool()> condition) {
    while (!condition())
        co_await clock.sleep(std::chrono::milliseconds(5));
}
} // namespace detail

// Spins the event loop until `condition` holds; false when the watchdog ran out first.
inline bool waitUntil(Clock &clock, std::function<bool()> condition,
                      std::chrono::milliseconds watchdog = std::chrono::seconds(10)) {
    try {
        runTask(detail::pollUntil(clock, std::move(condition)), watchdog);
        return true;
    } catch (const TaskTimeout &) {
        return false;
    }
}

template <typename T> using Recorder = StreamRecorder<T>;

} // namespace dalvira::test
