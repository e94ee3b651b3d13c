#include <QLabel>
#include <QPointer>
#include <QtTest>

#include "TestEnvironment.h"
#include "Toast.h"

namespace
{

Toast* makeToast(QWidget* parent, int duration = 0)
{
    auto toast = new Toast(parent);
    toast->setTitle(QStringLiteral("Title"));
    toast->setText(QStringLiteral("Text"));
    toast->setDuration(duration);
    return toast;
}

// The colour of the icon's most opaque pixel.
QColor iconColor(const Toast& toast)
{
    for (const auto label : toast.findChildren<QLabel*>()) {
        const auto image = label->pixmap().toImage();
        QColor best;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const auto color = image.pixelColor(x, y);
                if (!best.isValid() || color.alpha() > best.alpha()) {
                    best = color;
                }
            }
        }
        if (best.isValid()) {
            return best;
        }
    }
    return {};
}

}

class ToastTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        for (auto toast : m_parent.findChildren<Toast*>()) {
            delete toast;
        }
        QCOMPARE(Toast::onScreenCount(), 0);
        QCOMPARE(Toast::waitingCount(), 0);
        Toast::setMaximumOnScreen(Toast::DefaultMaximumOnScreen);
    }

    void defaults()
    {
        Toast toast(&m_parent);
        QCOMPARE(toast.duration(), 5000);
        QVERIFY(toast.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(toast.testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(!toast.isVisible());
        QCOMPARE(Toast::maximumOnScreen(), 3);
    }

    void presetTintsTheIcon_data()
    {
        QTest::addColumn<Toast::Preset>("preset");
        QTest::addColumn<QColor>("color");
        QTest::newRow("success") << Toast::Preset::Success << QColor(QStringLiteral("#3E9141"));
        QTest::newRow("warning") << Toast::Preset::Warning << QColor(QStringLiteral("#E8B849"));
        QTest::newRow("error") << Toast::Preset::Error << QColor(QStringLiteral("#BA2626"));
        QTest::newRow("information") << Toast::Preset::Information << QColor(QStringLiteral("#007FFF"));
    }

    void presetTintsTheIcon()
    {
        QFETCH(Toast::Preset, preset);
        QFETCH(QColor, color);

        Toast toast(&m_parent);
        QVERIFY(!iconColor(toast).isValid());
        toast.applyPreset(preset);
        const auto icon = iconColor(toast);
        QCOMPARE(icon.rgb(), color.rgb());
        QCOMPARE(icon.alpha(), 255);
    }

    void settersAreIgnoredOnceShown()
    {
        auto toast = makeToast(&m_parent);
        toast->show();
        QVERIFY(toast->isVisible());
        toast->setTitle(QStringLiteral("Other"));
        toast->setText(QStringLiteral("Other"));
        toast->setDuration(10);
        toast->applyPreset(Toast::Preset::Error);
        QCOMPARE(toast->title(), QStringLiteral("Title"));
        QCOMPARE(toast->text(), QStringLiteral("Text"));
        QCOMPARE(toast->duration(), 0);
        QVERIFY(!iconColor(*toast).isValid());
    }

    void waitingToastsFollowClosedOnes()
    {
        QList<QPointer<Toast>> toasts;
        for (int i = 0; i < 5; ++i) {
            toasts.append(makeToast(&m_parent));
            toasts.last()->show();
        }
        QCOMPARE(Toast::onScreenCount(), 3);
        QCOMPARE(Toast::waitingCount(), 2);
        QVERIFY(toasts[2]->isVisible());
        QVERIFY(!toasts[3]->isVisible());

        toasts[1]->hide();
        QTRY_VERIFY(toasts[1].isNull());
        QTRY_VERIFY(toasts[3]->isVisible());
        QCOMPARE(Toast::onScreenCount(), 3);
        QCOMPARE(Toast::waitingCount(), 1);
        QVERIFY(!toasts[4]->isVisible());
    }

    void limitCanBeChanged()
    {
        Toast::setMaximumOnScreen(1);
        auto first = makeToast(&m_parent);
        auto second = makeToast(&m_parent);
        first->show();
        second->show();
        QCOMPARE(Toast::onScreenCount(), 1);
        QCOMPARE(Toast::waitingCount(), 1);
    }

    // A toast that is hidden while it still waits never shows up.
    void hidingAWaitingToastDropsIt()
    {
        Toast::setMaximumOnScreen(1);
        QPointer<Toast> shown = makeToast(&m_parent);
        QPointer<Toast> waiting = makeToast(&m_parent);
        shown->show();
        waiting->show();

        waiting->hide();
        QCOMPARE(Toast::waitingCount(), 0);
        QTRY_VERIFY(waiting.isNull());

        shown->hide();
        QTRY_VERIFY(shown.isNull());
        QCOMPARE(Toast::onScreenCount(), 0);
    }

    void durationHidesTheToast()
    {
        QPointer<Toast> toast = makeToast(&m_parent, 50);
        toast->applyPreset(Toast::Preset::Success);
        toast->show();
        QCOMPARE(Toast::onScreenCount(), 1);
        QTRY_VERIFY(toast.isNull());
        QCOMPARE(Toast::onScreenCount(), 0);
    }

    // A close request, as when the application quits, is never refused by a fading toast.
    void closeRequestClosesAtOnce()
    {
        QPointer<Toast> toast = makeToast(&m_parent);
        toast->show();
        QVERIFY(toast->close());
        QVERIFY(!toast->isVisible());
        QTRY_VERIFY(toast.isNull());
        QCOMPARE(Toast::onScreenCount(), 0);
    }

    void stacksUpwardsFromTheBottomRight()
    {
        auto first = makeToast(&m_parent);
        auto second = makeToast(&m_parent);
        first->show();
        second->show();
        QCOMPARE(first->x(), second->x());
        QVERIFY(second->geometry().bottom() < first->geometry().top());
    }

private:
    QWidget m_parent;
};

CORLAN_TEST_MAIN(ToastTest)

#include "test_toast.moc"
