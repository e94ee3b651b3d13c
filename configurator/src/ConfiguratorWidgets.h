#pragma once

#include <QObject>

class QWidget;

// Behaviour the configurator gives every window and number box it shows, its plug-ins' included.
namespace ConfiguratorWidgets
{

// Keeps every window the application shows inside the available area of its screen: a dialog
// taller or wider than the screen (a fixed size chosen for a large screen) is shrunk to fit and
// moved into view, so its buttons stay reachable. Installed on the application for as long as the
// object lives.
class ScreenFit : public QObject
{
    Q_OBJECT
public:
    explicit ScreenFit(QObject* parent = nullptr);
    ~ScreenFit() override;

    static void fit(QWidget* window);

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
