#pragma once
// The TCP client with TLS: the TLS settings handed to each TLS stream, the
// certificate events, and the ways of using TLS (none, from the first byte,
// after a protocol command, or chosen by the port).

#include "postgauge/net/qmTcpClient.h"
#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmCertificateStore.h"
#include "postgauge/security/qmSspiTls.h"
#include "postgauge/security/qmTlsStream.h"

#include <functional>
#include <memory>
#include <string>

namespace qm {

// When TLS starts: never, by the port (implicit on a TLS port, else after the capabilities), on
// connecting, or through the protocol's STARTTLS.
enum TqmClientTlsMode { ctNone, ctAutomatic, ctImplicit, ctExplicit };

// Asks for the client's certificate; the handler keeps it alive for the session.
using TqmGetCertificateEvent = std::function<void(TComponent* Sender, TqmCertificate*& ACertificate,
                                                  TqmCertificateList& AExtraCerts, bool& AHandled)>;
// Reports the check of the server's certificate; AVerified may be changed.
using TqmVerifyPeerEvent =
    std::function<void(TComponent* Sender, TqmCertificate* ACertificate,
                       const std::string& AStatusText, int AStatusCode, bool& AVerified)>;

// A TCP client that speaks TLS, implicit or through STARTTLS, with the server's
// certificate checked: a failed check raises EqmSocketError with the check's
// status and text, other TLS failures EqmSSPIError.
class TqmTcpClientTls : public TqmTcpClient {
public:
    explicit TqmTcpClientTls(TComponent* AOwner = nullptr);
    ~TqmTcpClientTls() override;

    // Upgrades the open connection: ctNone becomes ctExplicit, the stream is
    // replaced by a TLS stream and the handshake runs. A failure closes the
    // client. Protocol clients send their command first, then call this.
    virtual void StartTls();
    // StartTls when the mode asks for TLS after the protocol's capability
    // exchange (ctExplicit, or ctAutomatic on an explicit TLS port); true then.
    bool ExplicitStartTls();

    TqmClientTlsMode UseTLS() const { return FUseTLS; }
    virtual void SetUseTLS(TqmClientTlsMode AValue);
    TqmCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
    void SetCertificateFlags(TqmCertificateVerifyFlags AValue);
    TqmCertificateChainVerifyFlags CertChainFlags() const { return FCertChainFlags; }
    void SetCertChainFlags(TqmCertificateChainVerifyFlags AValue);
    int CertChainRetrievalTimeout() const { return FCertChainRetrievalTimeout; }
    void SetCertChainRetrievalTimeout(int AValue);
    TqmTlsFlags TLSFlags() const { return FTLSFlags; }
    void SetTLSFlags(TqmTlsFlags AValue);
    bool UseSystemTLSFlags() const { return FUseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool AValue);
    bool SendRootCertificate() const { return FSendRootCertificate; }
    void SetSendRootCertificate(bool AValue);
    bool UseStrongCryptoAlgorithms() const { return FUseStrongCryptoAlgorithms; }
    void SetUseStrongCryptoAlgorithms(bool AValue);
    // OpenSSL's security level for the session and the server's certificate;
    // DefaultSecurityLevel keeps the system's (see TqmTlsSspi::SecurityLevel).
    int SecurityLevel() const { return FSecurityLevel; }
    void SetSecurityLevel(int AValue);
    const std::string& SecurityPackage() const { return FSecurityPackage; }
    void SetSecurityPackage(const std::string& AValue);
    // A PEM file of certificates trusted beside the system's store (empty: none).
    const std::string& CAFile() const { return FCAFile; }
    void SetCAFile(const std::string& AValue);

    // Raised when the server asks for a client certificate.
    TqmGetCertificateEvent OnGetCertificate;
    // Raised after the server's certificate was checked.
    TqmVerifyPeerEvent OnVerifyServer;

protected:
    // ctImplicit, and ctAutomatic on a port that is not an explicit TLS port,
    // start with a TLS stream; everything else with a plain one.
    std::unique_ptr<TqmNetworkStream> CreateNetworkStream() override;
    // A TLS stream with the client's settings and certificate callbacks.
    virtual std::unique_ptr<TqmTlsNetworkStream> CreateTlsStream();
    // The ports on which ctAutomatic connects in plain and upgrades later: the
    // default port here; a protocol may add its own (SMTP: 587).
    virtual bool IsExplicitTlsPort(int APort) const;

    // Raises OnGetCertificate.
    virtual void DoGetCertificate(TqmCertificate*& ACertificate, TqmCertificateList& AExtraCerts,
                                  bool& AHandled);
    // Raises OnVerifyServer.
    virtual void DoVerifyServer(TqmCertificate* ACertificate, const std::string& AStatusText,
                                int AStatusCode, bool& AVerified);

private:
    TqmClientTlsMode FUseTLS = ctNone;
    TqmCertificateVerifyFlags FCertificateFlags;
    TqmCertificateChainVerifyFlags FCertChainFlags;
    int FCertChainRetrievalTimeout = 0;
    TqmTlsFlags FTLSFlags = DefaultTlsFlags;
    bool FUseSystemTLSFlags = true;
    bool FSendRootCertificate = false;
    bool FUseStrongCryptoAlgorithms = false;
    int FSecurityLevel = DefaultSecurityLevel;
    std::string FSecurityPackage;
    std::string FCAFile;
};

} // namespace qm
