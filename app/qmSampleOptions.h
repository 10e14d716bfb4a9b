#pragma once
// The sample program's command line.

#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>

struct TqmSampleOptions {
    // Start the loopback sandbox server and point both clients at it.
    bool Sandbox = false;
    // Scripted demo against the sandbox: Send, Receive, report, screenshot, exit.
    bool Demo = false;
    // Host of the support page; unset: the environment's or the default.
    std::optional<QString> SupportHost;
    // Rate limit of the sandbox's replies and reads (0: none).
    int64_t BitsPerSec = 0;
    // Where the demo saves its screenshot.
    QString Screenshot = QStringLiteral("postgauge-sample-demo.png");
};

inline constexpr const char* SSampleUsage =
    "usage: postgauge-sample [--sandbox] [--demo] [--bits-per-sec N] [--screenshot FILE]\n"
    "                        [--support-host HOST]\n"
    "  --sandbox          start a loopback SMTP and POP3 server and use it\n"
    "  --demo             send and receive once against the sandbox, print what\n"
    "                     was seen, save a screenshot and exit\n"
    "  --bits-per-sec N   slow the sandbox to N bits per second\n"
    "  --screenshot FILE  the demo's screenshot (default postgauge-sample-demo.png)\n"
    "  --support-host H   host of the support page (also POSTGAUGE_SUPPORT_HOST)\n";

// AArguments without the program name; raises EqmError for an unknown option
// or a missing or bad value.
TqmSampleOptions ParseSampleOptions(const QStringList& AArguments);
