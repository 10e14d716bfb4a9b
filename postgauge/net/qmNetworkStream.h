#pragma once
// The replaceable byte-moving layer under every connection. A TLS or SOCKS
// stream derives from TqmNetworkStream and overrides its operations; it never
// waits itself: when it needs the socket it sets the pending action and
// returns, and the connection carries the read or write out with its own
// loops.

#include "postgauge/core/qmStreams.h"
#include "postgauge/net/qmIPAddress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

class TqmConnection;

enum TqmPendingAction : uint8_t { paNone = 0, paRead = 1, paWrite = 2 };

class TqmNetworkStream {
public:
    TqmNetworkStream() = default;
    virtual ~TqmNetworkStream() = default;
    TqmNetworkStream(const TqmNetworkStream&) = delete;
    TqmNetworkStream& operator=(const TqmNetworkStream&) = delete;

    // The connection's BatchSize, cut to what ReadLimit leaves; raises
    // "Invalid Batch Size" (-4) when BatchSize is below 1.
    virtual int GetBatchSize();
    virtual void SetConnection(TqmConnection* AConnection);
    // Takes the addresses and ReadPending of the stream it replaces.
    virtual void Assign(const TqmNetworkStream& ASource);
    // True when connected at once, false while the connect is in progress.
    virtual bool Connect(TqmIPAddress& AAddress, int APort);
    virtual void Connected();
    virtual bool Bind(TqmIPAddress& AAddress, int APort);
    virtual void BindRange(TqmIPAddress& AAddress, int AMinPort, int AMaxPort);
    virtual void SetBroadcast();
    virtual void Listen();
    // The accepted socket takes the place of the listening one.
    virtual void Accept();
    virtual void UpdateLocalAddress();
    virtual void Close(bool ANotifyPeer);
    virtual void Disconnected();
    virtual void Opened();
    // Takes what the socket has into ADest (nullptr: nothing is read). False
    // when the socket would block, true when the peer closed or the stream
    // stopped (aborted, read limit reached).
    virtual bool ReadData(TStream* ADest);
    // Writes ASource from its position to its end.
    virtual bool WriteData(TStream* ASource);
    // Writes ACount bytes (negative: all that remains) of ASource from its
    // position. False when the socket would block; the source then stands at
    // the first unsent byte.
    virtual bool WriteCount(TStream* ASource, int64_t ACount);
    // One datagram each.
    virtual bool ReadFrom(TStream* ADest, TqmIPAddress& AAddress, int& APort);
    virtual bool WriteTo(TStream* ASource, TqmIPAddress& AAddress, int APort);
    // One socket call each, with the rate limit applied; the socket's result.
    virtual int Receive(void* ABuffer, int ASize);
    virtual int Send(const void* ABuffer, int ASize);
    virtual int GetReadBatchSize();
    virtual int GetWriteBatchSize();
    virtual bool IsReadLimitReached();
    virtual void ResetProgress();
    virtual void UpdateProgress(int64_t ABytes);
    virtual void InitClientSession();
    virtual void InitServerSession();

    void ClearPendingAction() { FPendingAction = paNone; }
    // The first request wins.
    void SetPendingAction(TqmPendingAction AValue);
    TqmPendingAction PendingAction() const { return FPendingAction; }
    // Aborted, or the read limit reached.
    bool IsStopped();
    // Pauses after a socket call that moved ABytes as BitsPerSec asks,
    // dispatching queued messages meanwhile; a Stop among them ends the pause.
    void Throttle(int ABytes);
    void GetLocalAddress();
    void SetPeer(const std::string& AIP, int APort);
    void SetPeerAddress(const TqmIPAddress& AAddress);

    TqmConnection* Connection() const { return FConnection; }
    const std::string& LocalIP() const { return FLocalIP; }
    int LocalPort() const { return FLocalPort; }
    const std::string& RemoteIP() const { return FRemoteIP; }
    int RemotePort() const { return FRemotePort; }
    bool ReadPending() const { return FReadPending; }
    void SetReadPending(bool AValue) { FReadPending = AValue; }
    int64_t BytesDone() const { return FBytesDone; }
    bool PeerGone() const { return FPeerGone; }
    void SetPeerGone(bool AValue) { FPeerGone = AValue; }

protected:
    // The connection's socket handle (INVALID_SOCKET without a connection).
    int SocketHandle() const;
    void SetLocal(const std::string& AIP, int APort);

private:
    // Up to ASize bytes of ASource from its position, which moves past them.
    const char* NextBytes(TStream& ASource, int ASize);
    // The reused transfer buffer, at least ASize bytes.
    char* Buffer(int ASize);

    TqmConnection* FConnection = nullptr;
    TqmPendingAction FPendingAction = paNone;
    std::string FLocalIP;
    int FLocalPort = 0;
    std::string FRemoteIP;
    int FRemotePort = 0;
    bool FReadPending = false;
    int64_t FBytesDone = 0;
    bool FPeerGone = false;
    std::vector<char> FBuffer;
    // When the bytes paced so far have had their time (steady clock, us).
    int64_t FPaceDue = 0;
};

} // namespace qm
