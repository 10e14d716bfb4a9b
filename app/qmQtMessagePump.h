#pragma once
// The Qt pump of the thread's message queue: a transport wait runs as a nested
// Qt event loop, so the window repaints and its buttons work meanwhile.

#include "postgauge/core/qmMessageQueue.h"

class TqmQtMessagePump : public qm::TqmMessagePump {
public:
    int Wait(pollfd* fds, size_t count, int timeoutMs) override;
    void ProcessEvents() override;

    // Installs a Qt pump in the calling thread's queue (the GUI thread).
    static void Install();
};
