/*
 * Adds TLS to the TCP client by choosing which network stream a connection runs on.
 * CreateNetworkStream supplies either a TLS stream or the base class's plain one, while StartTls
 * swaps a TLS stream into an existing connection and runs the session start. Both take the TLS
 * stream from CreateTlsStream, which passes on the stored settings and routes the stream's
 * certificate callbacks to this object's events. The mode and the port decide the path, so both
 * must be set before the stream is created.
 */
#include "postgauge/security/qmTcpClientTls.h"

namespace qm {

TqmTcpClientTls::TqmTcpClientTls(TComponent* AOwner) : TqmTcpClient(AOwner) {}

TqmTcpClientTls::~TqmTcpClientTls() = default;

void TqmTcpClientTls::StartTls() {
    if (FUseTLS == ctNone)
        SetUseTLS(ctExplicit);
    // The handshake is an exchange: a Close meanwhile is a Stop.
    const bool wasInProgress = InProgress();
    SetInProgress(true);
    try {
        TqmTcpClientConnection& connection = Connection();
        // The new stream must be in place before StartSession, which acts on the connection's
        // current stream.
        connection.SetNetworkStream(CreateTlsStream());
        DoPhase(phTlsHandshake);
        connection.StartSession();
        SetInProgress(wasInProgress);
        // A stop requested during the handshake surfaces here, still inside the try, so it takes
        // the same clean-up path as a failed handshake.
        CheckNotStopped();
    } catch (...) {
        // Restored before the clean-up, because a Close while the flag is set counts as a Stop.
        SetInProgress(wasInProgress);
        RunFailureCleanUp([this] { Close(); });
        throw;
    }
}

bool TqmTcpClientTls::ExplicitStartTls() {
    // Complements the test in CreateNetworkStream. With ctAutomatic and a default port of 25, port
    // 25 starts plain and is upgraded here, whereas port 465 already began with TLS and returns
    // false.
    if (FUseTLS != ctExplicit && !(FUseTLS == ctAutomatic && IsExplicitTlsPort(Port())))
        return false;
    StartTls();
    return true;
}

void TqmTcpClientTls::SetUseTLS(TqmClientTlsMode AValue) {
    SetProperty(FUseTLS, AValue);
}

void TqmTcpClientTls::SetCertificateFlags(TqmCertificateVerifyFlags AValue) {
    SetProperty(FCertificateFlags, AValue);
}

void TqmTcpClientTls::SetCertChainFlags(TqmCertificateChainVerifyFlags AValue) {
    SetProperty(FCertChainFlags, AValue);
}

void TqmTcpClientTls::SetCertChainRetrievalTimeout(int AValue) {
    SetProperty(FCertChainRetrievalTimeout, AValue);
}

void TqmTcpClientTls::SetTLSFlags(TqmTlsFlags AValue) {
    SetProperty(FTLSFlags, AValue);
}

void TqmTcpClientTls::SetUseSystemTLSFlags(bool AValue) {
    SetProperty(FUseSystemTLSFlags, AValue);
}

void TqmTcpClientTls::SetSendRootCertificate(bool AValue) {
    SetProperty(FSendRootCertificate, AValue);
}

void TqmTcpClientTls::SetUseStrongCryptoAlgorithms(bool AValue) {
    SetProperty(FUseStrongCryptoAlgorithms, AValue);
}

void TqmTcpClientTls::SetSecurityLevel(int AValue) {
    SetProperty(FSecurityLevel, AValue);
}

void TqmTcpClientTls::SetSecurityPackage(const std::string& AValue) {
    SetProperty(FSecurityPackage, AValue);
}

void TqmTcpClientTls::SetCAFile(const std::string& AValue) {
    SetProperty(FCAFile, AValue);
}

std::unique_ptr<TqmNetworkStream> TqmTcpClientTls::CreateNetworkStream() {
    if (FUseTLS == ctImplicit || (FUseTLS == ctAutomatic && !IsExplicitTlsPort(Port())))
        return CreateTlsStream();
    return TqmTcpClient::CreateNetworkStream();
}

std::unique_ptr<TqmTlsNetworkStream> TqmTcpClientTls::CreateTlsStream() {
    auto stream = std::make_unique<TqmTlsNetworkStream>();
    // Settings are handed over once; nothing here forwards a later change to a stream already
    // created.
    stream->SetCertificateFlags(FCertificateFlags);
    stream->SetCertChainFlags(FCertChainFlags);
    stream->SetCertChainRetrievalTimeout(FCertChainRetrievalTimeout);
    stream->SetTLSFlags(FTLSFlags);
    stream->SetUseSystemTLSFlags(FUseSystemTLSFlags);
    stream->SetSendRootCertificate(FSendRootCertificate);
    stream->SetUseStrongCryptoAlgorithms(FUseStrongCryptoAlgorithms);
    stream->SetSecurityLevel(FSecurityLevel);
    stream->SetTargetName(Server());
    stream->SetSecurityPackage(FSecurityPackage);
    stream->SetCAFile(FCAFile);
    // The lambdas capture this, so the client must outlive any call the stream makes to them.
    stream->GetCertificateCallback = [this](TqmTlsNetworkStream*, TqmCertificate*& ACertificate,
                                            bool& AHandled, TqmCertificateList& AExtraCerts) {
        DoGetCertificate(ACertificate, AExtraCerts, AHandled);
    };
    stream->VerifyPeerCallback = [this](TqmTlsNetworkStream*, TqmCertificate* ACertificate,
                                        bool& AVerified, int AStatusCode,
                                        const std::string& AStatusText) {
        // Text and code swap places between the stream's callback and the event.
        DoVerifyServer(ACertificate, AStatusText, AStatusCode, AVerified);
    };
    return stream;
}

bool TqmTcpClientTls::IsExplicitTlsPort(int APort) const {
    return APort == GetDefaultPort();
}

void TqmTcpClientTls::DoGetCertificate(TqmCertificate*& ACertificate,
                                       TqmCertificateList& AExtraCerts, bool& AHandled) {
    if (OnGetCertificate)
        OnGetCertificate(this, ACertificate, AExtraCerts, AHandled);
}

void TqmTcpClientTls::DoVerifyServer(TqmCertificate* ACertificate, const std::string& AStatusText,
                                     int AStatusCode, bool& AVerified) {
    // Without a handler AVerified keeps the value the stream passed in.
    if (OnVerifyServer)
        OnVerifyServer(this, ACertificate, AStatusText, AStatusCode, AVerified);
}

} // namespace qm
