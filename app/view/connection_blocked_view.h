#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace dalvira::internal {

// Stands in for the whole player while the branch is claimed by another computer: the reason, a retry, and a
// way to register with another branch. Keeps no state; the player screen sets the message on every rendering.
class ConnectionBlockedView : public QWidget {
    Q_OBJECT
public:
    ConnectionBlockedView(std::function<void()> onRetry, std::function<void()> onChangeBranch,
                          QWidget *parent = nullptr);
    void setMessage(const QString &message);
    QString message() const;
    QPushButton *retryButton() const { return _retry; }
    QPushButton *changeBranchButton() const { return _changeBranch; }

    static inline const QString defaultMessage = QStringLiteral("Bu şube başka bir cihazda aktif.");

private:
    QLabel *_message;
    QPushButton *_retry;
    QPushButton *_changeBranch;
};

} // namespace dalvira::internal
