#include <QCoreApplication>

#include "CorlanCore.h"

// Start-up and shutdown of the process-wide services are built step by step; until then the core
// only registers itself so that the static helpers and accessors answer.
CorlanCore::CorlanCore(QCoreApplication* application, Component component, const QString& logName) :
    QObject(application),
    m_component(component)
{
    Q_UNUSED(logName)
    s_instance = this;
    Q_EMIT initialized();
}

CorlanCore::~CorlanCore()
{
    s_instance = nullptr;
}

int CorlanCore::exec()
{
    Q_EMIT applicationLoaded();
    const auto result = QCoreApplication::exec();
    Q_EMIT exited();
    return result;
}
