#pragma once
// Explicit credentials and the client side of an NTLM exchange behind the
// security package interface: our own NTLMv2 client is the "NTLM" package.

#include <cstdint>
#include <memory>
#include <string>

#include "postgauge/core/qmStreams.h"
#include "postgauge/security/qmSspi.h"
#include "postgauge/text/qmTranslator.h"

namespace qm {

constexpr uint32_t SEC_WINNT_AUTH_IDENTITY_ANSI = 1;

struct SEC_WINNT_AUTH_IDENTITY_A {
    const char* User;
    uint32_t UserLength;
    const char* Domain;
    uint32_t DomainLength;
    const char* Password;
    uint32_t PasswordLength;
    uint32_t Flags;
};

class TqmAuthIdentity {
public:
    // "DOMAIN\user" or "DOMAIN/user" give Domain and User; a bare name has no domain.
    TqmAuthIdentity(const std::string& userName, const std::string& password);
    ~TqmAuthIdentity() { ClearIdentity(); }
    TqmAuthIdentity(const TqmAuthIdentity&) = delete;
    TqmAuthIdentity& operator=(const TqmAuthIdentity&) = delete;

    const std::string& User() const { return FUser; }
    const std::string& Domain() const { return FDomain; }
    const std::string& Password() const { return FPassword; }

    // The record filled with copies of the non-empty strings (empty ones stay
    // nullptr with length 0); valid until the next GetIdentity, ClearIdentity or
    // destruction.
    SEC_WINNT_AUTH_IDENTITY_A* GetIdentity();
    void ClearIdentity();

private:
    std::string FUser;
    std::string FDomain;
    std::string FPassword;
    SEC_WINNT_AUTH_IDENTITY_A FIdentity{};
    std::unique_ptr<char[]> FUserCopy;
    std::unique_ptr<char[]> FDomainCopy;
    std::unique_ptr<char[]> FPasswordCopy;
};

// ---------------------------------------------------------------------------
// The NTLM messages (MS-NLMP), NTLMv2 responses only.

constexpr uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
constexpr uint32_t NTLMSSP_NEGOTIATE_OEM = 0x00000002;
constexpr uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
constexpr uint32_t NTLMSSP_NEGOTIATE_SIGN = 0x00000010;
constexpr uint32_t NTLMSSP_NEGOTIATE_SEAL = 0x00000020;
constexpr uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
constexpr uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
constexpr uint32_t NTLMSSP_TARGET_TYPE_DOMAIN = 0x00010000;
constexpr uint32_t NTLMSSP_TARGET_TYPE_SERVER = 0x00020000;
constexpr uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
constexpr uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
constexpr uint32_t NTLMSSP_NEGOTIATE_VERSION = 0x02000000;
constexpr uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
constexpr uint32_t NTLMSSP_NEGOTIATE_KEY_EXCH = 0x40000000;
constexpr uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

// What the client asks for in its negotiate message.
constexpr uint32_t NtlmClientFlags =
    NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET |
    NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_ALWAYS_SIGN |
    NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_128 |
    NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_56;

struct TqmNtlmChallenge {
    uint32_t Flags = 0;
    uint8_t ServerChallenge[8] = {};
    TqmByteArray TargetInfo; // the AV pairs, empty when the server sent none
    TqmByteArray Message;    // the whole message as received
};

// The inputs of an authenticate message that are not in the challenge.
struct TqmNtlmAuthInput {
    std::string User;
    std::string Domain;
    std::string Password;
    std::string Workstation;
    uint8_t ClientChallenge[8] = {};
    uint64_t TimeStamp = 0;              // FILETIME; the server's wins when it sends one
    uint8_t ExportedSessionKey[16] = {}; // used when the key exchange is negotiated
    TqmByteArray NegotiateMessage;       // part of the message integrity code
};

TqmByteArray NtlmNegotiateMessage(uint32_t flags = NtlmClientFlags);
// False when the bytes are not a well-formed challenge message.
bool ParseNtlmChallenge(const TqmByteArray& message, TqmNtlmChallenge& challenge);
TqmByteArray NtlmAuthenticateMessage(const TqmNtlmChallenge& challenge,
                                     const TqmNtlmAuthInput& input);

// NTOWFv2: HMAC-MD5 under MD4 of the UTF-16 password, of upper-case user and domain.
TqmByteArray NtlmOwfV2(const std::string& password, const std::string& user,
                       const std::string& domain);
// NTProofStr and the NTLMv2 response (NTProofStr followed by the client blob).
TqmByteArray NtlmV2Response(const TqmByteArray& responseKey, const uint8_t serverChallenge[8],
                            const uint8_t clientChallenge[8], uint64_t timeStamp,
                            const TqmByteArray& targetInfo);
// RC4, for the encrypted random session key.
TqmByteArray Rc4(const TqmByteArray& key, const TqmByteArray& data);

// ---------------------------------------------------------------------------
// The NTLM package's handles.

struct TqmNtlmCredentials {
    std::string User;
    std::string Domain;
    std::string Password;
    std::string Workstation;
};

struct TqmNtlmContext {
    TqmByteArray NegotiateMessage;
    bool Complete = false;
};

class TqmNtAuthSspi : public TqmSspi {
public:
    TqmNtAuthSspi() { ReleaseHandles(); }
    ~TqmNtAuthSspi() override { ReleaseHandles(); }

    // One step of the exchange: buffer holds the server's token from its position
    // on (nothing on the first step) and receives the client's token at position
    // 0. True when the exchange is complete. identity nullptr: the credentials of
    // the file named by NTLM_USER_FILE (lines DOMAIN:USER:PASSWORD).
    bool NextToken(const std::string& packageName, TMemoryStream& buffer, TqmAuthIdentity* identity,
                   const std::string& targetName);
    void AcquireCredentials(const std::string& packageName, uint32_t credentialUse,
                            TqmAuthIdentity* identity);
    void ReleaseHandles();

    bool HasCredentials() const { return FCredHandle != nullptr; }
    bool HasContext() const { return FCtxtHandle != nullptr; }

private:
    std::unique_ptr<TqmNtlmCredentials> FCredHandle;
    std::unique_ptr<TqmNtlmContext> FCtxtHandle;
};

class TqmNtAuthClientSspi : public TqmNtAuthSspi {};

} // namespace qm
