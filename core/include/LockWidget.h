#pragma once

#include <QPixmap>
#include <QWidget>

#include "CorlanCoreExport.h"

// A full-screen window over the whole desktop that takes mouse and keyboard, hides the pointer
// and the system's own user interface and switches the local input devices off. The lock lasts
// exactly as long as the object.
class CORLAN_CORE_EXPORT LockWidget : public QWidget
{
    Q_OBJECT
public:
    enum Mode {
        FrozenDesktop,
        CenteredImage,
        Unpainted
    };
    Q_ENUM(Mode)

    // Locks at once; in FrozenDesktop mode the picture is replaced by an image of the screen.
    explicit LockWidget(Mode mode, const QPixmap& background = QPixmap(), QWidget* parent = nullptr);
    ~LockWidget() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    static QScreen* lockScreen();

    QPixmap m_background;
    Mode m_mode;
};
