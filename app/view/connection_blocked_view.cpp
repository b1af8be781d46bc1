#include "app/view/connection_blocked_view.h"

#include "app/view/theme.h"
#include "app/view/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace dalvira::internal {

using namespace view;

ConnectionBlockedView::ConnectionBlockedView(std::function<void()> onRetry, std::function<void()> onChangeBranch,
                                             QWidget *parent)
    : QWidget(parent), _message(new QLabel), _retry(new QPushButton(QStringLiteral("Tekrar Dene"))),
      _changeBranch(new QPushButton(QStringLiteral("Şube Değiştir"))) {
    setObjectName(QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);

    _message->setObjectName(QStringLiteral("blockedMessage"));
    _message->setWordWrap(true);
    _message->setAlignment(Qt::AlignCenter);
    _message->setProperty("role", "message");

    setButtonIcon(_retry, QStringLiteral("refresh"), Qt::white, 18);
    setKind(_retry, "filled");
    setKind(_changeBranch, "outlined");
    connect(_retry, &QPushButton::clicked, this, [onRetry] { onRetry(); });
    connect(_changeBranch, &QPushButton::clicked, this, [onChangeBranch] { onChangeBranch(); });

    // The column is at most 520 wide and sits between stretches, so that the wrapped message keeps its height.
    auto *inner = new QWidget;
    inner->setMaximumWidth(520);
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(iconLabel(QStringLiteral("link_off"), 48, colors::error), 0, Qt::AlignHCenter);
    column->addWidget(_message);
    column->addWidget(_retry, 0, Qt::AlignHCenter);
    column->addWidget(_changeBranch, 0, Qt::AlignHCenter);
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(inner, 1);
    row->addStretch();
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch();
    outer->addLayout(row);
    outer->addStretch();
}

void ConnectionBlockedView::setMessage(const QString &message) {
    _message->setText(message);
}
QString ConnectionBlockedView::message() const {
    return _message->text();
}

} // namespace dalvira::internal
