#pragma once

#include <QList>
#include <QString>

#include "Standin.h"

// Firewall rules. They are kept and recorded, never applied to this machine.
namespace standin::firewall
{

enum class Protocol {
    Tcp = 6,
    Udp = 17
};

enum class Direction {
    In = 1,
    Out = 2
};

struct STANDIN_EXPORT Rule
{
    QString name;
    QString applicationPath;
    QString description;
    QString grouping;
    Protocol protocol = Protocol::Tcp;
    Direction direction = Direction::In;
    bool allow = true;
    bool enabled = true;
    quint32 profiles = 0x7FFFFFFF;

    bool operator==(const Rule& other) const;
};

// Adds a rule; fails with ErrorFirewallServiceNotRunning when the firewall service ("MpsSvc")
// is scripted as stopped.
STANDIN_EXPORT bool addRule(const Rule& rule);
// Removes every rule of that name; removing a name without rules is no error.
STANDIN_EXPORT bool removeRules(const QString& name);
STANDIN_EXPORT QList<Rule> rules();

}
