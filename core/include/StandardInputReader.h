#pragma once

#include <QObject>

#include "CorlanCoreExport.h"

// Delivers the process's standard input line by line (decoded as UTF-8). A platform reads in a
// thread of its own and emits lineRead from there, so receivers in other threads get it queued.
// Instances come from PlatformCoreFunctions::createStandardInputReader.
class CORLAN_CORE_EXPORT StandardInputReader : public QObject
{
    Q_OBJECT
public:
    ~StandardInputReader() override = default;

Q_SIGNALS:
    void lineRead(const QString& line);

protected:
    explicit StandardInputReader(QObject* parent) :
        QObject(parent)
    {
    }
};
