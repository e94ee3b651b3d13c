#pragma once

#include <QIcon>
#include <QKeySequence>
#include <QToolButton>

#include "CorlanCoreExport.h"

class QToolBar;

// The large button of the feature tool bars: an icon with its label under it, another label while
// it is checked, and a longer description popping up under it while the mouse is over it.
class CORLAN_CORE_EXPORT ToolButton : public QToolButton
{
    Q_OBJECT
public:
    ToolButton(const QIcon& icon, const QString& label, const QString& altLabel, const QString& description,
               const QKeySequence& shortcut = {});
    ~ToolButton() override = default;

    // Every button shows only its icon, and pops up its label instead of its description.
    static bool s_iconOnlyMode;
    // No button pops up anything.
    static bool s_toolTipsDisabled;

    // Switches every button below mainWindow, however deep; buttons made later start with text.
    static void setIconOnlyMode(QWidget* mainWindow, bool enabled);

    void addTo(QToolBar* toolBar);

    QSize sizeHint() const override;

    QString label() const { return m_label; }
    QString altLabel() const { return m_altLabel; }
    QString description() const { return m_description; }

    // True once the cursor is really outside the button (the pop-up is then hidden); while it is
    // still over the button, looks again a little later and returns false.
    bool checkForLeaveEvent();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setLabel(const QString& text);

    QIcon m_icon;
    QString m_label;
    QString m_altLabel;
    QString m_description;
    QKeySequence m_shortcut;
};
