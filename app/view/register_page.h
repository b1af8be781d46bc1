#pragma once

#include <QWidget>

#include <qcoro/qcorotask.h>

class QBoxLayout;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace dalvira {

class VenueVm;

// The screen of a computer without a registered branch: staff type the branch code and register. It never
// navigates; a successful registration makes VenueVm notify and the navigation rules move on.
class RegisterPage : public QWidget {
    Q_OBJECT
public:
    RegisterPage(VenueVm &venueVm, QString versionLabel, QWidget *parent = nullptr);

    static constexpr int wideLayoutWidth = 900;
    bool isWideLayout() const { return _wide; }

    QLineEdit *codeField() const { return _codeField; }
    QPushButton *submitButton() const { return _submitButton; }
    QLabel *errorLabel() const { return _error; }
    bool isShowingSpinner() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _render();
    void _applyLayout();
    QWidget *_buildInfo();
    QWidget *_buildForm();
    QCoro::Task<void> _submit();
    void _onSubmitted();

    VenueVm &_venueVm;
    QString _versionLabel;
    bool _wide = true;
    QFrame *_card = nullptr;
    QBoxLayout *_cardLayout = nullptr;
    QLineEdit *_codeField = nullptr;
    QLabel *_error = nullptr;
    QPushButton *_submitButton = nullptr;
    QStackedLayout *_submitFace = nullptr;
};

} // namespace dalvira
