#pragma once
// The security package interface: status values, the package table behind it,
// the base of every package user (NTLM, TLS) and its error class.

#include <cstdint>
#include <string>
#include <vector>

#include "postgauge/core/qmExceptions.h"

namespace qm {

// A SECURITY_STATUS: 0 is success, the SEC_I_* values are informational (positive),
// the SEC_E_* values are failures (negative as 32-bit integers).
using SECURITY_STATUS = int32_t;

constexpr SECURITY_STATUS SecStatus(uint32_t value) {
    return static_cast<SECURITY_STATUS>(value);
}

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = SecStatus(0x00090312);
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = SecStatus(0x00090313);
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = SecStatus(0x00090314);
constexpr SECURITY_STATUS SEC_I_LOCAL_LOGON = SecStatus(0x00090315);
constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = SecStatus(0x00090317);
constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = SecStatus(0x00090320);
constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = SecStatus(0x00090321);

constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = SecStatus(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = SecStatus(0x80090301);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = SecStatus(0x80090302);
constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = SecStatus(0x80090303);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = SecStatus(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = SecStatus(0x80090305);
constexpr SECURITY_STATUS SEC_E_NOT_OWNER = SecStatus(0x80090306);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = SecStatus(0x80090308);
constexpr SECURITY_STATUS SEC_E_CANNOT_PACK = SecStatus(0x80090309);
constexpr SECURITY_STATUS SEC_E_QOP_NOT_SUPPORTED = SecStatus(0x8009030A);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = SecStatus(0x8009030C);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = SecStatus(0x8009030D);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = SecStatus(0x8009030E);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = SecStatus(0x8009030F);
constexpr SECURITY_STATUS SEC_E_OUT_OF_SEQUENCE = SecStatus(0x80090310);
constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = SecStatus(0x80090311);
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = SecStatus(0x80090317);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = SecStatus(0x80090318);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = SecStatus(0x80090321);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = SecStatus(0x80090322);
constexpr SECURITY_STATUS SEC_E_UNTRUSTED_ROOT = SecStatus(0x80090325);
constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = SecStatus(0x80090326);
constexpr SECURITY_STATUS SEC_E_CERT_UNKNOWN = SecStatus(0x80090327);
constexpr SECURITY_STATUS SEC_E_CERT_EXPIRED = SecStatus(0x80090328);
constexpr SECURITY_STATUS SEC_E_ENCRYPT_FAILURE = SecStatus(0x80090329);
constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = SecStatus(0x80090330);
constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = SecStatus(0x80090331);
constexpr SECURITY_STATUS SEC_E_INCOMPLETE_CREDENTIALS = SecStatus(0x80090320);

// Credential use.
constexpr uint32_t SECPKG_CRED_INBOUND = 1;
constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;

// Buffer types of the message descriptors.
constexpr uint32_t SECBUFFER_VERSION = 0;
constexpr uint32_t SECBUFFER_EMPTY = 0;
constexpr uint32_t SECBUFFER_DATA = 1;
constexpr uint32_t SECBUFFER_TOKEN = 2;
constexpr uint32_t SECBUFFER_MISSING = 4;
constexpr uint32_t SECBUFFER_EXTRA = 5;
constexpr uint32_t SECBUFFER_STREAM_TRAILER = 6;
constexpr uint32_t SECBUFFER_STREAM_HEADER = 7;

// Context request flags.
constexpr uint32_t ISC_REQ_DELEGATE = 0x00000001;
constexpr uint32_t ISC_REQ_MUTUAL_AUTH = 0x00000002;
constexpr uint32_t ISC_REQ_REPLAY_DETECT = 0x00000004;
constexpr uint32_t ISC_REQ_SEQUENCE_DETECT = 0x00000008;
constexpr uint32_t ISC_REQ_CONFIDENTIALITY = 0x00000010;
constexpr uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x00000100;
constexpr uint32_t ISC_REQ_CONNECTION = 0x00000800;
constexpr uint32_t ISC_REQ_EXTENDED_ERROR = 0x00004000;
constexpr uint32_t ISC_REQ_STREAM = 0x00008000;
constexpr uint32_t ISC_REQ_INTEGRITY = 0x00010000;
constexpr uint32_t ISC_RET_EXTENDED_ERROR = 0x00004000;

constexpr uint32_t SECURITY_NETWORK_DREP = 0;

// The suite's own SSPI error codes (their texts come from GetSspiErrorText).
constexpr int SSPI_ERR_LOAD_LIBRARY = -1;
constexpr int SSPI_ERR_INIT_ROUTINE = -2;
constexpr int SSPI_ERR_INIT_PACKAGE = -3;
constexpr int SSPI_ERR_ACQUIRE_CREDENTIALS = -4;
constexpr int SSPI_ERR_NO_PACKAGE = -5;
constexpr int SSPI_ERR_QUERY_PACKAGE = -6;
constexpr int SSPI_ERR_LOCAL_CERTIFICATE = -9;
constexpr int SSPI_ERR_SERVER_CREDENTIALS = -11;
constexpr int SSPI_ERR_NOT_SUPPORTED = -12;
constexpr int SSPI_ERR_OUT_OF_MEMORY = 20;

class EqmSSPIError : public EqmError {
public:
    using EqmError::EqmError;
};

// The text for a status or suite code; known is false when only the
// "The unknown error was occured: %x" form could be given.
std::string GetSspiErrorText(int code, bool& known);
std::string GetSspiErrorMessage(int code);
// Raises EqmSSPIError with code; when code has no text of its own the text of
// fallbackCode is used (the error code stays code).
[[noreturn]] void RaiseSspiError(int code);
[[noreturn]] void RaiseSspiError(int code, int fallbackCode);

// One package the security library offers.
struct TqmSecPkgInfo {
    std::string Name;
    std::string Comment;
    uint32_t Capabilities;
    uint32_t MaxToken;
};

// The packages of this build: the TLS provider (OpenSSL) and NTLM (our own client).
struct TqmSecurityFunctionTable {
    std::vector<TqmSecPkgInfo> Packages;
};

// Base of every user of the security package interface.
class TqmSspi {
public:
    TqmSspi() = default;
    virtual ~TqmSspi() = default;
    TqmSspi(const TqmSspi&) = delete;
    TqmSspi& operator=(const TqmSspi&) = delete;

    // The function table, loading the security library on the first call.
    const TqmSecurityFunctionTable& GetFunctionTable();
    // EnumerateSecurityPackagesA: the packages of the table; SEC_E_OK on success.
    SECURITY_STATUS EnumerateSecurityPackages(std::vector<TqmSecPkgInfo>& packages);

protected:
    void LoadSecurityLibrary();

private:
    const TqmSecurityFunctionTable* FFunctionTable = nullptr;
};

} // namespace qm
