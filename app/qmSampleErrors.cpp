/*
 * Puts a server's refusal into two lines: the phase of the transfer selects the first, and the
 * error's own text is the second.
 */
#include "app/qmSampleErrors.h"

using namespace qm;

namespace {

const char* RefusedWhat(TqmPhase APhase) {
    switch (APhase) {
    case phGreeting:
        return SRefusedGreeting;
    case phAuthenticating:
        return SRefusedLogin;
    case phEnvelope:
        return SRefusedEnvelope;
    case phSendingData:
    case phWaitingForServer:
        return SRefusedMessage;
    default:
        // Phases without words of their own, phNone among them, get the general sentence.
        return SRefusedRequest;
    }
}

} // namespace

bool IsServerRefusal(const EqmTcpClientError& AError) {
    return AError.ErrorCode() > 0;
}

std::string ServerRefusalText(TqmPhase APhase, const EqmTcpClientError& AError) {
    return std::string(RefusedWhat(APhase)) + "\n" + AError.what();
}
