#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace dalvira::utils {

namespace detail {
void logDetachedFailure(const QString &what, const QString &reason);
} // namespace detail

// Starts a task without waiting for it. QCoro tasks run eagerly, so the work is already under way; this only
// makes sure that an exception nobody waits for is logged instead of being lost.
template <typename T> void startDetached(QCoro::Task<T> &&task, QString what) {
    [](QCoro::Task<T> t, QString label) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (const std::exception &e) {
            detail::logDetachedFailure(label, QString::fromUtf8(e.what()));
        } catch (...) {
            detail::logDetachedFailure(label, QStringLiteral("unknown exception"));
        }
    }(std::move(task), std::move(what));
}

} // namespace dalvira::utils
