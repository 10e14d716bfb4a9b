#pragma once
// Network streams that first negotiate a tunnel through a SOCKS 4, 4a or 5
// proxy and then hand every operation to the stream they wrap (plain or TLS).
// The negotiation runs through the connection's own read and write loops,
// driven by the pending action; its bytes are not counted as progress.

#include "postgauge/core/qmStreams.h"
#include "postgauge/net/qmNetworkStream.h"
#include "postgauge/net/qmSocket.h"
#include "postgauge/text/qmTranslator.h"

#include <cstdint>
#include <memory>
#include <string>

namespace qm {

// The code is the status byte the proxy returned (or the address type byte);
// refusals before anything is sent carry the suite's own negative codes.
class EqmSocksFirewallError : public EqmSocketError {
public:
    using EqmSocketError::EqmSocketError;
};

// A user name, password or host name that does not fit a one-byte length.
constexpr int cSocksFieldTooLong = -110;
// A target the request format cannot carry (IPv6 through SOCKS 4 or 4a).
constexpr int cSocksAddressNotSupported = -111;
// A SOCKS 4 user name or host name with a zero byte inside.
constexpr int cSocksZeroByteInField = -112;

enum TqmSocksState : uint8_t {
    ssRequest = 0, // the greeting (SOCKS 5) or the request
    ssAuthentication = 1,
    ssConnectRequest = 2,
    ssReplyAccepted = 3,
    ssTunnelOpen = 4,
};

class TqmSocksNetworkStream : public TqmNetworkStream {
public:
    // Owns ABaseStream.
    explicit TqmSocksNetworkStream(std::unique_ptr<TqmNetworkStream> ABaseStream);
    ~TqmSocksNetworkStream() override;

    void SetConnection(TqmConnection* AConnection) override;
    void Assign(const TqmNetworkStream& ASource) override;
    bool Connect(TqmIPAddress& AAddress, int APort) override;
    void Connected() override;
    void SetBroadcast() override {}
    void Listen() override {}
    void Accept() override {}
    void InitServerSession() override {}
    void Close(bool ANotifyPeer) override;
    void Opened() override;
    bool ReadData(TStream* ADest) override;
    bool WriteData(TStream* ASource) override;
    bool ReadFrom(TStream*, TqmIPAddress&, int&) override { return false; }
    bool WriteTo(TStream*, TqmIPAddress&, int) override { return false; }
    int GetReadBatchSize() override;
    int GetWriteBatchSize() override;
    bool IsReadLimitReached() override;
    void ResetProgress() override;
    void UpdateProgress(int64_t ABytes) override;
    void InitClientSession() override;

    int TargetPort() const { return FTargetPort; }
    void SetTargetPort(int AValue) { FTargetPort = AValue; }
    const std::string& TargetServer() const { return FTargetServer; }
    void SetTargetServer(const std::string& AValue) { FTargetServer = AValue; }
    const std::string& UserName() const { return FUserName; }
    void SetUserName(const std::string& AValue) { FUserName = AValue; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& AValue) { FPassword = AValue; }
    uint8_t State() const { return FState; }
    TqmNetworkStream& BaseStream() { return *FBaseStream; }
    bool TunnelOpen() const { return FState == ssTunnelOpen; }

protected:
    // The message to send in the current state.
    virtual void BuildRequest(TqmByteArray& ABytes) = 0;
    // Checks the reply collected so far; false while it is not complete.
    virtual bool ParseReply(const TqmByteArray& ABytes) = 0;
    virtual int GetReplySize() = 0;

    void SetState(uint8_t AValue) { FState = AValue; }

private:
    bool SendRequest();
    bool ReadReply();
    // Receives up to ACount bytes into FReadBuffer without counting progress.
    bool ReceiveInto(int64_t ACount);
    // The wrapped stream's pending action and pending read become this stream's.
    void TakeOverBaseState();

    int FTargetPort = 0;
    std::string FTargetServer;
    TMemoryStream FReadBuffer;
    TMemoryStream FRequest; // the request while it is being sent
    std::string FUserName;
    std::string FPassword;
    uint8_t FState = ssRequest;
    std::unique_ptr<TqmNetworkStream> FBaseStream;
};

class TqmSocks4NetworkStream : public TqmSocksNetworkStream {
public:
    using TqmSocksNetworkStream::TqmSocksNetworkStream;

protected:
    void BuildRequest(TqmByteArray& ABytes) override;
    bool ParseReply(const TqmByteArray& ABytes) override;
    int GetReplySize() override { return 8; }
    // The four address bytes of the request.
    virtual TqmByteArray TargetAddress();
    // Bytes that follow the user name's terminating 0.
    virtual TqmByteArray TrailingName() { return {}; }
};

// Sends host names for the proxy to resolve: address 0.0.0.1 and the name.
class TqmSocks4aNetworkStream : public TqmSocks4NetworkStream {
public:
    using TqmSocks4NetworkStream::TqmSocks4NetworkStream;

protected:
    TqmByteArray TargetAddress() override;
    TqmByteArray TrailingName() override;
};

class TqmSocks5NetworkStream : public TqmSocksNetworkStream {
public:
    using TqmSocksNetworkStream::TqmSocksNetworkStream;

    bool Connect(TqmIPAddress& AAddress, int APort) override;
    int ReplySize() const { return FReplySize; }

protected:
    void BuildRequest(TqmByteArray& ABytes) override;
    bool ParseReply(const TqmByteArray& ABytes) override;
    int GetReplySize() override { return FReplySize; }

private:
    void ParseGreetingReply(const TqmByteArray& ABytes);
    void ParseAuthenticationReply(const TqmByteArray& ABytes);
    bool ParseConnectReply(const TqmByteArray& ABytes);

    int FReplySize = 0;
};

// The proxy's message for a SOCKS 4 reply code and a SOCKS 5 status byte.
std::string Socks4ReplyText(int ACode);
std::string Socks5StatusText(int AStatus);

} // namespace qm
