#pragma once

#include <QByteArray>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include "ComputerControlInterface.h"

class DemoClient;
class DemoFeaturePlugin;

// A computer's screen as a broadcast stream, laid over the remote desk window's VNC view. It asks
// the computer, through the plug-in, for a broadcast server admitting a token of its own, renews
// that request every second, and shows what an embedded client receives; it stays hidden while
// there is no stream, so the VNC view underneath is seen. Input always belongs to the VNC view.
class LbxRemoteStreamView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int RenewalInterval = 1000;
    static constexpr int TokenBytes = 32;

    LbxRemoteStreamView(DemoFeaturePlugin* plugin, const ComputerControlInterface::Pointer& computer,
                        QWidget* parent);
    ~LbxRemoteStreamView() override;

    const QByteArray& token() const { return m_token; }
    int controlPort() const { return m_port; }
    const QString& host() const { return m_host; }
    DemoClient* client() const { return m_client; }

    Q_INVOKABLE void setViewArea(const QRect& target, const QRect& source);
    Q_INVOKABLE void setCursorVisible(bool visible);

Q_SIGNALS:
    void streamActiveChanged(bool active);

private:
    void requestServer(bool start);
    void handleStreamActiveChanged(bool active);

    DemoFeaturePlugin* const m_plugin;
    const ComputerControlInterface::Pointer m_computer;
    const QByteArray m_token;
    QTimer m_renewalTimer;
    QString m_host;
    int m_port = 0;
    DemoClient* m_client = nullptr;
};
