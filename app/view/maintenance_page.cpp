#include "app/view/maintenance_page.h"

#include "app/view/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace dalvira {

using namespace view;

MaintenancePage::MaintenancePage(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);

    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    card->setMaximumWidth(420);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(14);
    column->addWidget(iconLabel(QStringLiteral("build"), 44, colors::primary), 0, Qt::AlignHCenter);
    auto *title = new QLabel(titleText);
    title->setObjectName(QStringLiteral("maintenanceTitle"));
    title->setProperty("role", "title");
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    auto *body = new QLabel(bodyText);
    body->setObjectName(QStringLiteral("maintenanceBody"));
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);
    body->setProperty("role", "muted");
    column->addWidget(body);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    // Stretches on both sides rather than an alignment flag, so that the wrapped text gets its full height.
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(card, 1);
    row->addStretch();
    outer->addStretch();
    outer->addLayout(row);
    outer->addStretch();
}

void MaintenancePage::keyPressEvent(QKeyEvent *event) {
    event->accept();
}

} // namespace dalvira
