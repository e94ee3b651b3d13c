#pragma once

#include <QObject>

class QWidget;

// Behaviour the configurator gives every window and number box it shows, its plug-ins' included.
namespace ConfiguratorWidgets
{

// Lets the mouse wheel scroll the page under the pointer instead of changing the combo boxes,
// number boxes and sliders the page moves past it: such a widget takes the wheel only while it
// has the keyboard focus (clicking or tabbing into it), and the wheel no longer gives it that
// focus. Installed on the application for as long as the object lives, so pages and dialogs of
// plug-ins and widgets added later are covered alike.
class WheelGuard : public QObject
{
    Q_OBJECT
public:
    explicit WheelGuard(QObject* parent = nullptr);
    ~WheelGuard() override;

    // Whether the widget is one that a wheel changes.
    static bool isGuarded(const QObject* object);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Number boxes below root that refuse a key (a digit that would leave their range) say so next to
// the box, instead of dropping the key silently: typing 70000 into a port box otherwise leaves
// 7000 without a word.
void showRefusedKeys(QWidget* root);

// The text shown for a refused key of that box.
QString refusedKeyText(const QWidget* numberBox);

}
