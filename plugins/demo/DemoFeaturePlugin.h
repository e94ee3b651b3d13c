#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "DemoWindows.h"
#include "Feature.h"

class CorlanMasterInterface;
class QScreen;

// The broadcast's plug-in object. So far it holds what the operator chooses to share: all
// screens, one screen or one window of another program, offered as checkable sub-features of the
// "Demo" feature and rebuilt whenever the choice or the screens change. The selection lives as long
// as the object and is never stored.
class DemoFeaturePlugin : public QObject
{
    Q_OBJECT
public:
    static const Feature::Uid DemoUid;
    static const Feature::Uid DemoAllScreensUid;
    static const Feature::Uid DemoWindowUid;
    // The menu shows at most this many characters of a window's title.
    static constexpr int WindowTitleMenuLength = 40;

    explicit DemoFeaturePlugin(QObject* parent = nullptr);
    ~DemoFeaturePlugin() override;

    // The main features, then the screen sub-features, then the window sub-feature.
    const FeatureList& featureList() const { return m_features; }
    const FeatureList& screenSubFeatures() const { return m_screenSubFeatures; }
    const Feature& windowSubFeature() const { return m_windowSubFeature; }

    // 0: all screens; i: the i-th screen of the list (from 1).
    int screenSelection() const { return m_screenSelection; }
    DemoWindowHandle selectedWindow() const { return m_selectedWindow; }
    const QString& selectedWindowTitle() const { return m_selectedWindowTitle; }

    // The uid of the sub-feature of screen number (from 1): the same on every computer and in every run.
    static Feature::Uid screenSubFeatureUid(int number);

    // Rebuilds the sub-features and the feature list, and the master's menus when this process
    // is the master.
    void updateSubFeatures();

    // Makes a screen sub-feature's screen the selection and clears the window; false (nothing
    // changed) for any other feature. The caller rebuilds the sub-features.
    bool selectScreenSubFeature(const Feature::Uid& featureUid);

    // The window picker; true when a window was chosen (the screen selection then goes back to
    // all screens). The caller rebuilds the sub-features in both cases.
    bool selectWindow(CorlanMasterInterface& master);

public Q_SLOTS:
    void handleScreenAdded(QScreen* screen);
    void handleScreenRemoved(QScreen* screen);

protected:
    // The application's screens, in the platform's order.
    virtual QList<QScreen*> currentScreens() const;
    // Reads the screen list anew (the constructor's own call cannot reach an override).
    void readScreens();

    // The eight main features head the feature list.
    FeatureList m_mainFeatures;

private:
    QList<QScreen*> m_screens;
    int m_screenSelection = 0;
    DemoWindowHandle m_selectedWindow = 0;
    QString m_selectedWindowTitle;

    FeatureList m_screenSubFeatures;
    Feature m_windowSubFeature;
    FeatureList m_features;
};
