#pragma once
// The sandbox server inside the sample: serves the form's account on free
// loopback ports, and both mail clients of the form talk to it.

#include "postgauge/sandbox/qmSandboxServer.h"

#include <cstdint>
#include <functional>
#include <string>

class TForm1;

class TqmSampleSandbox {
public:
    TqmSampleSandbox() = default;
    ~TqmSampleSandbox();

    qm::TqmSandboxServer& Server() { return FServer; }

    // Starts the server with the user and password in the form's fields and
    // points the form's SMTP and POP3 clients at its ports.
    void Start(TForm1& AForm, int64_t ABitsPerSec = 0);
    void Stop();

    // One line per finished session; set before Start.
    std::function<void(const std::string& ALine)> OnLog;

private:
    qm::TqmSandboxServer FServer;
};
