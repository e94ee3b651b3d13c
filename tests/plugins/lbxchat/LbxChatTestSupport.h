#pragma once

#include <memory>

#include "FreePort.h"
#include "LbxChatServer.h"

// A hub on a free loopback-reachable port; null when none could be had.
inline std::unique_ptr<LbxChatServer> startTestHub(const QByteArray& token)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto hub = std::make_unique<LbxChatServer>(token, FreePort::freePort());
        if (hub->isListening()) {
            return hub;
        }
    }
    return {};
}
