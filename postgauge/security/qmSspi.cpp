/*
 * Gives texts to security status codes, raises EqmSSPIError with them, and hands out the table of
 * built-in packages. The texts come from two constant tables searched in turn, then from the errno
 * texts, and last from a hexadecimal form. The package table is one static object shared by every
 * TqmSspi; each object fetches its pointer on first use, after OpenSSL has been initialized.
 */
#include "postgauge/security/qmSspi.h"

#include <openssl/ssl.h>

#include <cstdio>

#include "postgauge/text/qmUtils.h"

namespace qm {

namespace {

struct TCodeText {
    int Code;
    const char* Text;
};

// The suite's own codes.
constexpr TCodeText SuiteTexts[] = {
    {SSPI_ERR_LOAD_LIBRARY, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
    {SSPI_ERR_INIT_ROUTINE, "Could not get security initialization routine"},
    {SSPI_ERR_INIT_PACKAGE, "Could not initialize the security package"},
    {SSPI_ERR_ACQUIRE_CREDENTIALS, "AcquireCredentials failed"},
    {SSPI_ERR_NO_PACKAGE, "None of needed security package was found"},
    {SSPI_ERR_QUERY_PACKAGE, "Could not query package information"},
    {SSPI_ERR_LOCAL_CERTIFICATE, "Error querying local certificate"},
    {SSPI_ERR_SERVER_CREDENTIALS, "Error occured when authenticating server credentials"},
    {SSPI_ERR_NOT_SUPPORTED, "Not supported"},
    {SSPI_ERR_OUT_OF_MEMORY, "Out of memory"},
};

// The system's texts for the statuses our packages return.
constexpr TCodeText StatusTexts[] = {
    {SEC_E_OK, "The operation completed successfully"},
    {SEC_I_CONTINUE_NEEDED,
     "The function completed successfully, but must be called again to complete the context"},
    {SEC_I_COMPLETE_NEEDED,
     "The function completed successfully, but CompleteToken must be called"},
    {SEC_I_COMPLETE_AND_CONTINUE, "The function completed successfully, but both CompleteToken "
                                  "and this function must be called to complete the context"},
    {SEC_I_LOCAL_LOGON, "The logon was completed, but no network authority was available. The "
                        "logon was made using locally known information"},
    {SEC_I_CONTEXT_EXPIRED, "The context has expired and can no longer be used"},
    {SEC_I_INCOMPLETE_CREDENTIALS,
     "The credentials supplied were not complete, and could not be verified. Additional "
     "information can be returned from the context"},
    {SEC_I_RENEGOTIATE, "The context data must be renegotiated with the peer"},
    {SEC_E_INSUFFICIENT_MEMORY, "Not enough memory is available to complete this request"},
    {SEC_E_INVALID_HANDLE, "The handle specified is invalid"},
    {SEC_E_UNSUPPORTED_FUNCTION, "The function requested is not supported"},
    {SEC_E_TARGET_UNKNOWN, "The specified target is unknown or unreachable"},
    {SEC_E_INTERNAL_ERROR, "The Local Security Authority cannot be contacted"},
    {SEC_E_SECPKG_NOT_FOUND, "The requested security package does not exist"},
    {SEC_E_NOT_OWNER, "The caller is not the owner of the desired credentials"},
    {SEC_E_INVALID_TOKEN, "The token supplied to the function is invalid"},
    {SEC_E_CANNOT_PACK, "The security package is not able to marshall the logon buffer, so the "
                        "logon attempt has failed"},
    {SEC_E_QOP_NOT_SUPPORTED,
     "The per-message Quality of Protection is not supported by the security package"},
    {SEC_E_LOGON_DENIED, "The logon attempt failed"},
    {SEC_E_UNKNOWN_CREDENTIALS, "The credentials supplied to the package were not recognized"},
    {SEC_E_NO_CREDENTIALS, "No credentials are available in the security package"},
    {SEC_E_MESSAGE_ALTERED, "The message or signature supplied for verification has been altered"},
    {SEC_E_OUT_OF_SEQUENCE, "The message supplied for verification is out of sequence"},
    {SEC_E_NO_AUTHENTICATING_AUTHORITY, "No authority could be contacted for authentication"},
    {SEC_E_CONTEXT_EXPIRED, "The context has expired and can no longer be used"},
    {SEC_E_INCOMPLETE_MESSAGE,
     "The supplied message is incomplete. The signature was not verified"},
    {SEC_E_INCOMPLETE_CREDENTIALS, "The credentials supplied were not complete, and could not "
                                   "be verified. The context could not be initialized"},
    {SEC_E_BUFFER_TOO_SMALL, "The buffers supplied to a function was too small"},
    {SEC_E_WRONG_PRINCIPAL, "The target principal name is incorrect"},
    {SEC_E_UNTRUSTED_ROOT, "The certificate chain was issued by an authority that is not trusted"},
    {SEC_E_ILLEGAL_MESSAGE, "The message received was unexpected or badly formatted"},
    {SEC_E_CERT_UNKNOWN, "An unknown error occurred while processing the certificate"},
    {SEC_E_CERT_EXPIRED, "The received certificate has expired"},
    {SEC_E_ENCRYPT_FAILURE, "The specified data could not be encrypted"},
    {SEC_E_DECRYPT_FAILURE, "The specified data could not be decrypted"},
    {SEC_E_ALGORITHM_MISMATCH, "The client and server cannot communicate, because they do not "
                               "possess a common algorithm"},
};

// Scans in table order, so the first entry with the code wins. A null result means there is no
// entry and lets the caller try its next source.
template <size_t N> const char* FindText(const TCodeText (&table)[N], int code) {
    for (const auto& entry : table)
        if (entry.Code == code)
            return entry.Text;
    return nullptr;
}

// The table is built on the first call and lives until the program ends, so the pointers TqmSspi
// objects keep to it stay valid.
const TqmSecurityFunctionTable& BuiltInPackages() {
    static const TqmSecurityFunctionTable table{{
        {"Microsoft Unified Security Protocol Provider", "TLS 1.0 to 1.3 through OpenSSL",
         0x000107B3, 24576},
        {"NTLM", "NTLMv2 client", 0x00082B37, 2888},
    }};
    return table;
}

} // namespace

// The order of the lookups matters. SSPI_ERR_OUT_OF_MEMORY is 20 and the SEC_I values are positive
// too, so both tables must be searched before a positive code is taken for an errno value.
std::string GetSspiErrorText(int code, bool& known) {
    known = true;
    if (const char* text = FindText(SuiteTexts, code))
        return text;
    if (const char* text = FindText(StatusTexts, code))
        return text;
    // errno texts stand for the remaining positive codes.
    std::string text = code > 0 ? GetSystemErrorText(code) : std::string();
    // An empty system text counts as no text, and the code is then reported as unknown.
    if (!text.empty())
        return text;
    known = false;
    // The cast shows negative codes as 32-bit patterns: -7, which is in neither table, ends in
    // fffffff9.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "The unknown error was occured: %x",
                  static_cast<unsigned>(code));
    return buffer;
}

// For callers that need a text in any case and do not care whether the code was recognized.
std::string GetSspiErrorMessage(int code) {
    bool known;
    return GetSspiErrorText(code, known);
}

// With the code as its own fallback, an unknown code ends up with the hexadecimal text.
void RaiseSspiError(int code) {
    RaiseSspiError(code, code);
}

// The fallback changes the text but not the code. For example, code -7 with fallback
// SEC_E_INVALID_TOKEN throws "The token supplied to the function is invalid" while the error still
// carries -7. If the fallback is unknown as well, the hexadecimal text shows the fallback's
// number.
void RaiseSspiError(int code, int fallbackCode) {
    bool known;
    std::string text = GetSspiErrorText(code, known);
    if (!known)
        text = GetSspiErrorMessage(fallbackCode);
    throw EqmSSPIError(text, code);
}

// Raises EqmSSPIError when loading fails. The pointer then stays null, so the next call tries
// again.
const TqmSecurityFunctionTable& TqmSspi::GetFunctionTable() {
    if (FFunctionTable == nullptr)
        LoadSecurityLibrary();
    return *FFunctionTable;
}

// Nothing is loaded from a dll here: OpenSSL is initialized and the built-in table is attached.
// The pointer is set last, so a non-null FFunctionTable implies that the initialization succeeded.
void TqmSspi::LoadSecurityLibrary() {
    if (OPENSSL_init_ssl(0, nullptr) != 1)
        RaiseSspiError(SSPI_ERR_INIT_PACKAGE);
    FFunctionTable = &BuiltInPackages();
}

// Replaces the caller's list with a copy of the table's. A failed load leaves as an exception from
// GetFunctionTable and not as a status, so SEC_E_OK is the only value returned.
SECURITY_STATUS TqmSspi::EnumerateSecurityPackages(std::vector<TqmSecPkgInfo>& packages) {
    packages = GetFunctionTable().Packages;
    return SEC_E_OK;
}

} // namespace qm
