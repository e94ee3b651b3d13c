#pragma once

// The framebuffer of the desktop: the picture sent to the viewers and the comparison that finds
// what changed.
class vncBuffer
{
public:
    void SetMultiMonitor(bool multiMonitor) { m_multiMonitor = multiMonitor; }
    bool IsMultiMonitor() const { return m_multiMonitor; }

private:
    bool m_multiMonitor{false};
};
