#pragma once

#include <QThread>

#include "StandardInputReader.h"

// Reads the process's standard input in a thread of its own and emits each line. The thread ends
// at the end of input and when the reader goes, so no read outlives its reader.
class WindowsStandardInputReader : public StandardInputReader
{
    Q_OBJECT
public:
    explicit WindowsStandardInputReader(QObject* parent);
    ~WindowsStandardInputReader() override;

private:
    class ReaderThread;
    ReaderThread* const m_thread;
};
