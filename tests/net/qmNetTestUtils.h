#pragma once
// Small helpers shared by the transport tests.

#include "postgauge/net/qmSocket.h"

#include <functional>

// The code of the socket error AAction raises; 0 when it raises none.
inline int ErrorCodeOf(const std::function<void()>& AAction) {
    try {
        AAction();
    } catch (const qm::EqmSocketError& e) {
        return e.ErrorCode();
    }
    return 0;
}
