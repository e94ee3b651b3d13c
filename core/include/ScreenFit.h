#pragma once

#include <QObject>
#include <QPointer>

#include <cstddef>

#include "CorlanCoreExport.h"

class QWidget;

// Keeps windows inside the available area of their screen, the window manager's frame included:
// a window taller or wider than that area (a size chosen for a large screen) is shrunk to fit and
// moved into view, so its buttons stay reachable. A window manager frames a window only after it
// is shown, so a window is fitted again once its frame is known (or changes).
class CORLAN_CORE_EXPORT ScreenFit : public QObject
{
    Q_OBJECT
public:
    // Watches every window the application shows, for as long as the object lives.
    explicit ScreenFit(QObject* parent = nullptr);
    ~ScreenFit() override;

    // Watches this one window (for windows also shown outside an application that watches all);
    // the watcher lives with the window.
    static void watch(QWidget* window);

    // Fits the window now, with its frame as far as it is known yet.
    static void fit(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Watches only window, living with it.
    ScreenFit(QWidget* window, std::nullptr_t onlyThisWindow);

    QPointer<QWidget> m_window;
    bool m_application{false};
};
