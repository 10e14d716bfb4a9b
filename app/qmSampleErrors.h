#pragma once
// The words the sample shows for a server's refusal: what was refused, from
// the phase the transfer was in, over the server's own reply.

#include "postgauge/net/qmTcpClient.h"

#include <string>

inline constexpr const char* SRefusedGreeting = "The server refused the connection";
inline constexpr const char* SRefusedLogin = "Login refused by the server";
inline constexpr const char* SRefusedEnvelope = "The server refused the sender or a recipient";
inline constexpr const char* SRefusedMessage = "The server refused the message";
inline constexpr const char* SRefusedRequest = "The server refused the request";

// True for an error that carries a server's reply (a positive reply code);
// the suite's own errors have negative codes and say what they mean already.
bool IsServerRefusal(const qm::EqmTcpClientError& AError);

// The refusal in words on the first line, the server's reply text on the
// second, e.g. "Login refused by the server\n535 5.7.8 Authentication failed".
std::string ServerRefusalText(qm::TqmPhase APhase, const qm::EqmTcpClientError& AError);
