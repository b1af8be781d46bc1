#include "app/view/register_page.h"

#include "app/view/theme.h"
#include "app/view/widgets.h"
#include "app/vm/venue_vm.h"
#include "core/async.h"

#include <QAction>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>

namespace dalvira {

using namespace view;

RegisterPage::RegisterPage(VenueVm &venueVm, QString versionLabel, QWidget *parent)
    : QWidget(parent), _venueVm(venueVm), _versionLabel(std::move(versionLabel)) {
    _card = new QFrame;
    _card->setObjectName(QStringLiteral("card"));
    _cardLayout = new QBoxLayout(QBoxLayout::LeftToRight, _card);
    _cardLayout->setContentsMargins(24, 24, 24, 24);
    _cardLayout->setSpacing(24);
    _cardLayout->addWidget(_buildInfo(), 1);
    _cardLayout->addWidget(_buildForm(), 1);

    // The card stays in the middle and the area scrolls when the window is too small for it.
    auto *inner = new QWidget;
    auto *centre = new QVBoxLayout(inner);
    centre->setContentsMargins(16, 16, 16, 16);
    centre->addStretch();
    centre->addWidget(_card, 0, Qt::AlignHCenter);
    centre->addStretch();
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setWidget(inner);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->viewport()->setAutoFillBackground(false);
    inner->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    connect(&_venueVm, &VenueVm::changed, this, &RegisterPage::_render);
    _applyLayout();
    _render();
}

QWidget *RegisterPage::_buildInfo() {
    auto *box = new QFrame;
    box->setObjectName(QStringLiteral("infoBox"));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(10);
    column->addWidget(iconLabel(QStringLiteral("equalizer"), 56, colors::primary), 0, Qt::AlignLeft);
    auto *title = new QLabel(QStringLiteral("Dalvira Client"));
    title->setProperty("role", "title");
    column->addWidget(title);
    auto *text = new QLabel(QStringLiteral("Müzik akışını başlatmak için şube kodunu girin."));
    text->setWordWrap(true);
    column->addWidget(text);
    auto *version = new QLabel(_versionLabel);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setProperty("role", "small");
    column->addWidget(version);
    column->addStretch();
    return box;
}

QWidget *RegisterPage::_buildForm() {
    auto *form = new QWidget;
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(12);
    auto *heading = new QLabel(QStringLiteral("Şube Kaydı"));
    heading->setProperty("role", "heading");
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto *lead = new QLabel(QStringLiteral("Devam etmek için şube kodunuzu girin."));
    lead->setAlignment(Qt::AlignCenter);
    lead->setWordWrap(true);
    column->addWidget(lead);

    auto *fieldLabel = new QLabel(QStringLiteral("Şube kodu"));
    fieldLabel->setProperty("role", "muted");
    column->addWidget(fieldLabel);
    _codeField = new QLineEdit;
    _codeField->setObjectName(QStringLiteral("codeField"));
    _codeField->setPlaceholderText(QStringLiteral("Örn. ABC123"));
    // On-screen keyboards offer capitals; the typed text itself is never changed.
    _codeField->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText);
    if (hasIconFont())
        _codeField->addAction(materialIcon(QStringLiteral("qr_code"), colors::muted, 20), QLineEdit::LeadingPosition);
    fieldLabel->setBuddy(_codeField);
    connect(_codeField, &QLineEdit::returnPressed, this, [this] {
        if (!_venueVm.isLoading())
            _onSubmitted();
    });
    column->addWidget(_codeField);

    _error = new QLabel;
    _error->setObjectName(QStringLiteral("registerError"));
    _error->setProperty("role", "error");
    _error->setWordWrap(true);
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(_error);

    _submitButton = new QPushButton;
    _submitButton->setObjectName(QStringLiteral("submitButton"));
    setKind(_submitButton, "filled");
    // The height goes in the style sheet: polishing sets a button's minimum height from the sheet's min-height
    // and padding, which would undo a plain setFixedHeight (and a 24-pixel radius does not fit a shorter button).
    // The selector keeps these sizes off the label and the spinner inside.
    _submitButton->setStyleSheet(
        QStringLiteral("QPushButton { min-height: 48px; max-height: 48px; padding: 0px 18px; border-radius: 24px; }"));
    _submitFace = new QStackedLayout(_submitButton);
    _submitFace->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(QStringLiteral("Kayıt Ol"));
    label->setAlignment(Qt::AlignCenter);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setStyleSheet(QStringLiteral("color: white; font-weight: bold; font-size: 15px; background: transparent;"));
    auto *spinnerHolder = new QWidget;
    spinnerHolder->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *spinnerLayout = new QHBoxLayout(spinnerHolder);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    spinnerLayout->addWidget(new Spinner(20, colors::muted), 0, Qt::AlignCenter);
    _submitFace->addWidget(label);
    _submitFace->addWidget(spinnerHolder);
    _submitButton->setAccessibleName(QStringLiteral("Kayıt Ol"));
    connect(_submitButton, &QPushButton::clicked, this, &RegisterPage::_onSubmitted);
    column->addWidget(_submitButton);
    column->addStretch();
    return form;
}

bool RegisterPage::isShowingSpinner() const {
    return _submitFace->currentIndex() == 1;
}

void RegisterPage::_render() {
    const bool loading = _venueVm.isLoading();
    _codeField->setEnabled(!loading);
    _submitButton->setEnabled(!loading);
    _submitFace->setCurrentIndex(loading ? 1 : 0);
    const auto &error = _venueVm.error();
    _error->setVisible(error.has_value());
    _error->setText(error.value_or(QString()));
}

void RegisterPage::_onSubmitted() {
    utils::startDetached(_submit(), QStringLiteral("register"));
}

QCoro::Task<void> RegisterPage::_submit() {
    VenueVm &venueVm = _venueVm;
    _codeField->clearFocus();
    co_await venueVm.registerVenue(_codeField->text());
}

void RegisterPage::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _applyLayout();
}

void RegisterPage::_applyLayout() {
    _wide = width() >= wideLayoutWidth;
    _cardLayout->setDirection(_wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _card->setMaximumWidth(_wide ? 980 : 460);
    _card->setMinimumWidth(std::min(_wide ? 980 : 460, std::max(0, width() - 48)));
}

void RegisterPage::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(0xE8, 0xF8, 0xEE));
    gradient.setColorAt(1, colors::pageBackground);
    painter.fillRect(rect(), gradient);
}

} // namespace dalvira
