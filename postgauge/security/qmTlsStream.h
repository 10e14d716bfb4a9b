#pragma once
// The network stream that carries a connection over TLS: the connection's own
// read and write loops move the records while the stream runs the handshake,
// decrypts, encrypts, asks for certificates and sends the closing alert.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "postgauge/core/qmStreams.h"
#include "postgauge/net/qmNetworkStream.h"
#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmSspiTls.h"

namespace qm {

class TqmTlsNetworkStream;

// Asks for this side's certificate (the application keeps it; it must live until
// the session ends). The handler may add further certificates of its chain.
using TqmTlsGetCertificateCallback =
    std::function<void(TqmTlsNetworkStream* ASender, TqmCertificate*& ACertificate, bool& AHandled,
                       TqmCertificateList& AExtraCerts)>;
// Reports the check of the peer's certificate; AVerified may be changed.
using TqmTlsVerifyPeerCallback =
    std::function<void(TqmTlsNetworkStream* ASender, TqmCertificate* ACertificate, bool& AVerified,
                       int AStatusCode, const std::string& AStatusText)>;

class TqmTlsNetworkStream : public TqmNetworkStream {
public:
    TqmTlsNetworkStream();
    ~TqmTlsNetworkStream() override;

    void Assign(const TqmNetworkStream& ASource) override;
    // Sends the closing alert when ANotifyPeer is set; a pending write is left
    // when it cannot go out at once.
    void Close(bool ANotifyPeer) override;
    void Opened() override;
    bool ReadData(TStream* ADest) override;
    bool WriteData(TStream* ASource) override;
    int GetReadBatchSize() override;
    int GetWriteBatchSize() override;
    bool IsReadLimitReached() override;
    void ResetProgress() override;
    void UpdateProgress(int64_t ABytes) override;
    void InitClientSession() override;
    void InitServerSession() override;

    // The engine of the current session (nullptr before one starts).
    TqmTlsSspi* GetEngine();
    void FreeEngine();

    TqmTlsGetCertificateCallback GetCertificateCallback;
    TqmTlsVerifyPeerCallback VerifyPeerCallback;

    uint8_t State() const { return FState; }
    bool Verified() const { return FVerified; }
    int64_t TlsBytes() const { return FTlsBytes; }

    TqmCertificateVerifyFlags CertificateFlags() const { return FCertificateFlags; }
    void SetCertificateFlags(TqmCertificateVerifyFlags AValue);
    const std::string& TargetName() const { return FTargetName; }
    void SetTargetName(const std::string& AValue);
    TqmTlsFlags TLSFlags() const { return FTLSFlags; }
    void SetTLSFlags(TqmTlsFlags AValue);
    bool RequestClientCertificate() const { return FRequestClientCertificate; }
    void SetRequestClientCertificate(bool AValue);
    const std::string& SecurityPackage() const { return FSecurityPackage; }
    void SetSecurityPackage(const std::string& AValue);
    bool UseStrongCryptoAlgorithms() const { return FUseStrongCryptoAlgorithms; }
    void SetUseStrongCryptoAlgorithms(bool AValue);
    // See TqmTlsSspi::SecurityLevel.
    int SecurityLevel() const { return FSecurityLevel; }
    void SetSecurityLevel(int AValue);
    bool SendRootCertificate() const { return FSendRootCertificate; }
    void SetSendRootCertificate(bool AValue);
    TqmCertificateChainVerifyFlags CertChainFlags() const { return FCertChainFlags; }
    void SetCertChainFlags(TqmCertificateChainVerifyFlags AValue);
    int CertChainRetrievalTimeout() const { return FCertChainRetrievalTimeout; }
    void SetCertChainRetrievalTimeout(int AValue);
    bool UseSystemTLSFlags() const { return FUseSystemTLSFlags; }
    void SetUseSystemTLSFlags(bool AValue);
    // A PEM file of certificates trusted beside the system's store.
    const std::string& CAFile() const { return FCAFile; }
    void SetCAFile(const std::string& AValue);

private:
    void StartSession(std::unique_ptr<TqmTlsSspi> AEngine);
    void ApplySettings(TqmTlsSspi& AEngine) const;
    void HandshakeStep(TStream& ADest);
    void ProcessIncoming(TMemoryStream& AData, TStream& ADest);
    void DecryptRaw(TStream& ADest);
    bool SendOutgoing(TStream* ASource, int64_t ACount);
    // Moves the token before RawData's position to the bytes to send.
    void QueueToken();
    void SendAlert();
    void VerifyPeer();
    int GetOverhead();
    bool HandshakeRunning();
    void AdvanceSource(TStream& ASource);
    template <class T> void Apply(T& AField, const T& AValue, void (TqmTlsSspi::*ASetter)(T));

    TMemoryStream FDecryptedData;
    TMemoryStream FOutgoingData;
    TMemoryStream FRawData;
    TMemoryStream FIncoming;
    std::unique_ptr<TqmTlsSspi> FEngine;
    uint8_t FState = TlsOk;
    int FOverhead = 0;
    int FRecordSize = 1; // plain bytes in a full record, known with FOverhead
    bool FHandshakePending = false;
    int64_t FChunkSize = 0;
    bool FChunkQueued = false; // OutgoingData holds the records of a source chunk
    bool FSessionReady = false;
    TqmCertificateVerifyFlags FCertificateFlags;
    std::string FTargetName;
    TqmTlsFlags FTLSFlags = DefaultTlsFlags;
    bool FVerified = false;
    bool FRequestClientCertificate = false;
    std::mutex FLock;
    int64_t FTlsBytes = 0;
    std::string FSecurityPackage;
    bool FUseStrongCryptoAlgorithms = false;
    int FSecurityLevel = DefaultSecurityLevel;
    bool FSendRootCertificate = false;
    TqmCertificateChainVerifyFlags FCertChainFlags;
    int FCertChainRetrievalTimeout = 0;
    bool FUseSystemTLSFlags = true;
    std::string FCAFile;
};

} // namespace qm
