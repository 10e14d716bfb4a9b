// NTLM challenge messages: any bytes parse or are refused, and a parsed
// challenge is answered with an authenticate message.

#include "postgauge/security/qmSspiAuth.h"
#include "qmFuzz.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const TqmByteArray message(AData, AData + ASize);
    TqmNtlmChallenge challenge;
    bool parsed = false;
    FuzzDeclared([&] { parsed = ParseNtlmChallenge(message, challenge); });
    if (!parsed)
        return 0;
    TqmNtlmAuthInput auth;
    auth.User = "user";
    auth.Domain = "DOMAIN";
    auth.Password = "password";
    auth.Workstation = "WS";
    FuzzDeclared([&] { (void)NtlmAuthenticateMessage(challenge, auth); });
    return 0;
}
