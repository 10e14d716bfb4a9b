/*
 * Runs a TLS client or server session on OpenSSL behind SSPI-style status values, moving bytes
 * through streams and never touching a socket. HandshakeStep is repeated with the peer's bytes:
 * whole records go into the session, its answer is put in front of the unread bytes, and the
 * stream position marks the border between them. Once the handshake is done, Encrypt and Decrypt
 * work on the same session until Shutdown drops it with its credentials. The steps share the
 * session handle, the pending output and the last status. The client also checks the server's
 * certificate after the handshake, and again if a renegotiation changes it.
 */
#include "postgauge/security/qmSspiTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "postgauge/security/qmCryptUtils.h"

namespace qm {

// The index is the order of preference in FindPackage, whose loop runs over exactly these four.
// AcquireCredentials accepts only the first two by name.
const char* const TlsPackageNames[4] = {"Microsoft Unified Security Protocol Provider",
                                        "Microsoft SSL 3.0", "NTLM", "Negotiate"};
bool UseSchCredentials = false;

namespace {

// Content type (1 byte), protocol version (2) and big-endian fragment length (2).
constexpr int64_t RecordHeaderSize = 5;
// The most plaintext one TLS record may carry: Encrypt cuts its input into pieces of this size and
// Decrypt makes room for this much before each read.
constexpr int MaximumMessage = 16384;

// Largest record a peer may send: a full fragment plus the expansion TLS 1.2 allows.
constexpr int64_t MaximumRecordSize = RecordHeaderSize + 16384 + 2048;

// Whether bytes can begin a TLS record: a known content type, protocol major
// version 3 and a length within bounds, as far as bytes reach.
bool CanStartRecord(std::string_view bytes) {
    // Needs at least one byte, which RecordLength makes sure of. The "H" of an HTTP answer is 72
    // and fails here.
    const auto type = uint8_t(bytes[0]);
    if (type < 20 || type > 24) // change_cipher_spec .. heartbeat
        return false;
    if (bytes.size() >= 2 && uint8_t(bytes[1]) != 3)
        return false;
    // With fewer than five bytes the length is still unknown and the start counts as possible.
    // After that the whole record may have at most 5 + 16384 + 2048 = 18437 bytes.
    return bytes.size() < size_t(RecordHeaderSize) ||
           RecordHeaderSize + ((uint8_t(bytes[3]) << 8) | uint8_t(bytes[4])) <= MaximumRecordSize;
}

// How many bytes from the start of bytes go to the session now: the complete
// record there, 0 while it is incomplete. Bytes that cannot begin a record (a
// plain-text greeting, an HTTP answer) all go at once, so that the session
// fails on them instead of waiting for a record that never comes.
int64_t RecordLength(std::string_view bytes) {
    if (!bytes.empty() && !CanStartRecord(bytes))
        return int64_t(bytes.size());
    if (int64_t(bytes.size()) < RecordHeaderSize + 1)
        return 0;
    // The header 22 3 3 0 42 gives 5 + 42 = 47: of 60 bytes the first 47 are taken, while 40 bytes
    // give 0 and wait for more.
    int64_t length = RecordHeaderSize + ((uint8_t(bytes[3]) << 8) | uint8_t(bytes[4]));
    return int64_t(bytes.size()) >= length ? length : 0;
}

// Size of the complete records at the start of bytes.
int64_t CompleteRecordsLength(std::string_view bytes) {
    int64_t total = 0;
    // Ends on an incomplete record or on nothing left, since RecordLength gives 0 for both. Bytes
    // that cannot begin a record are counted whole, and the next pass then sees an empty view.
    while (int64_t length = RecordLength(bytes.substr(size_t(total))))
        total += length;
    return total;
}

// Makes stream hold first followed by second, with the position where second begins: 80 and 12
// bytes give size 92 and position 80. The stream is cleared before anything is written, so neither
// view may point into its own memory; callers pass copies.
void ReplaceContents(TMemoryStream& stream, std::string_view first, std::string_view second) {
    stream.Clear();
    stream.Reserve(first.size() + second.size());
    stream.WriteBuffer(first.data(), int64_t(first.size()));
    stream.WriteBuffer(second.data(), int64_t(second.size()));
    stream.SetPosition(int64_t(first.size()));
}

// The session's outgoing bytes go straight to the engine (no buffer between):
// into the records' destination while Encrypt runs, else kept for the next step.
int OutputWrite(BIO* bio, const char* data, int length) {
    // The BIO's data is the engine, set in NewContext. All bytes are always reported as taken, so
    // the session never has to wait for room to write, and no caller handles SSL_ERROR_WANT_WRITE.
    static_cast<TqmTlsSspi*>(BIO_get_data(bio))->TakeSessionOutput(data, length);
    return length;
}

// OpenSSL flushes its write BIO during the handshake and takes a result of 0 as a failure, so the
// flush must report success although nothing is buffered here.
long OutputControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// A BIO not marked as initialised refuses every write.
int OutputCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* OutputMethod() {
    // Built once, on the first session, and shared by all later ones; it is never freed because
    // live BIOs point to it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qm-tls-output");
        BIO_meth_set_write(m, OutputWrite);
        BIO_meth_set_ctrl(m, OutputControl);
        BIO_meth_set_create(m, OutputCreate);
        return m;
    }();
    return method;
}

bool IsIpAddress(const std::string& name) {
    // Sixteen bytes hold an IPv6 address; an IPv4 address fills only four of them.
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 ||
           inet_pton(AF_INET6, name.c_str(), address) == 1;
}

bool HasLetter(const std::string& name) {
    // Setting bit 0x20 folds upper case onto lower case: "A" (0x41) becomes "a" (0x61).
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
}

bool InList(int error, std::initializer_list<int> errors) {
    return std::find(errors.begin(), errors.end(), error) != errors.end();
}

// Whether a flag waives the verification error: each flag stands for one class
// of errors, cfIgnoreChainPolicyErrors for all of them.
bool Waived(int error, TqmCertificateVerifyFlags flags) {
    if (flags.Contains(cfIgnoreChainPolicyErrors))
        return true;
    if (flags.Contains(cfIgnoreUnknownAuthority) &&
        InList(error,
               {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
                X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, X509_V_ERR_CERT_UNTRUSTED,
                X509_V_ERR_CERT_REJECTED}))
        return true;
    if (flags.Contains(cfIgnoreDateInvalid) &&
        InList(error, {X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED,
                       X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD,
                       X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD}))
        return true;
    if (flags.Contains(cfIgnoreCommonNameInvalid) &&
        InList(error, {X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_EMAIL_MISMATCH,
                       X509_V_ERR_IP_ADDRESS_MISMATCH}))
        return true;
    // This covers a certificate that is known to be revoked as well as revocation lists that are
    // absent, outdated or unreadable.
    if (flags.Contains(cfIgnoreRevocation) &&
        InList(error, {X509_V_ERR_UNABLE_TO_GET_CRL, X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE,
                       X509_V_ERR_CRL_SIGNATURE_FAILURE, X509_V_ERR_CRL_NOT_YET_VALID,
                       X509_V_ERR_CRL_HAS_EXPIRED, X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD,
                       X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, X509_V_ERR_CERT_REVOKED,
                       X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, X509_V_ERR_KEYUSAGE_NO_CRL_SIGN,
                       X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, X509_V_ERR_DIFFERENT_CRL_SCOPE,
                       X509_V_ERR_CRL_PATH_VALIDATION_ERROR}))
        return true;
    return flags.Contains(cfIgnoreWrongUsage) &&
           InList(error, {X509_V_ERR_INVALID_PURPOSE, X509_V_ERR_KEYUSAGE_NO_CERTSIGN,
                          X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE});
}

// The chain check's state, reached from its callback.
struct TVerification {
    TqmCertificateVerifyFlags Flags;
    // The first error that no flag waives; later ones do not replace it.
    int Error = X509_V_OK;
};

// The slot number under which the state hangs on a store context. It is reserved once for the
// process, and the code that sets the state and the callback must use the same one.
int VerificationIndex() {
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Keeps the first error no flag waives and lets the check go on, so that the
// whole chain is looked at.
int VerifyCallback(int ok, X509_STORE_CTX* context) {
    if (ok)
        return 1;
    auto* state =
        static_cast<TVerification*>(X509_STORE_CTX_get_ex_data(context, VerificationIndex()));
    int error = X509_STORE_CTX_get_error(context);
    // Waived errors are not recorded, so a later error in the chain that is not waived still gets
    // its turn.
    if (state != nullptr && state->Error == X509_V_OK && !Waived(error, state->Flags))
        state->Error = error;
    return 1;
}

// Returning 1 lets the handshake go on whatever OpenSSL's own check found; the server side then
// only keeps the client's certificate.
int AcceptAnyCertificate(int, X509_STORE_CTX*) {
    return 1;
}

// The certificate check of a server: the chain against the trust store and the
// name against the certificate. 0 when it passed, else the X509_V_ERR_* value.
int CheckServerCertificate(SSL* ssl, X509* certificate, const std::string& targetName,
                           TqmCertificateVerifyFlags flags, unsigned long chainFlags) {
    TVerification state{flags};
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    if (context == nullptr)
        RaiseSspiError(SSPI_ERR_OUT_OF_MEMORY);
    X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
    if (X509_STORE_CTX_init(context, store, certificate, SSL_get_peer_cert_chain(ssl)) == 1) {
        // The state lives on this function's stack, which is enough because the context is freed
        // before the function returns.
        X509_STORE_CTX_set_ex_data(context, VerificationIndex(), &state);
        X509_STORE_CTX_set_verify_cb(context, VerifyCallback);
        X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
        // Keys and signatures are held to the session's security level, as
        // OpenSSL's own peer check does: a weak server key is refused (66).
        X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(context),
                                         SSL_get_security_level(ssl));
        if (chainFlags != 0)
            X509_STORE_CTX_set_flags(context, chainFlags);
        // VerifyCallback answers 1 to every error it is shown, so a failure here is one that ended
        // the check without it. It must not pass for success, hence the second look at the
        // context's error.
        if (X509_verify_cert(context) <= 0 && state.Error == X509_V_OK &&
            !Waived(X509_STORE_CTX_get_error(context), flags))
            state.Error = X509_STORE_CTX_get_error(context);
    } else {
        state.Error = X509_V_ERR_UNSPECIFIED;
    }
    X509_STORE_CTX_free(context);
    // Errors left in OpenSSL's queue by the check would otherwise be taken for the cause of a
    // later session failure.
    ERR_clear_error();
    if (state.Error != X509_V_OK)
        return state.Error;
    // The name is looked at only when the chain has passed, so a chain error is reported in
    // preference to a name error.
    int nameError = X509_V_OK;
    // Addresses are compared with the certificate's IP entries and not with its DNS names, so each
    // kind of target needs its own check.
    if (IsIpAddress(targetName)) {
        if (X509_check_ip_asc(certificate, targetName.c_str(), 0) != 1)
            nameError = X509_V_ERR_IP_ADDRESS_MISMATCH;
    } else if (X509_check_host(certificate, targetName.data(), targetName.size(), 0, nullptr) !=
               1) {
        nameError = X509_V_ERR_HOSTNAME_MISMATCH;
    }
    return Waived(nameError, flags) ? X509_V_OK : nameError;
}

} // namespace

// Turns a status into the Tls* result that the step methods return. Any status without a case
// raises instead, with fallbackCode as the error code, or the status itself when fallbackCode is
// 0.
uint8_t MapStatus(SECURITY_STATUS status, int fallbackCode) {
    switch (status) {
    case SEC_E_OK:
        return TlsOk;
    case SEC_I_CONTINUE_NEEDED:
        return TlsContinue;
    case SEC_I_COMPLETE_NEEDED:
        return TlsSendClose;
    case SEC_I_CONTEXT_EXPIRED:
        return TlsClosed;
    case SEC_I_RENEGOTIATE:
        return TlsRenegotiate;
    case SEC_E_INCOMPLETE_MESSAGE:
        return TlsIncomplete;
    default:
        RaiseSspiError(status, fallbackCode != 0 ? fallbackCode : status);
    }
}

// The current time as a number, for example 45678.5. Such text has no letter, so StartHandshake
// sends no server name for it.
std::string DefaultTargetName() {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", Now());
    return text;
}

// ---------------------------------------------------------------------------

TqmTlsSspi::TqmTlsSspi() {
    FindPackage();
}

TqmTlsSspi::~TqmTlsSspi() {
    FreePeerCertificate();
    DeleteContext();
    FreeCredentials();
}

void TqmTlsSspi::FindPackage() {
    std::vector<TqmSecPkgInfo> packages;
    SECURITY_STATUS status = EnumerateSecurityPackages(packages);
    if (status < 0)
        MapStatus(status, SSPI_ERR_QUERY_PACKAGE);
    // Keeps the lowest index found, whatever order the packages are listed in: with "NTLM" (2)
    // before the unified provider (0), the result is 0.
    int best = -1;
    for (const auto& package : packages)
        for (int i = 0; i < 4; ++i)
            if (package.Name == TlsPackageNames[i] && (best < 0 || i < best))
                best = i;
    if (best < 0)
        RaiseSspiError(SSPI_ERR_NO_PACKAGE);
    FPackageIndex = best;
}

void TqmTlsSspi::SetSecurityPackage(const std::string& value) {
    FSecurityPackage = value;
}

const TqmStreamSizes& TqmTlsSspi::GetStreamSizes() {
    // A header size of 0 means not worked out yet. DeleteContext resets the sizes, because they
    // depend on the version and cipher of the session.
    if (FStreamSizes.cbHeader != 0)
        return FStreamSizes;
    const SSL_CIPHER* cipher = FCtxtHandle ? SSL_get_current_cipher(FCtxtHandle) : nullptr;
    if (cipher == nullptr)
        MapStatus(SEC_E_INVALID_HANDLE, SSPI_ERR_QUERY_PACKAGE);
    // The sizes are for callers that plan their buffers; Encrypt leaves the record layout to
    // OpenSSL. TLS 1.3 gives 5 + 17 bytes around the data, an AEAD cipher before it 13 + 16, and
    // other ciphers 21 + 64.
    TqmStreamSizes sizes;
    sizes.cbMaximumMessage = MaximumMessage;
    sizes.cBuffers = 4;
    sizes.cbBlockSize = 16;
    if (SSL_version(FCtxtHandle) >= TLS1_3_VERSION) {
        sizes.cbHeader = RecordHeaderSize;
        sizes.cbTrailer = 1 + 16; // content type and tag
    } else if (SSL_CIPHER_is_aead(cipher)) {
        sizes.cbHeader = RecordHeaderSize + 8; // explicit nonce
        sizes.cbTrailer = 16;
    } else {
        sizes.cbHeader = RecordHeaderSize + 16; // explicit IV
        sizes.cbTrailer = 48 + 16;              // MAC and padding
    }
    FStreamSizes = sizes;
    return FStreamSizes;
}

void TqmTlsSspi::ApplyProtocols(SSL_CTX* context) const {
    if (FSecurityLevel != DefaultSecurityLevel)
        SSL_CTX_set_security_level(context, FSecurityLevel);
    // Strong cryptography only raises the level: a level set above 2 stays as it is.
    if (FUseStrongCryptoAlgorithms && SSL_CTX_get_security_level(context) < 2)
        SSL_CTX_set_security_level(context, 2);
    if (FUseSystemTLSFlags)
        return;
    // SSL 2 and 3 do not exist here; TLS versions form a range with holes.
    static const struct {
        TqmTlsFlag Flag;
        int Version;
        uint64_t Disable;
    } table[] = {{tfUseTLS, TLS1_VERSION, SSL_OP_NO_TLSv1},
                 {tfUseTLS11, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
                 {tfUseTLS12, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
                 {tfUseTLS13, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3}};
    // The table must stay in ascending order, since the first match gives the minimum and the last
    // one the maximum. With TLS 1.0 and 1.2 chosen the range is 1.0 to 1.2, and the disabling
    // options take out 1.1 and 1.3.
    int lowest = 0, highest = 0;
    uint64_t disabled = 0;
    for (const auto& entry : table)
        if (FTLSFlags.Contains(entry.Flag)) {
            lowest = lowest ? lowest : entry.Version;
            highest = entry.Version;
        } else {
            disabled |= entry.Disable;
        }
    SSL_CTX_set_options(context, disabled);
    // With no flag set there is no range to give, but all four versions have been disabled above.
    if (lowest != 0) {
        SSL_CTX_set_min_proto_version(context, lowest);
        SSL_CTX_set_max_proto_version(context, highest);
    }
}

void TqmTlsSspi::LoadTrust(SSL_CTX* context) const {
    // A system without default trust paths is tolerated, and its error is cleared so that it is
    // not reported later. A CA file that was named but cannot be loaded raises.
    if (SSL_CTX_set_default_verify_paths(context) != 1)
        ERR_clear_error();
    if (!FCAFile.empty() && SSL_CTX_load_verify_locations(context, FCAFile.c_str(), nullptr) != 1)
        const_cast<TqmTlsSspi*>(this)->RaiseTlsError("AcquireCredentials");
}

bool TqmTlsSspi::AcquireCredentials(TqmCertificateList& certificates, bool force,
                                    uint32_t credentialUse) {
    // The only way to get false: no certificate and no force. With force an empty list is fine and
    // gives credentials without a certificate.
    if (!force && certificates.Count() == 0)
        return false;
    std::string package = FSecurityPackage;
    package.erase(0, package.find_first_not_of(" \t"));
    package.erase(package.find_last_not_of(" \t") + 1);
    // Surrounding blanks do not count, and an empty name accepts the default. The status is set
    // before raising so that StatusText can still explain the failure.
    if (!package.empty() && package != TlsPackageNames[0] && package != TlsPackageNames[1]) {
        SetStatus(SEC_E_SECPKG_NOT_FOUND);
        MapStatus(SEC_E_SECPKG_NOT_FOUND, SSPI_ERR_ACQUIRE_CREDENTIALS);
    }
    // Existing credentials are kept, as a paused handshake depends on them. Changed protocol or
    // trust settings therefore take effect only after FreeCredentials, which both sides call
    // before a new session.
    if (FCredHandle == nullptr) {
        ERR_clear_error();
        FCredHandle = SSL_CTX_new(TLS_method());
        if (FCredHandle == nullptr)
            RaiseTlsError("AcquireCredentials");
        SSL_CTX_set_mode(FCredHandle, SSL_MODE_AUTO_RETRY);
        ApplyProtocols(FCredHandle);
        if (credentialUse == SECPKG_CRED_OUTBOUND) {
            LoadTrust(FCredHandle);
            SSL_CTX_set_client_cert_cb(FCredHandle, ClientCertificateCallback);
        }
    }
    UseCertificates(certificates);
    SetStatus(SEC_E_OK);
    return true;
}

// The first certificate with a key is this side's own; the others travel with
// it as its chain (a self-signed root only with SendRootCertificate).
void TqmTlsSspi::UseCertificates(TqmCertificateList& certificates) {
    TqmCertificate* own = nullptr;
    for (int i = 0; i < certificates.Count() && own == nullptr; ++i)
        if (certificates.Items(i)->PrivateKey() != nullptr)
            own = certificates.Items(i);
    // Without a key there is nothing to present: the credentials stay as they are, and the server
    // notices through HasLocalCertificate.
    if (own == nullptr)
        return;
    FLocalCertificate = std::make_unique<TqmCertificate>(own->CertContext(), own->PrivateKey(),
                                                         own->KeyContainer());
    FChainCertificates.Clear();
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (int i = 0; i < certificates.Count(); ++i) {
        X509* other = certificates.Items(i)->CertContext();
        if (certificates.Items(i) == own)
            continue;
        // A certificate that passes as its own issuer is a root. The peer must already have it in
        // order to trust it, so sending it is optional.
        if (!FSendRootCertificate && X509_check_issued(other, other) == X509_V_OK)
            continue;
        sk_X509_push(chain, other);
    }
    ERR_clear_error();
    // A session copies the certificate settings of its SSL_CTX when it is created, so during a
    // paused handshake the certificate must go to the session itself.
    int used = FCtxtHandle != nullptr ? SSL_use_cert_and_key(FCtxtHandle, own->CertContext(),
                                                             own->PrivateKey(), chain, 1)
                                      : SSL_CTX_use_cert_and_key(FCredHandle, own->CertContext(),
                                                                 own->PrivateKey(), chain, 1);
    // Frees only the list. The certificates still belong to the caller's list, and OpenSSL holds
    // its own references to those it uses.
    sk_X509_free(chain);
    if (used != 1)
        RaiseTlsError("AcquireCredentials");
}

// Called by OpenSSL when the server asks for a certificate. The result -1 makes SSL_do_handshake
// stop with SSL_ERROR_WANT_X509_LOOKUP, 0 goes on without a certificate, and 1 sends the one
// handed over.
int TqmTlsSspi::ClientCertificateCallback(SSL* ssl, X509** certificate, EVP_PKEY** key) {
    auto* engine = static_cast<TqmTlsSspi*>(SSL_get_app_data(ssl));
    if (!engine->FCertificateOffered)
        return -1; // the handshake pauses until the application was asked
    if (engine->FLocalCertificate == nullptr)
        return 0;
    // OpenSSL releases the certificate and key it gets here, so each needs an extra reference or
    // FLocalCertificate would lose its own.
    X509_up_ref(engine->FLocalCertificate->CertContext());
    EVP_PKEY_up_ref(engine->FLocalCertificate->PrivateKey());
    *certificate = engine->FLocalCertificate->CertContext();
    *key = engine->FLocalCertificate->PrivateKey();
    return 1;
}

// Needs credentials in FCredHandle and replaces any earlier session. The session keeps a plain
// pointer to this engine in two places, so the engine must stay at its address while the session
// lives.
void TqmTlsSspi::NewContext(bool client) {
    DeleteContext();
    FCtxtHandle = SSL_new(FCredHandle);
    FInput = BIO_new(BIO_s_mem());
    FOutput = BIO_new(OutputMethod());
    if (FCtxtHandle == nullptr || FInput == nullptr || FOutput == nullptr) {
        // The BIOs do not belong to the session yet and are freed one by one; BIO_free accepts
        // nullptr. A session that was created stays in FCtxtHandle for DeleteContext.
        BIO_free(FInput);
        BIO_free(FOutput);
        FInput = FOutput = nullptr;
        RaiseTlsError("InitializeSecurityContext");
    }
    // An empty memory BIO normally reads as end of file. With -1 it says "try again", which the
    // session reports as SSL_ERROR_WANT_READ, the signal that more records are needed.
    BIO_set_mem_eof_return(FInput, -1);
    BIO_set_data(FOutput, this);
    // From here on the session owns both BIOs; FInput and FOutput are only borrowed pointers.
    SSL_set_bio(FCtxtHandle, FInput, FOutput);
    SSL_set_app_data(FCtxtHandle, this);
    if (client)
        SSL_set_connect_state(FCtxtHandle);
    else
        SSL_set_accept_state(FCtxtHandle);
}

void TqmTlsSspi::DeleteContext() {
    if (FCtxtHandle != nullptr)
        SSL_free(FCtxtHandle); // frees both memory BIOs
    // Everything that belongs to one session is reset together. Pending output is lost here, so a
    // last token has to be taken out before the call.
    FCtxtHandle = nullptr;
    FInput = FOutput = nullptr;
    FPendingOutput.clear();
    FEstablished = false;
    FCertificateOffered = false;
    FStreamSizes = {};
}

void TqmTlsSspi::FreeCredentials() {
    if (FCredHandle != nullptr)
        SSL_CTX_free(FCredHandle);
    FCredHandle = nullptr;
    FLocalCertificate.reset();
    FChainCertificates.Clear();
}

void TqmTlsSspi::FreePeerCertificate() {
    FPeerCertificate.reset();
}

void TqmTlsSspi::TakePeerCertificate() {
    FreePeerCertificate();
    if (X509* peer = SSL_get0_peer_certificate(FCtxtHandle))
        FPeerCertificate = std::make_unique<TqmCertificate>(peer);
}

// Raises with the error OpenSSL left behind, or with SEC_E_ILLEGAL_MESSAGE when it left none.
// Given an alertStream, it first puts the session's pending output there for the caller to send.
void TqmTlsSspi::RaiseTlsError(const char* function, TMemoryStream* alertStream) {
    int code = TakeLastCryptError();
    if (alertStream != nullptr) {
        std::string alert = TakePendingOutput();
        ReplaceContents(*alertStream, alert, {});
    }
    if (code == 0)
        RaiseSspiError(SEC_E_ILLEGAL_MESSAGE);
    SetStatus(code);
    throw EqmSSPIError(GetCryptErrorText(code, function), code);
}

// Drives the handshake until it is done, needs a certificate or runs out of whole records.
// consumed grows with each record handed over, so the caller knows which bytes of input are left.
TqmTlsSspi::THandshakeState TqmTlsSspi::RunHandshake(const TMemoryStream& input,
                                                     int64_t& consumed) {
    std::string_view bytes = input.View();
    for (;;) {
        // SSL_get_error also looks at the error queue, so an old entry would turn a harmless wait
        // into a failure.
        ERR_clear_error();
        int result = SSL_do_handshake(FCtxtHandle);
        if (result == 1) {
            FEstablished = true;
            return hsDone;
        }
        int error = SSL_get_error(FCtxtHandle, result);
        if (error == SSL_ERROR_WANT_X509_LOOKUP)
            return hsNeedCertificate;
        if (error != SSL_ERROR_WANT_READ)
            RaiseTlsError("InitializeSecurityContext");
        // One record at a time, and only when the session asks for it: records that follow the end
        // of the handshake stay in the stream as extra data for Decrypt.
        int64_t length = RecordLength(bytes.substr(size_t(consumed)));
        if (length == 0)
            return hsWantRead;
        BIO_write(FInput, bytes.data() + consumed, int(length));
        consumed += length;
    }
}

// Works on a copy of the unread bytes and then rewrites the stream: the outgoing token first, the
// unconsumed bytes after it, the position between them. After an error the stream holds only the
// pending output.
TqmTlsSspi::THandshakeState TqmTlsSspi::AdvanceHandshake(TMemoryStream& stream,
                                                         int64_t& tokenSize) {
    TMemoryStream input(stream.View().substr(size_t(stream.Position())));
    int64_t consumed = 0;
    THandshakeState state;
    try {
        state = RunHandshake(input, consumed);
    } catch (EqmSSPIError&) {
        // The alert the session produced goes out before the error is shown.
        ReplaceContents(stream, TakePendingOutput(), {});
        throw;
    }
    tokenSize = TakeOutput(stream, consumed);
    return state;
}

int64_t TqmTlsSspi::TakeOutput(TMemoryStream& stream, int64_t consumed) {
    std::string output = TakePendingOutput();
    // A copy, because ReplaceContents clears the memory this view points into.
    std::string rest(stream.View().substr(size_t(stream.Position() + consumed)));
    ReplaceContents(stream, output, rest);
    return int64_t(output.size());
}

// For a session that is already established: it consumes nothing from the stream and only puts
// output that Decrypt left pending in front of the unread bytes. Even with TlsOk or TlsOkExtra
// there can be bytes before the position that the peer needs.
uint8_t TqmTlsSspi::PostHandshakeStep(TMemoryStream& stream) {
    int64_t tokenSize = TakeOutput(stream, 0);
    if (tokenSize > 0 && InHandshake())
        return TlsSendToken;
    return stream.Position() < stream.Size() ? TlsOkExtra : TlsOk;
}

// FSink is set only around SSL_write in Encrypt, so handshake answers and alerts made at other
// times collect in FPendingOutput.
void TqmTlsSspi::TakeSessionOutput(const char* data, int length) {
    if (FSink != nullptr)
        FSink->WriteBuffer(data, length);
    else
        FPendingOutput.append(data, size_t(length));
}

std::string TqmTlsSspi::TakePendingOutput() {
    std::string output;
    output.swap(FPendingOutput);
    return output;
}

// Encrypts count bytes from the source's position into dest at its position, and puts both
// positions back afterwards, on success too. 40000 bytes go out in pieces of 16384, 16384 and
// 7232.
uint8_t TqmTlsSspi::Encrypt(TStream& source, TStream& dest, int64_t count) {
    int64_t sourceStart = source.Position();
    int64_t destStart = dest.Position();
    auto* memory = dynamic_cast<TMemoryStream*>(&source);
    std::vector<char> chunk;
    if (memory == nullptr)
        chunk.resize(size_t(std::min<int64_t>(count, MaximumMessage)));
    try {
        int64_t done = 0;
        while (done < count) {
            int size = int(std::min<int64_t>(count - done, MaximumMessage));
            const void* plain;
            if (memory != nullptr) {
                // Reading straight from memory bypasses the stream's own read, so the end has to
                // be checked here.
                if (sourceStart + done + size > memory->Size())
                    throw EReadError("Stream read error");
                plain = memory->Memory() + sourceStart + done;
            } else {
                source.ReadBuffer(chunk.data(), size);
                plain = chunk.data();
            }
            ERR_clear_error();
            FSink = &dest;
            int written = FCtxtHandle != nullptr ? SSL_write(FCtxtHandle, plain, size) : -1;
            FSink = nullptr;
            // The output BIO takes everything and partial writes are not enabled, so any other
            // count means failure.
            if (written != size)
                RaiseTlsError("EncryptMessage");
            done += size;
        }
    } catch (...) {
        FSink = nullptr;
        source.SetPosition(sourceStart);
        dest.SetPosition(destStart);
        throw;
    }
    source.SetPosition(sourceStart);
    dest.SetPosition(destStart);
    return TlsOk;
}

// Decrypts the complete records of input into output and leaves an unfinished record in rest for
// the next call. The result comes from the checks at the end, in order: closed, answer pending,
// tail left over, all done.
uint8_t TqmTlsSspi::Decrypt(TMemoryStream& input, TStream& output, TMemoryStream& rest) {
    const std::string_view block = input.View().substr(size_t(input.Position()));
    const int64_t complete = CompleteRecordsLength(block);
    bool dataFound = false;
    bool closed = false;
    if (complete > 0) {
        if (FCtxtHandle == nullptr)
            MapStatus(SEC_E_INVALID_HANDLE);
        BIO_write(FInput, block.data(), int(complete));
        auto* memory = dynamic_cast<TMemoryStream*>(&output);
        char buffer[MaximumMessage];
        for (;;) {
            ERR_clear_error();
            int read;
            if (memory != nullptr) {
                // Straight into the reader's memory: no copy in between.
                int64_t at = memory->Position();
                // Grows the stream for the read and then cuts it back to what arrived. With
                // position and size 100, the size becomes 16484, and after 500 bytes read both are
                // 600. Data that already lay beyond the end is kept.
                int64_t size = memory->Size();
                if (size < at + MaximumMessage)
                    memory->SetSize(at + MaximumMessage);
                read = SSL_read(FCtxtHandle, memory->Memory() + at, MaximumMessage);
                int64_t end = at + std::max(read, 0);
                memory->SetSize(std::max(size, end));
                memory->SetPosition(end);
            } else {
                read = SSL_read(FCtxtHandle, buffer, sizeof buffer);
                if (read > 0)
                    output.WriteBuffer(buffer, read);
            }
            if (read > 0) {
                dataFound = true;
                continue;
            }
            // The loop goes on until the session has no more plaintext, as one call may bring
            // several records. A close notice ends it as closed.
            int error = SSL_get_error(FCtxtHandle, read);
            if (error == SSL_ERROR_ZERO_RETURN) {
                closed = true;
                break;
            }
            // The second case is a renegotiating server asking for a certificate that was not
            // offered yet; like missing data, it only ends the reading.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_X509_LOOKUP)
                break;
            RaiseTlsError("DecryptMessage");
        }
    }
    // Only the incomplete tail is copied: input may be rest itself.
    const std::string tail(block.substr(size_t(complete)));
    ReplaceContents(rest, {}, tail);
    rest.SetPosition(0);
    // Only complete records can have moved the session on, so without them there is no new
    // certificate to look for.
    if (complete > 0 && !closed)
        CheckRenegotiatedPeer();
    if (closed)
        return TlsClosed;
    // Takes precedence over a left-over tail: the answer waits in FPendingOutput until a
    // HandshakeStep or Shutdown fetches it.
    if (!FPendingOutput.empty())
        return TlsRenegotiate;
    // Partial means some data came out and a tail waits; incomplete means nothing came out.
    // Without a tail the result is TlsOk, even if the records carried no application data.
    if (rest.Size() > 0)
        return dataFound ? TlsPartial : TlsIncomplete;
    return TlsOk;
}

// Sends a close notice only from an established session that is not in the middle of a handshake,
// and does not wait for the peer's. Session and credentials are dropped in any case; stream
// changes only when TlsSendClose is returned.
uint8_t TqmTlsSspi::ShutdownSession(TMemoryStream& stream) {
    uint8_t result = TlsOk;
    if (FCtxtHandle != nullptr && FEstablished && SSL_is_init_finished(FCtxtHandle)) {
        ERR_clear_error();
        SSL_shutdown(FCtxtHandle);
        ERR_clear_error();
        // Must come before DeleteContext, which clears the pending output.
        std::string token = TakePendingOutput();
        if (!token.empty()) {
            ReplaceContents(stream, token, {});
            result = TlsSendClose;
        }
    }
    DeleteContext();
    FreeCredentials();
    return result;
}

std::string TqmTlsSspi::StatusText() const {
    // FStatus holds either an X509_V_ERR_* value or an SSPI status. The two number ranges mean
    // different things, so the flag selects the table of texts.
    if (FStatusIsVerification && FStatus != 0)
        return X509_verify_cert_error_string(FStatus);
    return GetSspiErrorMessage(FStatus);
}

std::string TqmTlsSspi::ProtocolVersion() const {
    return FCtxtHandle != nullptr && FEstablished ? SSL_get_version(FCtxtHandle) : "";
}

std::string TqmTlsSspi::CipherName() const {
    return FCtxtHandle != nullptr && FEstablished ? SSL_get_cipher_name(FCtxtHandle) : "";
}

// Can be true again after the first handshake, during a renegotiation, while FEstablished stays
// true until DeleteContext.
bool TqmTlsSspi::InHandshake() const {
    return FCtxtHandle != nullptr && !SSL_is_init_finished(FCtxtHandle);
}

// ---------------------------------------------------------------------------

TqmTlsClientSspi::TqmTlsClientSspi() : FTargetName(DefaultTargetName()) {}

uint8_t TqmTlsClientSspi::HandshakeStep(TMemoryStream& stream, TqmCertificateList& certificates,
                                        bool force) {
    // This status marks a handshake paused for a certificate. Without one, or force to go on
    // without, the pause lasts and the stream is left untouched.
    if (Status() == SEC_I_INCOMPLETE_CREDENTIALS && !OfferCertificate(certificates, force))
        return TlsNeedCertificate;
    uint8_t result;
    if (FFirstStep) {
        FFirstStep = false;
        result = StartHandshake(stream);
    } else {
        result = ContinueHandshake(stream, certificates, force);
    }
    // A failed check does not change the result: the caller learns of it from Verified() and the
    // status, and has to look before it sends data.
    if (!Verified() && (result == TlsOk || result == TlsOkExtra))
        SetVerified(VerifyServer());
    return result;
}

// Starts without the application's certificate, forced so that the empty list is accepted. If the
// server asks for one, the callback pauses the handshake.
uint8_t TqmTlsClientSspi::StartHandshake(TMemoryStream& stream) {
    FreeCredentials();
    TqmCertificateList none(false);
    AcquireCredentials(none, true, SECPKG_CRED_OUTBOUND);
    NewContext(true);
    // The server name extension carries DNS names only, so addresses and names without a letter
    // are left out.
    if (!IsIpAddress(FTargetName) && HasLetter(FTargetName))
        SSL_set_tlsext_host_name(FCtxtHandle, FTargetName.c_str());
    SetStatus(SEC_I_CONTINUE_NEEDED);
    stream.Clear();
    int64_t consumed = 0;
    TMemoryStream nothing;
    // With no input, the session writes its first message and then must want to read. Any other
    // outcome is an error.
    if (RunHandshake(nothing, consumed) != hsWantRead)
        RaiseTlsError("InitializeSecurityContext", &stream);
    TakeOutput(stream, 0);
    return TlsSendToken;
}

uint8_t TqmTlsClientSspi::ContinueHandshake(TMemoryStream& stream, TqmCertificateList& certificates,
                                            bool force) {
    if (FCtxtHandle == nullptr)
        MapStatus(SEC_E_INVALID_HANDLE);
    if (Established())
        return PostHandshakeStep(stream);
    int64_t tokenSize = 0;
    THandshakeState state = AdvanceHandshake(stream, tokenSize);
    if (state == hsNeedCertificate) {
        SetStatus(SEC_I_INCOMPLETE_CREDENTIALS);
        if (!OfferCertificate(certificates, force))
            return TlsNeedCertificate;
        // Runs at most once more: a certificate, or its absence, has now been offered, so the
        // callback cannot pause the handshake again.
        return ContinueHandshake(stream, certificates, force);
    }
    bool extra = stream.Position() < stream.Size();
    // The session's last message may still stand before the position, so the bytes there have to
    // be sent even though the handshake is done on this side.
    if (state == hsDone) {
        SetStatus(SEC_E_OK);
        return extra ? TlsOkExtra : TlsOk;
    }
    return tokenSize > 0 ? TlsSendToken : TlsNeedData;
}

// Credentials with the application's certificate (or none, when forced); the
// paused handshake then hands it to the server.
bool TqmTlsClientSspi::OfferCertificate(TqmCertificateList& certificates, bool force) {
    if (!AcquireCredentials(certificates, force, SECPKG_CRED_OUTBOUND))
        return false;
    // Set only after the credentials are in place, because from now on the callback answers with
    // whatever FLocalCertificate holds.
    FCertificateOffered = true;
    SetStatus(SEC_I_CONTINUE_NEEDED);
    return true;
}

bool TqmTlsClientSspi::VerifyServer() {
    FreePeerCertificate();
    TakePeerCertificate();
    // A server without a certificate cannot be checked at all, so this raises instead of returning
    // false.
    if (PeerCertificate() == nullptr)
        MapStatus(SEC_E_CERT_UNKNOWN, SSPI_ERR_SERVER_CREDENTIALS);
    int error = CheckServerCertificate(FCtxtHandle, PeerCertificate()->CertContext(), FTargetName,
                                       CertificateFlags(), GetVerifyFlags(CertChainFlags()));
    // The second argument marks the value as a verification result, which StatusText needs to find
    // the right text.
    SetStatus(error, true);
    return error == X509_V_OK;
}

// A renegotiation hands over a new certificate chain that nothing has looked
// at yet: a server could swap its certificate after the first check passed.
// Another certificate is checked as the first one was.
void TqmTlsClientSspi::CheckRenegotiatedPeer() {
    // Without a kept certificate the first check has not taken place yet, and in mid-handshake the
    // new one is not final.
    if (PeerCertificate() == nullptr || InHandshake())
        return;
    X509* current = SSL_get0_peer_certificate(FCtxtHandle);
    X509* checked = PeerCertificate()->CertContext();
    if (current == checked)
        return;
    // The same certificate in another object: it has been checked already, so only the kept one is
    // refreshed.
    if (current != nullptr && X509_cmp(current, checked) == 0) {
        TakePeerCertificate();
        return;
    }
    // The change is flagged whether or not the new certificate passes, so the two facts can be
    // told apart.
    SetVerified(VerifyServer());
    SetPeerChanged();
}

uint8_t TqmTlsClientSspi::Shutdown(TMemoryStream& stream) {
    // Makes the next HandshakeStep begin a new session, whose server has to be checked afresh.
    FFirstStep = true;
    SetVerified(false);
    return ShutdownSession(stream);
}

// ---------------------------------------------------------------------------

uint8_t TqmTlsServerSspi::HandshakeStep(TMemoryStream& stream, TqmCertificateList& certificates,
                                        bool force) {
    if (FFirstStep) {
        FreeCredentials();
        // Both conditions are needed: force lets an empty list through, and a list without a
        // private key leaves no certificate of our own.
        if (!AcquireCredentials(certificates, force, SECPKG_CRED_INBOUND) ||
            !HasLocalCertificate()) {
            FreeCredentials();
            return TlsNeedCertificate; // a server needs its certificate
        }
        // AcquireCredentials loads the trust store only for outbound use. SSL_VERIFY_PEER alone
        // asks for a certificate but lets a client go on without one.
        if (FRequestClientCertificate) {
            LoadTrust(FCredHandle);
            SSL_CTX_set_verify(FCredHandle, SSL_VERIFY_PEER, AcceptAnyCertificate);
        }
        NewContext(false);
        // Cleared last, so that a start that failed or lacked a certificate is repeated from the
        // beginning.
        FFirstStep = false;
    }
    if (Established())
        return PostHandshakeStep(stream);
    int64_t tokenSize = 0;
    THandshakeState state = AdvanceHandshake(stream, tokenSize);
    if (state != hsDone)
        return tokenSize > 0 ? TlsSendToken : TlsNeedData;
    SetStatus(SEC_E_OK);
    // The client may have sent no certificate, in which case none is kept.
    if (FRequestClientCertificate && !Verified())
        TakePeerCertificate();
    // On the server side this marks the handshake as finished; the client's certificate is not
    // judged here.
    SetVerified(true);
    return stream.Position() < stream.Size() ? TlsOkExtra : TlsOk;
}

uint8_t TqmTlsServerSspi::Shutdown(TMemoryStream& stream) {
    FFirstStep = true;
    SetVerified(false);
    return ShutdownSession(stream);
}

} // namespace qm
