#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

// Stands in for the logon screen: a user name and a password field, the first one focused.
// Reports on standard output, one line each, "<ms> ready" once it has the keyboard focus, then
// "<ms> text <user> <password>" whenever a field changes and "<ms> return <user> <password>" on
// Return, the texts as hexadecimal UTF-8.
int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QElapsedTimer clock;
    clock.start();

    QWidget window;
    window.setWindowTitle(QStringLiteral("Logon screen"));
    auto* layout = new QVBoxLayout(&window);
    auto* user = new QLineEdit;
    auto* password = new QLineEdit;
    layout->addWidget(user);
    layout->addWidget(password);

    const auto report = [&](const char* what) {
        std::printf("%lld %s %s %s\n", static_cast<long long>(clock.elapsed()), what,
                    user->text().toUtf8().toHex().constData(), password->text().toUtf8().toHex().constData());
        std::fflush(stdout);
    };
    QObject::connect(user, &QLineEdit::textChanged, [&] { report("text"); });
    QObject::connect(password, &QLineEdit::textChanged, [&] { report("text"); });
    QObject::connect(user, &QLineEdit::returnPressed, [&] { report("return"); });
    QObject::connect(password, &QLineEdit::returnPressed, [&] { report("return"); });

    // Without a window manager the window covers the screen, so it also has the pointer.
    window.setGeometry(0, 0, 1024, 768);
    window.show();
    window.activateWindow();
    user->setFocus();

    QTimer readiness;
    QObject::connect(&readiness, &QTimer::timeout, [&] {
        if (window.isActiveWindow() && QApplication::focusWidget() == user) {
            std::printf("%lld ready\n", static_cast<long long>(clock.elapsed()));
            std::fflush(stdout);
            readiness.stop();
        } else {
            window.activateWindow();
            user->setFocus();
        }
    });
    readiness.start(50);

    return QApplication::exec();
}
