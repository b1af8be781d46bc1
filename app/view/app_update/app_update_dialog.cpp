#include "app/view/app_update/app_update_dialog.h"

#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "core/async.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace dalvira {

namespace {

using namespace view;

QLabel *centredText(const QString &text, const char *name) {
    auto *label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel *dialogTitle(const QString &text) {
    auto *label = new QLabel(text);
    label->setObjectName(QStringLiteral("dialogTitle"));
    label->setProperty("role", "title");
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// White on the primary green, like every filled button.
QPushButton *accentButton(const QString &text) {
    auto *button = new QPushButton(text);
    setKind(button, "filled");
    button->setMinimumHeight(40);
    return button;
}

QCoro::Task<void> waitClosed(QPointer<ModalOverlay> overlay) {
    if (overlay)
        co_await overlay->result();
}

} // namespace

void showDownloadErrors(QWidget *window, UpdateVm &updates, Clock &clock) {
    // The connection ends with either the view model or the window.
    QObject::connect(&updates, &UpdateVm::changed, window, [window, &updates, &clock] {
        if (!updates.isOpening() && updates.downloadError())
            Toast::show(window, *updates.downloadError(), clock, downloadErrorShownFor);
    });
}

namespace internal {

OptionalUpdateDialog::OptionalUpdateDialog(ModalOverlay *overlay, AppReleaseInfo release,
                                           DismissForever onDismissForever, QPointer<UpdateVm> updates)
    : QObject(overlay), _overlay(overlay), _release(std::move(release)), _onDismissForever(std::move(onDismissForever)),
      _updates(std::move(updates)) {
    auto *layout = overlay->cardLayout();
    layout->addWidget(iconLabel(QStringLiteral("new_releases"), 36, colors::primary), 0, Qt::AlignHCenter);
    layout->addWidget(dialogTitle(QStringLiteral("Yeni Sürüm Mevcut")));
    layout->addWidget(centredText(QStringLiteral("Daha iyi bir deneyim için ") + _release.version +
                                      QStringLiteral(" sürümüne güncelleyebilirsiniz."),
                                  "dialogText"));
    auto *check = new QCheckBox(QStringLiteral("Bir daha gösterme"));
    check->setObjectName(QStringLiteral("dontShowAgain"));
    connect(check, &QCheckBox::toggled, this, [this](bool on) { _dontShowAgain = on; });
    layout->addWidget(check, 0, Qt::AlignHCenter);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *later = new QPushButton(QStringLiteral("Şimdi Değil"));
    later->setObjectName(QStringLiteral("laterButton"));
    setKind(later, "text");
    auto *update = accentButton(QStringLiteral("Güncelle"));
    update->setObjectName(QStringLiteral("updateButton"));
    buttons->addWidget(later);
    buttons->addWidget(update);
    layout->addLayout(buttons);
    connect(later, &QPushButton::clicked, this, [this] { utils::startDetached(_close(), QStringLiteral("close")); });
    connect(update, &QPushButton::clicked, this, [this] { utils::startDetached(_update(), QStringLiteral("update")); });
    overlay->refit();
}

QCoro::Task<void> OptionalUpdateDialog::_update() {
    auto alive = _liveness.guard();
    if (_updates)
        co_await _updates->openDownload(_release.downloadUrl);
    if (!alive)
        co_return;
    co_await _close();
}

QCoro::Task<void> OptionalUpdateDialog::_close() {
    auto alive = _liveness.guard();
    if (_dontShowAgain) {
        const DismissForever dismiss = _onDismissForever;
        co_await dismiss();
    }
    if (alive && _overlay)
        _overlay->finish(std::nullopt);
}

} // namespace internal

QCoro::Task<void> showOptionalUpdateDialog(QPointer<QWidget> window, AppReleaseInfo release,
                                           DismissForever onDismissForever, QPointer<UpdateVm> updates) {
    if (!window)
        co_return;
    auto *overlay = new ModalOverlay(window, true);
    overlay->setObjectName(QStringLiteral("optionalUpdateDialog"));
    new internal::OptionalUpdateDialog(overlay, std::move(release), std::move(onDismissForever), updates);
    co_await waitClosed(overlay);
}

QCoro::Task<void> showMandatoryUpdateDialog(QPointer<QWidget> window, AppReleaseInfo release,
                                            QPointer<UpdateVm> updates) {
    if (!window)
        co_return;
    auto *overlay = new ModalOverlay(window, false);
    overlay->setObjectName(QStringLiteral("mandatoryUpdateDialog"));
    auto *layout = overlay->cardLayout();
    layout->addWidget(iconLabel(QStringLiteral("system_update"), 36, colors::danger), 0, Qt::AlignHCenter);
    layout->addWidget(dialogTitle(QStringLiteral("Güncelleme Gerekli")));
    layout->addWidget(centredText(QStringLiteral("Uygulamayı kullanmaya devam edebilmek için ") + release.version +
                                      QStringLiteral(" sürümüne güncellemeniz gerekiyor."),
                                  "dialogText"));
    auto *update = accentButton(QStringLiteral("Şimdi Güncelle"));
    update->setObjectName(QStringLiteral("updateButton"));
    layout->addWidget(update);
    const QString url = release.downloadUrl;
    QObject::connect(update, &QPushButton::clicked, overlay, [updates, url] {
        if (updates)
            utils::startDetached(updates->openDownload(url), QStringLiteral("download"));
    });
    overlay->refit();
    co_await waitClosed(overlay);
}

} // namespace dalvira
