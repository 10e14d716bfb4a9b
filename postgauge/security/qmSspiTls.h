#pragma once
// The TLS engine: one TLS session driven over memory buffers. It knows no
// sockets: each step takes the bytes received and hands back the bytes to send,
// with a result code that tells the TLS stream what to do next.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "postgauge/core/qmStreams.h"
#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmCertificateStore.h"
#include "postgauge/security/qmSspi.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace qm {

enum TqmTlsFlag { tfUseSSL2, tfUseSSL3, tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13 };
using TqmTlsFlags = TqmFlagSet<TqmTlsFlag>;
inline constexpr TqmTlsFlags DefaultTlsFlags{tfUseTLS, tfUseTLS11, tfUseTLS12};
// SecurityLevel: the level the system's OpenSSL configuration sets.
inline constexpr int DefaultSecurityLevel = -1;

enum TqmCertificateVerifyFlag {
    cfIgnoreCommonNameInvalid,
    cfIgnoreDateInvalid,
    cfIgnoreUnknownAuthority,
    cfIgnoreRevocation,
    cfIgnoreWrongUsage,
    cfIgnoreChainPolicyErrors,
};
using TqmCertificateVerifyFlags = TqmFlagSet<TqmCertificateVerifyFlag>;

// Result codes of the engine operations; the TLS stream keeps the last one.
enum : uint8_t {
    TlsOk = 0,               // handshake finished, or every received record was decrypted
    TlsOther = 1,            // a step that asks for nothing
    TlsRenegotiate = 2,      // the session produced handshake bytes that must be sent
    TlsSendToken = 3,        // a handshake token is in the stream and must be sent
    TlsWaitReply = 4,        // set by the stream: a token was sent, the answer is awaited
    TlsNeedData = 5,         // the handshake needs more bytes from the peer
    TlsSendClose = 6,        // a closing token is in the stream and must be sent
    TlsContinue = 7,         // SEC_I_CONTINUE_NEEDED, only as a mapped status
    TlsClosed = 8,           // the peer ended the TLS session
    TlsIncomplete = 9,       // a record is incomplete: more bytes are needed
    TlsOkExtra = 10,         // handshake finished and received bytes follow it in the stream
    TlsPartial = 11,         // some records were decrypted, an incomplete rest was kept
    TlsNeedCertificate = 12, // a certificate is needed and none is available yet
};

// Maps a status to a result code; statuses without a code raise EqmSSPIError
// (RaiseSspiError with fallbackCode, or the status itself when 0 is given).
uint8_t MapStatus(SECURITY_STATUS status, int fallbackCode = 0);

// The record sizes of the session.
struct TqmStreamSizes {
    uint32_t cbHeader = 0;
    uint32_t cbTrailer = 0;
    uint32_t cbMaximumMessage = 0;
    uint32_t cBuffers = 0;
    uint32_t cbBlockSize = 0;
};

// The package names the engine accepts, in the order of preference.
extern const char* const TlsPackageNames[4];

// Selects the newer credential description; kept for compatibility, it changes
// nothing in this build.
extern bool UseSchCredentials;

class TqmTlsSspi : public TqmSspi {
public:
    // Raises EqmSSPIError -5 when the security library offers no TLS package.
    TqmTlsSspi();
    ~TqmTlsSspi() override;

    // Ends the session: the close_notify alert (if the session was established)
    // goes into stream and the result is TlsSendClose; otherwise TlsOk. The
    // session and the credentials are released.
    virtual uint8_t Shutdown(TMemoryStream& stream) = 0;
    // One handshake step. stream holds the received bytes from its position; on
    // return it holds the token to send (before its position) followed by the
    // received bytes not used yet (from its position).
    virtual uint8_t HandshakeStep(TMemoryStream& stream, TqmCertificateList& certificates,
                                  bool force) = 0;

    // Encrypts count bytes from source's position into records written at
    // dest's position; both positions are left where they were.
    uint8_t Encrypt(TStream& source, TStream& dest, int64_t count);
    // Decrypts the complete records from input's position to output; an
    // incomplete last record goes to rest (emptied first, positioned at 0).
    // input and rest may be the same stream.
    uint8_t Decrypt(TMemoryStream& input, TStream& output, TMemoryStream& rest);

    const TqmStreamSizes& GetStreamSizes();
    bool AcquireCredentials(TqmCertificateList& certificates, bool force, uint32_t credentialUse);
    void DeleteContext();
    void FreeCredentials();
    void FreePeerCertificate();

    int PackageIndex() const { return FPackageIndex; }
    SECURITY_STATUS Status() const { return FStatus; }
    // The text of Status: the certificate check's text after a verification.
    std::string StatusText() const;
    TqmCertificate* PeerCertificate() const { return FPeerCertificate.get(); }
    bool Verified() const { return FVerified; }
    // The negotiated protocol ("TLSv1.3") and cipher, empty before a session.
    std::string ProtocolVersion() const;
    std::string CipherName() const;
    // True while a handshake (also a renegotiation) is under way.
    bool InHandshake() const;
    // True once after Decrypt finished a renegotiation in which the peer
    // presented another certificate; Verified and Status then tell the check
    // of the new one.
    bool TakePeerChanged() { return std::exchange(FPeerChanged, false); }
    // Where the session's outgoing bytes arrive (from its output BIO).
    void TakeSessionOutput(const char* data, int length);

    TqmCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
    void SetCertificateFlags(TqmCertificateVerifyFlags value) { FCertificateFlags = value; }
    TqmTlsFlags TLSFlags() const { return FTLSFlags; }
    void SetTLSFlags(TqmTlsFlags value) { FTLSFlags = value; }
    const std::string& SecurityPackage() const { return FSecurityPackage; }
    void SetSecurityPackage(const std::string& value);
    bool SendRootCertificate() const { return FSendRootCertificate; }
    void SetSendRootCertificate(bool value) { FSendRootCertificate = value; }
    bool UseStrongCryptoAlgorithms() const { return FUseStrongCryptoAlgorithms; }
    void SetUseStrongCryptoAlgorithms(bool value) { FUseStrongCryptoAlgorithms = value; }
    // OpenSSL's security level (0 to 5) for the handshake and the peer's
    // certificate: keys and signatures below it are refused. DefaultSecurityLevel
    // keeps the system's level; a lower one must be set explicitly.
    int SecurityLevel() const { return FSecurityLevel; }
    void SetSecurityLevel(int value) { FSecurityLevel = value; }
    TqmCertificateChainVerifyFlags CertChainFlags() const { return FCertChainFlags; }
    void SetCertChainFlags(TqmCertificateChainVerifyFlags value) { FCertChainFlags = value; }
    int CertChainRetrievalTimeout() const { return FCertChainRetrievalTimeout; }
    void SetCertChainRetrievalTimeout(int value) { FCertChainRetrievalTimeout = value; }
    bool UseSystemTLSFlags() const { return FUseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool value) { FUseSystemTLSFlags = value; }
    // PEM file of certificates (and CRLs) trusted beside the system's store.
    const std::string& CAFile() const { return FCAFile; }
    void SetCAFile(const std::string& value) { FCAFile = value; }

protected:
    enum THandshakeState { hsDone, hsWantRead, hsNeedCertificate };

    // Creates the session object on the credentials (client or server side).
    void NewContext(bool client);
    // Feeds the complete records of input from consumed on, one at a time, while
    // the handshake asks for more. Raises on failure (the alert to send, if any,
    // is left in pendingAlert).
    THandshakeState RunHandshake(const TMemoryStream& input, int64_t& consumed);
    // RunHandshake on the bytes of stream from its position; stream then holds
    // the token to send followed by the bytes not used, positioned after the token.
    THandshakeState AdvanceHandshake(TMemoryStream& stream, int64_t& tokenSize);
    // Replaces stream with [bytes the session wants sent][input from consumed]
    // and positions it after the first part; returns the first part's size.
    int64_t TakeOutput(TMemoryStream& stream, int64_t consumed);
    uint8_t ShutdownSession(TMemoryStream& stream);
    // After the first handshake, records go through Decrypt, which also carries
    // a renegotiation; a step only hands out what the session wants sent (with
    // TlsOk once the renegotiation is over) and leaves the records to Decrypt.
    uint8_t PostHandshakeStep(TMemoryStream& stream);
    [[noreturn]] void RaiseTlsError(const char* function, TMemoryStream* alertStream = nullptr);
    bool Established() const { return FEstablished; }
    void SetVerified(bool value) { FVerified = value; }
    void SetStatus(SECURITY_STATUS value, bool verification = false) {
        FStatus = value;
        FStatusIsVerification = verification;
    }
    void TakePeerCertificate();
    std::string TakePendingOutput();
    void LoadTrust(SSL_CTX* context) const;
    bool HasLocalCertificate() const { return FLocalCertificate != nullptr; }
    virtual bool IsClient() const = 0;
    // After records were decrypted: a renegotiation may have brought another
    // peer certificate. Nothing here.
    virtual void CheckRenegotiatedPeer() {}
    void SetPeerChanged() { FPeerChanged = true; }
    // Whether the client certificate callback may hand out the certificate.
    bool FCertificateOffered = false;

    SSL_CTX* FCredHandle = nullptr;
    SSL* FCtxtHandle = nullptr;

private:
    void FindPackage();
    void ApplyProtocols(SSL_CTX* context) const;
    void UseCertificates(TqmCertificateList& certificates);
    static int ClientCertificateCallback(SSL* ssl, X509** certificate, EVP_PKEY** key);

    int FPackageIndex = 0;
    TqmStreamSizes FStreamSizes;
    SECURITY_STATUS FStatus = 0;
    bool FStatusIsVerification = false;
    std::unique_ptr<TqmCertificate> FPeerCertificate;
    bool FVerified = false;
    bool FEstablished = false;
    bool FPeerChanged = false;
    BIO* FInput = nullptr;  // records received, read by the session
    BIO* FOutput = nullptr; // bytes the session wants sent
    std::string FPendingOutput;
    TStream* FSink = nullptr;
    std::unique_ptr<TqmCertificate> FLocalCertificate;
    TqmCertificateList FChainCertificates{true};

    TqmCertificateVerifyFlags FCertificateFlags;
    TqmTlsFlags FTLSFlags = DefaultTlsFlags;
    std::string FSecurityPackage;
    bool FSendRootCertificate = false;
    bool FUseStrongCryptoAlgorithms = false;
    int FSecurityLevel = DefaultSecurityLevel;
    TqmCertificateChainVerifyFlags FCertChainFlags;
    int FCertChainRetrievalTimeout = 0;
    bool FUseSystemTLSFlags = true;
    std::string FCAFile;
};

class TqmTlsClientSspi : public TqmTlsSspi {
public:
    TqmTlsClientSspi();

    uint8_t Shutdown(TMemoryStream& stream) override;
    uint8_t HandshakeStep(TMemoryStream& stream, TqmCertificateList& certificates,
                          bool force) override;

    // The server name sent for SNI and checked against the certificate.
    const std::string& TargetName() const { return FTargetName; }
    void SetTargetName(const std::string& value) { FTargetName = value; }
    bool FirstStep() const { return FFirstStep; }

protected:
    bool IsClient() const override { return true; }

    void CheckRenegotiatedPeer() override;

private:
    uint8_t StartHandshake(TMemoryStream& stream);
    uint8_t ContinueHandshake(TMemoryStream& stream, TqmCertificateList& certificates, bool force);
    bool OfferCertificate(TqmCertificateList& certificates, bool force);
    bool VerifyServer();

    std::string FTargetName;
    bool FFirstStep = true;
};

class TqmTlsServerSspi : public TqmTlsSspi {
public:
    uint8_t Shutdown(TMemoryStream& stream) override;
    uint8_t HandshakeStep(TMemoryStream& stream, TqmCertificateList& certificates,
                          bool force) override;

    bool FirstStep() const { return FFirstStep; }
    bool RequestClientCertificate() const { return FRequestClientCertificate; }
    void SetRequestClientCertificate(bool value) { FRequestClientCertificate = value; }

protected:
    bool IsClient() const override { return false; }

private:
    bool FFirstStep = true;
    bool FRequestClientCertificate = false;
};

// The default target name: the current date and time as a floating-point number.
std::string DefaultTargetName();

} // namespace qm
