#include <QCoreApplication>
#include <QMetaEnum>
#include <QTextStream>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "CorlanCore.h"
#include "LbxUserConfig.h"

namespace
{

// Tests run as root, who may read every file: what an ordinary account sees needs a process that
// is one. Happens before anything else of the process exists.
bool becomeUser(const char* name)
{
    const auto* account = getpwnam(name);
    return account && setgroups(0, nullptr) == 0 && setgid(account->pw_gid) == 0 && setuid(account->pw_uid) == 0 &&
           getuid() == account->pw_uid;
}

}

// Builds the core of one component as its program would (which migrates legacy keys) and, when
// asked, prints the key diagnostic:
//   corlan-lbx-test-helper <component> [--user <account>] [--describe-key-problem]
int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--user") == 0 && !becomeUser(argv[i + 1])) {
            return 2;
        }
    }

    QCoreApplication app(argc, argv);
    const auto arguments = app.arguments();

    bool known = false;
    const auto component = QMetaEnum::fromType<CorlanCore::Component>().keyToValue(arguments.value(1).toLatin1().constData(), &known);
    if (!known) {
        return 3;
    }

    CorlanCore core(&app, CorlanCore::Component(component), QStringLiteral("LbxTest"));

    QTextStream out(stdout);
    if (arguments.contains(QStringLiteral("--describe-key-problem"))) {
        out << LbxUserConfig::describeKeyProblem();
    }
    return 0;
}
