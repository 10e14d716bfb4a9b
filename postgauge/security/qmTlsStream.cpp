/*
 * Runs a TLS session on top of the plain network stream, whose base methods still do the socket
 * work. Bytes from the socket collect in FRawData, and FState decides whether the engine takes
 * them as handshake messages or as records; plaintext goes to the caller, or to FDecryptedData
 * when there is no destination. Handshake tokens and encrypted chunks leave through FOutgoingData,
 * which is kept until the socket has taken all of it. ReadData and WriteData don't wait for a
 * handshake to finish: they set a pending action that names the direction to go next.
 * InitClientSession or InitServerSession must come first, as they create the engine.
 */
#include "postgauge/security/qmTlsStream.h"

#include <algorithm>

#include "postgauge/net/qmConnection.h"
#include "postgauge/net/qmSocket.h"

namespace qm {

TqmTlsNetworkStream::TqmTlsNetworkStream() : FTargetName(DefaultTargetName()) {}

TqmTlsNetworkStream::~TqmTlsNetworkStream() {
    FreeEngine();
}

// The lock covers only the fetching of the pointer. FEngine keeps ownership, so the result is
// valid until FreeEngine or the start of another session.
TqmTlsSspi* TqmTlsNetworkStream::GetEngine() {
    std::lock_guard<std::mutex> guard(FLock);
    return FEngine.get();
}

void TqmTlsNetworkStream::FreeEngine() {
    std::lock_guard<std::mutex> guard(FLock);
    FEngine.reset();
    FVerified = false;
}

// --- settings: stored, and copied to a running engine at once --------------

template <class T>
void TqmTlsNetworkStream::Apply(T& AField, const T& AValue, void (TqmTlsSspi::*ASetter)(T)) {
    // The field is the lasting copy: a value set while there is no engine reaches the next one
    // through ApplySettings.
    AField = AValue;
    if (TqmTlsSspi* engine = GetEngine())
        (engine->*ASetter)(AValue);
}

void TqmTlsNetworkStream::SetCertificateFlags(TqmCertificateVerifyFlags AValue) {
    Apply(FCertificateFlags, AValue, &TqmTlsSspi::SetCertificateFlags);
}
void TqmTlsNetworkStream::SetTLSFlags(TqmTlsFlags AValue) {
    Apply(FTLSFlags, AValue, &TqmTlsSspi::SetTLSFlags);
}
void TqmTlsNetworkStream::SetUseStrongCryptoAlgorithms(bool AValue) {
    Apply(FUseStrongCryptoAlgorithms, AValue, &TqmTlsSspi::SetUseStrongCryptoAlgorithms);
}
void TqmTlsNetworkStream::SetSecurityLevel(int AValue) {
    Apply(FSecurityLevel, AValue, &TqmTlsSspi::SetSecurityLevel);
}
void TqmTlsNetworkStream::SetSendRootCertificate(bool AValue) {
    Apply(FSendRootCertificate, AValue, &TqmTlsSspi::SetSendRootCertificate);
}
void TqmTlsNetworkStream::SetCertChainFlags(TqmCertificateChainVerifyFlags AValue) {
    Apply(FCertChainFlags, AValue, &TqmTlsSspi::SetCertChainFlags);
}
void TqmTlsNetworkStream::SetCertChainRetrievalTimeout(int AValue) {
    Apply(FCertChainRetrievalTimeout, AValue, &TqmTlsSspi::SetCertChainRetrievalTimeout);
}
void TqmTlsNetworkStream::SetUseSystemTLSFlags(bool AValue) {
    Apply(FUseSystemTLSFlags, AValue, &TqmTlsSspi::SetUseSystemTLSFlags);
}

void TqmTlsNetworkStream::SetSecurityPackage(const std::string& AValue) {
    FSecurityPackage = AValue;
    if (TqmTlsSspi* engine = GetEngine())
        engine->SetSecurityPackage(AValue);
}

void TqmTlsNetworkStream::SetCAFile(const std::string& AValue) {
    FCAFile = AValue;
    if (TqmTlsSspi* engine = GetEngine())
        engine->SetCAFile(AValue);
}

void TqmTlsNetworkStream::SetTargetName(const std::string& AValue) {
    FTargetName = AValue;
    // The cast gives null for a null pointer as well as for a server engine, so one test covers
    // both cases.
    if (auto* client = dynamic_cast<TqmTlsClientSspi*>(GetEngine()))
        client->SetTargetName(AValue);
}

void TqmTlsNetworkStream::SetRequestClientCertificate(bool AValue) {
    FRequestClientCertificate = AValue;
    if (auto* server = dynamic_cast<TqmTlsServerSspi*>(GetEngine()))
        server->SetRequestClientCertificate(AValue);
}

// Brings a new engine up to the stored settings. A setting added to this class needs a line here
// and in Assign, or later sessions would run without it.
void TqmTlsNetworkStream::ApplySettings(TqmTlsSspi& AEngine) const {
    AEngine.SetCertificateFlags(FCertificateFlags);
    AEngine.SetCertChainFlags(FCertChainFlags);
    AEngine.SetCertChainRetrievalTimeout(FCertChainRetrievalTimeout);
    AEngine.SetTLSFlags(FTLSFlags);
    AEngine.SetUseSystemTLSFlags(FUseSystemTLSFlags);
    AEngine.SetSendRootCertificate(FSendRootCertificate);
    AEngine.SetUseStrongCryptoAlgorithms(FUseStrongCryptoAlgorithms);
    AEngine.SetSecurityLevel(FSecurityLevel);
    AEngine.SetSecurityPackage(FSecurityPackage);
    AEngine.SetCAFile(FCAFile);
    if (auto* client = dynamic_cast<TqmTlsClientSspi*>(&AEngine))
        client->SetTargetName(FTargetName);
    if (auto* server = dynamic_cast<TqmTlsServerSspi*>(&AEngine))
        server->SetRequestClientCertificate(FRequestClientCertificate);
}

// Copies settings only: the engine, the buffers, the handshake state and the two callbacks stay as
// they are. The fields are written directly, so an engine already running here keeps its old
// values until the next session.
void TqmTlsNetworkStream::Assign(const TqmNetworkStream& ASource) {
    TqmNetworkStream::Assign(ASource);
    const auto* source = dynamic_cast<const TqmTlsNetworkStream*>(&ASource);
    if (source == nullptr)
        return;
    FTargetName = source->FTargetName;
    FCertificateFlags = source->FCertificateFlags;
    FCertChainFlags = source->FCertChainFlags;
    FCertChainRetrievalTimeout = source->FCertChainRetrievalTimeout;
    FTLSFlags = source->FTLSFlags;
    FUseSystemTLSFlags = source->FUseSystemTLSFlags;
    FSendRootCertificate = source->FSendRootCertificate;
    FUseStrongCryptoAlgorithms = source->FUseStrongCryptoAlgorithms;
    FSecurityLevel = source->FSecurityLevel;
    FRequestClientCertificate = source->FRequestClientCertificate;
    FSecurityPackage = source->FSecurityPackage;
    FCAFile = source->FCAFile;
}

// --- sessions ----------------------------------------------------------------

void TqmTlsNetworkStream::StartSession(std::unique_ptr<TqmTlsSspi> AEngine) {
    // The engine is configured before FEngine holds it, so GetEngine can't hand out one that still
    // lacks its settings.
    ApplySettings(*AEngine);
    {
        std::lock_guard<std::mutex> guard(FLock);
        FEngine = std::move(AEngine);
        FVerified = false;
    }
    // Bytes left from an earlier session would otherwise be taken for the start of this one.
    FRawData.Clear();
    FOutgoingData.Clear();
    FDecryptedData.Clear();
    FChunkQueued = false;
    FSessionReady = false;
    FOverhead = 0;
}

// The client speaks first: with FHandshakePending set, the next WriteData runs a handshake step on
// the empty FRawData to get the opening token.
void TqmTlsNetworkStream::InitClientSession() {
    FreeEngine();
    StartSession(std::make_unique<TqmTlsClientSspi>());
    FState = TlsOk;
    FHandshakePending = true;
    SetPendingAction(paWrite);
}

// The server waits for the client: TlsWaitReply makes ProcessIncoming pass the first bytes to
// HandshakeStep instead of the decryption.
void TqmTlsNetworkStream::InitServerSession() {
    FreeEngine();
    StartSession(std::make_unique<TqmTlsServerSspi>());
    FState = TlsWaitReply;
    FHandshakePending = false;
    SetPendingAction(paRead);
}

void TqmTlsNetworkStream::Opened() {
    // The session is reported ready by the handshake instead.
}

void TqmTlsNetworkStream::Close(bool ANotifyPeer) {
    ClearPendingAction();
    FState = TlsOk;
    FRawData.Clear();
    // When the peer is to be notified, unsent bytes stay, because the closing token is queued
    // behind them and records must arrive in order.
    if (!ANotifyPeer) {
        FOutgoingData.Clear();
        FChunkQueued = false;
    }
    if (TqmTlsSspi* engine = GetEngine()) {
        // A failing engine must not stop the close. FState is still TlsOk then, so the sending
        // below is skipped.
        try {
            FState = engine->Shutdown(FRawData);
        } catch (const EqmSSPIError&) {
        }
    }
    if (ANotifyPeer && FState == TlsSendClose) {
        try {
            QueueToken();
            if (!SendOutgoing(nullptr, 0))
                SetPendingAction(paWrite);
        } catch (const EqmSocketError&) {
        }
    }
    // QueueToken has already moved the closing token to FOutgoingData, so this doesn't drop it.
    FRawData.Clear();
    FHandshakePending = false;
    FState = TlsOk;
}

// --- writing -------------------------------------------------------------------

bool TqmTlsNetworkStream::HandshakeRunning() {
    TqmTlsSspi* engine = GetEngine();
    return FState == TlsWaitReply || FState == TlsNeedData || FState == TlsSendToken ||
           (engine != nullptr && engine->InHandshake());
}

// Runs only after a chunk's records have gone out in full. Plain bytes are reported to the base
// method directly, because this class's own UpdateProgress adds to FTlsBytes instead.
void TqmTlsNetworkStream::AdvanceSource(TStream& ASource) {
    FChunkQueued = false;
    TqmNetworkStream::UpdateProgress(FChunkSize);
    ASource.Seek(FChunkSize, soCurrent);
}

// Runs a handshake step that was waiting for the write side, then sends what is left in
// FOutgoingData, then encrypts the source chunk by chunk. After false the caller must come back
// with the same source at the same position, since FChunkQueued and FChunkSize describe a chunk of
// it that is still in flight.
bool TqmTlsNetworkStream::WriteData(TStream* ASource) {
    ClearPendingAction();
    if (FHandshakePending) {
        FHandshakePending = false;
        // A write has no destination for plaintext, so whatever comes along with the handshake is
        // kept for the next ReadData.
        HandshakeStep(FDecryptedData);
        if (FState != TlsOk)
            SetPendingAction(paRead);
        if (ASource == nullptr)
            return true;
    }
    bool hasData = ASource != nullptr && ASource->Position() < ASource->Size();
    if (!hasData) {
        bool sent = SendOutgoing(nullptr, 0);
        if (!sent)
            SetPendingAction(paWrite);
        else if (FState == TlsWaitReply || FState == TlsNeedData)
            SetPendingAction(paRead);
        return sent;
    }
    // Application data waits while a (re)negotiation runs; what arrives meanwhile
    // is taken here, so the write loop's next turn can go on.
    if (FOutgoingData.Size() == 0 && HandshakeRunning()) {
        TqmNetworkStream::ReadData(&FIncoming);
        if (FIncoming.Size() > 0) {
            FIncoming.SetPosition(0);
            ProcessIncoming(FIncoming, FDecryptedData);
            FIncoming.Clear();
        }
        SetReadPending(FDecryptedData.Size() > 0);
        // The write can go on only once the peer has answered the handshake.
        if (HandshakeRunning()) {
            SetPendingAction(paRead);
            return false;
        }
    }
    bool sent = true;
    while (sent && ASource->Position() < ASource->Size()) {
        // Records left from an earlier call are sent as they are; encrypting the chunk again would
        // corrupt the record sequence once part of it is out. FChunkQueued tells a source chunk
        // from a mere token, and only a chunk moves the source on.
        if (FOutgoingData.Size() > 0) {
            sent = SendOutgoing(nullptr, 0);
            if (sent && FChunkQueued)
                AdvanceSource(*ASource);
            continue;
        }
        // With a batch size of 8192, a source of 20000 bytes goes out as chunks of 8192, 8192 and
        // 3616. The lower bound of 1 keeps the loop moving when the batch size is zero or
        // negative.
        FChunkSize = std::min<int64_t>(ASource->Size() - ASource->Position(),
                                       std::max(Connection()->BatchSize(), 1));
        FChunkQueued = true;
        sent = SendOutgoing(ASource, FChunkSize);
        if (sent)
            AdvanceSource(*ASource);
    }
    return sent;
}

// Encrypts only when nothing is queued; otherwise ASource is ignored and the old bytes continue
// from the buffer's position. False means that some of them are still unsent.
bool TqmTlsNetworkStream::SendOutgoing(TStream* ASource, int64_t ACount) {
    if (FOutgoingData.Size() == 0 && ASource != nullptr) {
        TqmTlsSspi* engine = GetEngine();
        if (engine == nullptr)
            RaiseSspiError(SEC_E_INVALID_HANDLE);
        engine->Encrypt(*ASource, FOutgoingData, ACount);
        FOutgoingData.SetPosition(0);
    }
    bool sent = TqmNetworkStream::WriteData(&FOutgoingData);
    if (sent)
        FOutgoingData.Clear();
    return sent;
}

// Expects FRawData to hold a token up to its position and unused input after it. At position 120
// of 150 bytes, the first 120 are appended to FOutgoingData and the other 30 move to the front of
// FRawData.
void TqmTlsNetworkStream::QueueToken() {
    int64_t tokenSize = FRawData.Position();
    if (tokenSize > 0) {
        int64_t at = FOutgoingData.Position();
        FOutgoingData.Seek(0, soEnd);
        FOutgoingData.WriteBuffer(FRawData.Memory(), tokenSize);
        // The position marks how much has already been sent, so it must survive the append.
        FOutgoingData.SetPosition(at);
        std::string rest(FRawData.View().substr(size_t(tokenSize)));
        FRawData.Clear();
        FRawData.WriteString(rest);
    }
    FRawData.SetPosition(0);
}

// An alert the engine left after a failure goes out if the socket takes it now.
void TqmTlsNetworkStream::SendAlert() {
    // Errors are swallowed here so that the caller sees the handshake failure that led to the
    // alert, not a later socket error.
    try {
        QueueToken();
        if (FOutgoingData.Size() > 0)
            SendOutgoing(nullptr, 0);
    } catch (const EqmError&) {
    }
    FOutgoingData.Clear();
    FRawData.Clear();
}

// --- reading -------------------------------------------------------------------

bool TqmTlsNetworkStream::ReadData(TStream* ADest) {
    ClearPendingAction();
    const int64_t start = ADest ? ADest->Position() : 0;
    // Counts the plaintext given to the caller, on success and on failure alike.
    auto reportPlain = [&] {
        if (ADest)
            TqmNetworkStream::UpdateProgress(ADest->Position() - start);
    };
    try {
        // Plaintext held from earlier goes out before the socket is read again, which keeps the
        // data in order.
        if (ADest != nullptr && FDecryptedData.Size() > 0) {
            ADest->WriteBuffer(FDecryptedData.Memory(), FDecryptedData.Size());
            FDecryptedData.Clear();
        } else {
            FIncoming.Clear();
            TqmNetworkStream::ReadData(&FIncoming);
            if (FIncoming.Size() > 0) {
                FIncoming.SetPosition(0);
                ProcessIncoming(FIncoming, ADest ? *ADest : FDecryptedData);
            }
            FIncoming.Clear();
        }
        SetReadPending(FDecryptedData.Size() > 0);
        // Once data went to the caller, the rest of an incomplete record can
        // wait for the next read: a peer that never stops sending would keep
        // one read, and the caller's memory, growing.
        const bool delivered = ADest != nullptr && ADest->Position() > start;
        // DecryptRaw has set FHandshakePending by now, and the handshake step itself runs in
        // WriteData. The comparison below depends on the numeric order of the state constants.
        if (FState == TlsRenegotiate)
            SetPendingAction(paWrite);
        else if (FState >= TlsSendToken && FState != TlsClosed &&
                 !(FState == TlsIncomplete && delivered))
            SetPendingAction(paRead);
    } catch (...) {
        reportPlain();
        throw;
    }
    reportPlain();
    return true;
}

// Appends the new bytes to what is left over, so a record split between socket reads becomes
// whole: 300 bytes of a 500-byte record wait here until the other 200 arrive.
void TqmTlsNetworkStream::ProcessIncoming(TMemoryStream& AData, TStream& ADest) {
    FRawData.Seek(0, soEnd);
    FRawData.WriteBuffer(AData.Memory() + AData.Position(), AData.Size() - AData.Position());
    FRawData.SetPosition(0);
    if (FState == TlsWaitReply || FState == TlsNeedData) {
        HandshakeStep(ADest);
        return;
    }
    DecryptRaw(ADest);
}

void TqmTlsNetworkStream::DecryptRaw(TStream& ADest) {
    TqmTlsSspi* engine = GetEngine();
    if (engine == nullptr)
        RaiseSspiError(SEC_E_INVALID_HANDLE);
    // FRawData is both the input and the place for the rest, so bytes the engine can't use yet
    // stay for the next read.
    FState = engine->Decrypt(FRawData, ADest, FRawData);
    if (engine->TakePeerChanged()) {
        // A renegotiation brought another certificate: it passes the same
        // check (and handler) as the first one before anything goes on.
        FVerified = false;
        VerifyPeer();
    }
    switch (FState) {
    case TlsOk:
        FRawData.Clear();
        break;
    case TlsRenegotiate:
        FHandshakePending = true;
        break;
    case TlsPartial:
        // Both states mean that more bytes are needed; ReadData then has to test for only one.
        FState = TlsIncomplete;
        break;
    case TlsClosed:
        SetPeerGone(true);
        break;
    default:
        break;
    }
}

// Feeds FRawData to the engine, supplies a certificate on request, checks the peer, queues the
// answer and sets the next state. Plaintext that follows the final handshake message goes to
// ADest.
void TqmTlsNetworkStream::HandshakeStep(TStream& ADest) {
    TqmTlsSspi* engine = GetEngine();
    if (engine == nullptr)
        RaiseSspiError(SEC_E_INVALID_HANDLE);
    TqmCertificateList certificates(false);
    // A new handshake may settle on other record sizes, so GetOverhead has to ask again.
    FOverhead = 0;
    try {
        FState = engine->HandshakeStep(FRawData, certificates, false);
        if (FState == TlsNeedCertificate) {
            TqmCertificate* certificate = nullptr;
            bool handled = false;
            if (GetCertificateCallback)
                GetCertificateCallback(this, certificate, handled, certificates);
            if (certificate != nullptr)
                certificates.Add(certificate);
            // The second run happens even when no certificate was supplied; if the engine still
            // asks for one, the error below ends the handshake.
            FState = engine->HandshakeStep(FRawData, certificates, true);
        }
    } catch (const EqmSSPIError&) {
        SendAlert();
        throw;
    }
    if (FState == TlsNeedCertificate)
        RaiseSocketError(GetSspiErrorMessage(SSPI_ERR_LOCAL_CERTIFICATE),
                         SSPI_ERR_LOCAL_CERTIFICATE);
    const bool finished = FState == TlsOk || FState == TlsOkExtra;
    // The check comes before QueueToken: when it throws, the last token is not sent and the
    // session is not reported as opened.
    if (finished)
        VerifyPeer();
    QueueToken();
    if (FOutgoingData.Size() > 0 && !SendOutgoing(nullptr, 0))
        SetPendingAction(paWrite);
    // The answer is awaited even if part of the token is still queued; the pending write set above
    // takes care of the remainder.
    if (FState == TlsSendToken)
        FState = TlsWaitReply;
    if (finished) {
        // Extra bytes behind the handshake are already records. They are decrypted now, as the
        // socket may not signal again for data that has been read.
        bool extra = FState == TlsOkExtra;
        FState = TlsOk;
        if (extra)
            DecryptRaw(ADest);
        // A renegotiation ends here as well, but the session is opened only once.
        if (!FSessionReady) {
            FSessionReady = true;
            TqmNetworkStream::Opened();
        }
    }
}

// Does nothing once the peer has passed, until FVerified is reset. The callback gets FVerified by
// reference, so its decision replaces the engine's in either direction before the result is
// tested.
void TqmTlsNetworkStream::VerifyPeer() {
    if (FVerified)
        return;
    TqmTlsSspi* engine = GetEngine();
    FVerified = engine->Verified();
    const int status = engine->Status();
    const std::string text = engine->StatusText();
    if (VerifyPeerCallback)
        VerifyPeerCallback(this, engine->PeerCertificate(), FVerified, status, text);
    if (!FVerified)
        RaiseSocketError(text, status);
}

// --- sizes and progress ------------------------------------------------------

int TqmTlsNetworkStream::GetOverhead() {
    // Zero stands for not known yet. The engine is asked only after a handshake, and a failed
    // query leaves zero, so the next call tries again.
    if (FOverhead == 0 && FState == TlsOk) {
        TqmTlsSspi* engine = GetEngine();
        if (engine != nullptr && !engine->ProtocolVersion().empty()) {
            try {
                const TqmStreamSizes& sizes = engine->GetStreamSizes();
                FOverhead = int(sizes.cbHeader + sizes.cbTrailer);
                // GetWriteBatchSize divides by this value, so it must be at least 1.
                FRecordSize = int(std::max<uint32_t>(sizes.cbMaximumMessage, 1));
            } catch (const EqmSSPIError&) {
                FOverhead = 0;
            }
        }
    }
    return FOverhead;
}

int TqmTlsNetworkStream::GetReadBatchSize() {
    return TqmNetworkStream::GetReadBatchSize() + GetOverhead();
}

// A chunk of BatchSize plain bytes may span several records: room for the
// overhead of each lets one socket call carry the whole chunk.
int TqmTlsNetworkStream::GetWriteBatchSize() {
    const int batch = TqmNetworkStream::GetWriteBatchSize();
    const int overhead = GetOverhead();
    if (overhead == 0)
        return batch;
    // The division rounds up. For a batch of 40000, records of 16384 and an overhead of 29, that
    // makes 3 records and a result of 40087.
    const int64_t records = (batch + FRecordSize - 1) / FRecordSize;
    return int(std::min<int64_t>(batch + records * overhead, INT32_MAX));
}

void TqmTlsNetworkStream::UpdateProgress(int64_t ABytes) {
    FTlsBytes += ABytes;
}

void TqmTlsNetworkStream::ResetProgress() {
    TqmNetworkStream::ResetProgress();
    FTlsBytes = 0;
}

// The limit applies to FTlsBytes as well as to what the base counts, so traffic that yields no
// plaintext can reach it too. A negative limit, or no connection, means no limit here.
bool TqmTlsNetworkStream::IsReadLimitReached() {
    if (TqmNetworkStream::IsReadLimitReached())
        return true;
    const int64_t limit = Connection() ? Connection()->ReadLimit() : -1;
    return limit >= 0 && FTlsBytes >= limit;
}

} // namespace qm
