#pragma once

#include "core/stream.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>

namespace dalvira::test {

// Records what a stream delivers: every value and every error, in order, until the recorder dies (which
// cancels the subscription, after which nothing reaches it). It listens from construction on and stays where
// it was made; recordStream() puts one on the heap for code that passes it around.
template <typename T> class StreamRecorder {
public:
    explicit StreamRecorder(const Stream<T> &stream)
        : subscription(stream.listen([this](const T &v) { values.append(v); },
                                     [this](std::exception_ptr e) { errors.append(e); })) {}
    StreamRecorder(const StreamRecorder &) = delete;
    StreamRecorder &operator=(const StreamRecorder &) = delete;

    // The text of every error (what() of the exception), in order.
    QStringList errorTexts() const {
        QStringList texts;
        for (const auto &e : errors) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception &ex) {
                texts.append(QString::fromUtf8(ex.what()));
            } catch (...) {
                texts.append(QStringLiteral("(not an exception)"));
            }
        }
        return texts;
    }

    QList<T> values;
    QList<std::exception_ptr> errors;
    // Last, so that it is cancelled before the lists it fills go.
    Subscription subscription;
};

template <typename T> std::unique_ptr<StreamRecorder<T>> recordStream(const Stream<T> &stream) {
    return std::make_unique<StreamRecorder<T>>(stream);
}

} // namespace dalvira::test
