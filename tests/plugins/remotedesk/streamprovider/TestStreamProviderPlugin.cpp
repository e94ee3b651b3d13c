#include <QObject>
#include <QRect>
#include <QVariantList>
#include <QWidget>

#include "LbxStreamProviderInterface.h"
#include "PluginInterface.h"

// The stream view a remote desk window gets: it records the calls the window makes by name and
// lets the test report the stream as active or lost.
class TestStreamView : public QWidget
{
    Q_OBJECT
public:
    using QWidget::QWidget;

    Q_INVOKABLE void setViewArea(QRect target, QRect source)
    {
        auto calls = property("viewAreas").toList();
        calls.append(QVariant(QVariantList{target, source}));
        setProperty("viewAreas", calls);
    }

    Q_INVOKABLE void setCursorVisible(bool visible)
    {
        auto calls = property("cursorVisible").toList();
        calls.append(visible);
        setProperty("cursorVisible", calls);
    }

Q_SIGNALS:
    void streamActiveChanged(bool active);
};

// Answers the stream provider contract; makes views only while its property "createViews" is
// true, so one test can also see a provider that returns none.
class TestStreamProviderPlugin : public QObject, PluginInterface, LbxStreamProviderInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.TestStreamProvider")
    Q_INTERFACES(PluginInterface LbxStreamProviderInterface)
public:
    Plugin::Uid uid() const override
    {
        return Plugin::Uid(QStringLiteral("5d0c9a1e-7b3f-4c62-a8e4-1f2b3c4d5e6f"));
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 0);
    }

    QString name() const override
    {
        return QStringLiteral("TestStreamProvider");
    }

    QString description() const override
    {
        return QStringLiteral("Stream views for tests");
    }

    QString vendor() const override
    {
        return QStringLiteral("Corlan tests");
    }

    QString copyright() const override
    {
        return QStringLiteral("Corlan tests");
    }

    QWidget* createStreamView(const ComputerControlInterface::Pointer& computerControlInterface,
                              QWidget* parent) override
    {
        Q_UNUSED(computerControlInterface)
        if (!property("createViews").toBool()) {
            return nullptr;
        }
        auto* view = new TestStreamView(parent);
        view->setObjectName(QStringLiteral("testStreamView"));
        return view;
    }
};

#include "TestStreamProviderPlugin.moc"
