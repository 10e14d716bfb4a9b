/*
 * Negotiates a proxy tunnel as a small state machine, then passes reads and writes to the wrapped
 * stream. WriteData sends what BuildRequest makes for the current state and asks for a read;
 * ReadData collects the reply, and ParseReply either asks for more bytes, moves to the next state
 * and asks for a write, or accepts the tunnel. Acceptance runs through Opened, which starts the
 * wrapped stream's client session. SOCKS 4 needs one round, SOCKS 5 two or three. The connection
 * sees only the outer stream, so the wrapped stream's pending action and flags are moved outwards
 * after each delegated step.
 */
#include "postgauge/net/qmSocks.h"

#include "postgauge/net/qmConnection.h"
#include "postgauge/net/qmHostResolver.h"
#include "postgauge/net/qmIPAddress.h"

#include <arpa/inet.h>
#include <cstring>

namespace qm {

namespace {

constexpr uint8_t cSocks4Version = 4;
constexpr uint8_t cSocks5Version = 5;
constexpr uint8_t cCommandConnect = 1;
constexpr uint8_t cSocks4Granted = 90;
constexpr uint8_t cMethodNone = 0;
constexpr uint8_t cMethodUserPassword = 2;
constexpr uint8_t cAuthVersion = 1;
constexpr uint8_t cAddressIPv4 = 1;
constexpr uint8_t cAddressDomain = 3;
constexpr uint8_t cAddressIPv6 = 4;
constexpr int cSocks5ReplyIPv4 = 10;
constexpr int cSocks5ReplyIPv6 = 22;
// A connect reply up to the first byte of its bound address, which for a
// name is its length: no byte behind a short reply is taken.
constexpr int cSocks5ReplyHead = 5;
constexpr size_t cMaxFieldLength = 255;

constexpr const char* SNoAcceptableMethods = "SOCKS error: No acceptable authentication methods";
constexpr const char* SAuthenticationFailed = "SOCKS error: authentication failed";
constexpr const char* SAddressTypeNotSupported = "SOCKS error: Address type not supported";
constexpr const char* SUnknownSocksError = "Unknown SOCKS error occured";

[[noreturn]] void RaiseSocksError(const std::string& AMessage, int ACode) {
    throw EqmSocksFirewallError(AMessage, ACode);
}

// The length travels in one byte: 256 would be sent as 0 and the proxy would take the text for the
// fields that follow.
void CheckFieldLength(const std::string& AValue, const char* AWhat) {
    if (AValue.size() > cMaxFieldLength)
        RaiseSocksError(std::string("SOCKS error: ") + AWhat + " is longer than 255 bytes",
                        cSocksFieldTooLong);
}

// SOCKS 4 fields end at a zero byte; one inside would end them early and let
// the rest be read as another field.
void CheckNoZeroByte(const std::string& AValue, const char* AWhat) {
    if (AValue.find('\0') != std::string::npos)
        RaiseSocksError(std::string("SOCKS error: ") + AWhat + " contains a zero byte",
                        cSocksZeroByteInField);
}

void Append(TqmByteArray& ABytes, const std::string& AText) {
    ABytes.insert(ABytes.end(), AText.begin(), AText.end());
}

// High byte first, as the protocol wants: 5432 is 0x1538 and goes out as 21, 56.
void AppendPort(TqmByteArray& ABytes, int APort) {
    ABytes.push_back(uint8_t((APort >> 8) & 0xFF));
    ABytes.push_back(uint8_t(APort & 0xFF));
}

// The address bytes of an IP address text, in network order (4 or 16 of them).
TqmByteArray AddressBytes(const std::string& AIP) {
    const auto address = TqmIPAddress::CreateIpAddress(AIP);
    const sockaddr* record = address->Address();
    if (address->Family() == AF_INET6) {
        const auto& bytes = reinterpret_cast<const sockaddr_in6*>(record)->sin6_addr;
        return TqmByteArray(bytes.s6_addr, bytes.s6_addr + 16);
    }
    const auto* bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(record)->sin_addr);
    return TqmByteArray(bytes, bytes + 4);
}

// The byte count tells the family, so a 16-byte IPv6 address is refused here, before a request is
// built from it.
TqmByteArray IPv4Bytes(const std::string& AIP) {
    TqmByteArray bytes = AddressBytes(AIP);
    if (bytes.size() != 4)
        RaiseSocksError("SOCKS error: SOCKS 4 cannot carry the IPv6 address " + AIP,
                        cSocksAddressNotSupported);
    return bytes;
}

} // namespace

std::string Socks4ReplyText(int ACode) {
    switch (ACode) {
    case 90:
        return "Request granted";
    case 91:
        return "SOCKS error: request rejected or failed";
    case 92:
        return "SOCKS error: request rejected becasue SOCKS server cannot connect to identd on "
               "the client";
    case 93:
        return "SOCKS error: request rejected because the client program and identd report "
               "different user-ids";
    default:
        return SUnknownSocksError;
    }
}

// The status byte is the index, so the order of the texts matters. Statuses 0 to 8 have a text; 9
// and above fall through to the unknown error.
std::string Socks5StatusText(int AStatus) {
    static const char* const texts[] = {
        "Succeeded",
        "General SOCKS server failure",
        "SOCKS error: connection not allowed by ruleset",
        "SOCKS error: Network unreachable",
        "SOCKS error: Host unreachable",
        "SOCKS error: Connection refused",
        "SOCKS error: TTL expired",
        "SOCKS error: Command not supported",
        SAddressTypeNotSupported,
    };
    if (AStatus >= 0 && AStatus < int(std::size(texts)))
        return texts[AStatus];
    return SUnknownSocksError;
}

// TqmSocksNetworkStream --------------------------------------------------------

TqmSocksNetworkStream::TqmSocksNetworkStream(std::unique_ptr<TqmNetworkStream> ABaseStream)
    : FBaseStream(std::move(ABaseStream)) {
    // The other methods use FBaseStream without testing it, so a null stream must be refused here.
    if (!FBaseStream)
        RaiseSocketError(cNetworkStreamRequired);
    // The client speaks first in SOCKS, so the first thing asked of the connection is a write.
    SetPendingAction(paWrite);
}

TqmSocksNetworkStream::~TqmSocksNetworkStream() = default;

void TqmSocksNetworkStream::SetConnection(TqmConnection* AConnection) {
    TqmNetworkStream::SetConnection(AConnection);
    FBaseStream->SetConnection(AConnection);
}

// Only the target and the login are carried over, and only from another SOCKS stream. State,
// buffers and the wrapped stream remain this object's own.
void TqmSocksNetworkStream::Assign(const TqmNetworkStream& ASource) {
    TqmNetworkStream::Assign(ASource);
    if (const auto* socks = dynamic_cast<const TqmSocksNetworkStream*>(&ASource)) {
        FTargetServer = socks->FTargetServer;
        FTargetPort = socks->FTargetPort;
        FUserName = socks->FUserName;
        FPassword = socks->FPassword;
    }
}

bool TqmSocksNetworkStream::Connect(TqmIPAddress& AAddress, int APort) {
    // A stream that had a tunnel before must negotiate again; left at ssTunnelOpen, it would pass
    // the first write straight to the wrapped stream.
    FState = ssRequest;
    return TqmNetworkStream::Connect(AAddress, APort);
}

void TqmSocksNetworkStream::Connected() {
    TqmNetworkStream::Connected();
    FBaseStream->Connected();
}

void TqmSocksNetworkStream::Close(bool ANotifyPeer) {
    TqmNetworkStream::Close(ANotifyPeer);
    FBaseStream->Close(ANotifyPeer);
    // A closing alert the wrapped stream could not send yet must stay visible.
    if (TunnelOpen())
        TakeOverBaseState();
}

// ParseReply calls this once the proxy has agreed. The state has to change before
// InitClientSession, which would otherwise see no open tunnel and restart the negotiation. With
// the tunnel open, a call is passed to the wrapped stream; in the earlier states it does nothing.
void TqmSocksNetworkStream::Opened() {
    if (FState == ssReplyAccepted) {
        FState = ssTunnelOpen;
        InitClientSession();
    } else if (FState == ssTunnelOpen) {
        FBaseStream->Opened();
    }
}

// Until the tunnel is open ADest is left untouched, because the proxy's reply goes to FReadBuffer.
// True then says nothing about data in ADest.
bool TqmSocksNetworkStream::ReadData(TStream* ADest) {
    ClearPendingAction();
    if (!TunnelOpen())
        return ReadReply();
    const bool result = FBaseStream->ReadData(ADest);
    TakeOverBaseState();
    return result;
}

// During the negotiation ASource is not read. True then means that the request went out, and the
// caller's data still waits for the tunnel.
bool TqmSocksNetworkStream::WriteData(TStream* ASource) {
    ClearPendingAction();
    if (!TunnelOpen())
        return SendRequest();
    const bool result = FBaseStream->WriteData(ASource);
    TakeOverBaseState();
    return result;
}

int TqmSocksNetworkStream::GetReadBatchSize() {
    return TunnelOpen() ? FBaseStream->GetReadBatchSize() : TqmNetworkStream::GetReadBatchSize();
}

int TqmSocksNetworkStream::GetWriteBatchSize() {
    return TunnelOpen() ? FBaseStream->GetWriteBatchSize() : TqmNetworkStream::GetWriteBatchSize();
}

bool TqmSocksNetworkStream::IsReadLimitReached() {
    return TunnelOpen() ? FBaseStream->IsReadLimitReached()
                        : TqmNetworkStream::IsReadLimitReached();
}

void TqmSocksNetworkStream::ResetProgress() {
    TqmNetworkStream::ResetProgress();
    FBaseStream->ResetProgress();
}

void TqmSocksNetworkStream::UpdateProgress(int64_t ABytes) {
    if (TunnelOpen())
        FBaseStream->UpdateProgress(ABytes);
}

// Has two roles: with an open tunnel it starts the wrapped stream's session, such as a TLS
// handshake; before that it resets the negotiation and drops half-sent or half-read messages of an
// earlier attempt.
void TqmSocksNetworkStream::InitClientSession() {
    if (TunnelOpen()) {
        ClearPendingAction();
        FBaseStream->InitClientSession();
        TakeOverBaseState();
        return;
    }
    FState = ssRequest;
    FReadBuffer.Clear();
    FRequest.Clear();
    SetPendingAction(paWrite);
}

bool TqmSocksNetworkStream::SendRequest() {
    // An empty FRequest has position 0 and size 0, so a new message is built. After a partial send
    // the position is below the size, and the same bytes continue where they stopped instead of
    // being built again.
    if (FRequest.Position() >= FRequest.Size()) {
        TqmByteArray bytes;
        BuildRequest(bytes);
        FRequest.Clear();
        FRequest.WriteBuffer(bytes.data(), int64_t(bytes.size()));
        FRequest.SetPosition(0);
    }
    ResetProgress();
    // The call is qualified because the virtual WriteData would lead back here. It also bypasses
    // the wrapped stream, since the proxy expects the negotiation unwrapped.
    if (!TqmNetworkStream::WriteData(&FRequest))
        return false; // the rest goes out when the socket takes more
    // Emptying the buffer makes the next call build the message for the state reached by then.
    FRequest.Clear();
    SetPendingAction(paRead);
    return true;
}

bool TqmSocksNetworkStream::ReadReply() {
    // Only the missing bytes are requested. For a SOCKS 5 connect reply with an IPv4 address, the
    // first round takes 5 bytes, ParseReply raises the size to 10, and the next round asks for 10
    // - 5 = 5 more.
    const int64_t size = GetReplySize();
    ResetProgress();
    const bool result = ReceiveInto(size - FReadBuffer.Size());
    // Bytes behind the reply stay on the socket; poll reports them to the
    // next read, so no pending read needs to be remembered.
    TqmByteArray reply(size_t(FReadBuffer.Size()));
    if (!reply.empty())
        std::memcpy(reply.data(), FReadBuffer.Memory(), reply.size());
    // An incomplete reply stays in FReadBuffer, and ParseReply has then asked for another read. A
    // complete one is dropped so that the next reply starts at its first byte.
    if (ParseReply(reply))
        FReadBuffer.Clear();
    return result;
}

// False means only that the socket would block. True also covers a peer that closed midway, so the
// caller has to judge completeness by the bytes collected.
bool TqmSocksNetworkStream::ReceiveInto(int64_t ACount) {
    // Large enough for the fixed-size replies; a longer one, with a name as its bound address, is
    // taken in several rounds of the loop.
    char buffer[cSocks5ReplyIPv6];
    while (ACount > 0) {
        const int size = int(std::min<int64_t>(ACount, int64_t(sizeof buffer)));
        const int received = Receive(buffer, size);
        if (received == SOCKET_ERROR) {
            const int error = errno;
            if (error == EWOULDBLOCK || error == EAGAIN)
                return false;
            RaiseSocketError(error);
        }
        if (received == 0) {
            SetPeerGone(true);
            return true;
        }
        FReadBuffer.WriteBuffer(buffer, received);
        ACount -= received;
    }
    return true;
}

void TqmSocksNetworkStream::TakeOverBaseState() {
    // SetPendingAction keeps an earlier request, so ReadData, WriteData and InitClientSession
    // clear this stream's own action before they delegate. The wrapped stream's action and pending
    // read are cleared once taken, so that they are not reported twice; PeerGone is only copied.
    SetPendingAction(FBaseStream->PendingAction());
    FBaseStream->ClearPendingAction();
    if (FBaseStream->ReadPending()) {
        SetReadPending(true);
        FBaseStream->SetReadPending(false);
    }
    if (FBaseStream->PeerGone())
        SetPeerGone(true);
}

// TqmSocks4NetworkStream -------------------------------------------------------

void TqmSocks4NetworkStream::BuildRequest(TqmByteArray& ABytes) {
    CheckNoZeroByte(UserName(), "user name");
    CheckNoZeroByte(TargetServer(), "host name");
    const TqmByteArray address = TargetAddress();
    ABytes = {cSocks4Version, cCommandConnect};
    AppendPort(ABytes, TargetPort());
    ABytes.insert(ABytes.end(), address.begin(), address.end());
    Append(ABytes, UserName());
    ABytes.push_back(0);
    const TqmByteArray name = TrailingName();
    ABytes.insert(ABytes.end(), name.begin(), name.end());
}

// Plain SOCKS 4 has no field for a host name, so the name is resolved on this side. A result that
// is IPv6 raises in IPv4Bytes.
TqmByteArray TqmSocks4NetworkStream::TargetAddress() {
    const bool useIpV6 = Connection() && Connection()->UseIpV6();
    return IPv4Bytes(ResolveHost(TargetServer(), useIpV6));
}

bool TqmSocks4NetworkStream::ParseReply(const TqmByteArray& ABytes) {
    if (ABytes.size() < 8) {
        SetPendingAction(paRead);
        return false;
    }
    // A reply starts with 0, not with the protocol version 4. The six bytes after the code are
    // consumed but not used.
    if (ABytes[0] != 0 || ABytes[1] != cSocks4Granted)
        RaiseSocksError(Socks4ReplyText(ABytes[1]), ABytes[1]);
    // Opened moves on only from ssReplyAccepted, so the state is set first.
    SetState(ssReplyAccepted);
    Opened();
    return true;
}

TqmByteArray TqmSocks4aNetworkStream::TargetAddress() {
    if (TqmIPAddress::IsIpAddress(TargetServer()))
        return IPv4Bytes(TargetServer());
    return {0, 0, 0, 1};
}

TqmByteArray TqmSocks4aNetworkStream::TrailingName() {
    if (TqmIPAddress::IsIpAddress(TargetServer()))
        return {};
    TqmByteArray name;
    Append(name, TargetServer());
    name.push_back(0);
    return name;
}

// TqmSocks5NetworkStream -------------------------------------------------------

bool TqmSocks5NetworkStream::Connect(TqmIPAddress& AAddress, int APort) {
    FReplySize = 0;
    return TqmSocksNetworkStream::Connect(AAddress, APort);
}

// Besides the message, each case sets FReplySize, the number of bytes ReadReply waits for next.
// The two must be changed together.
void TqmSocks5NetworkStream::BuildRequest(TqmByteArray& ABytes) {
    switch (State()) {
    case ssRequest:
        // Every length is checked before the first byte goes out.
        CheckFieldLength(UserName(), "user name");
        CheckFieldLength(Password(), "password");
        if (!TqmIPAddress::IsIpAddress(TargetServer()))
            CheckFieldLength(TargetServer(), "host name");
        // Exactly one method is offered: 5, 1, 0 without a user name, and 5, 1, 2 with one.
        ABytes = {cSocks5Version, 1, UserName().empty() ? cMethodNone : cMethodUserPassword};
        FReplySize = 2;
        break;
    case ssAuthentication:
        // The casts to one byte lose nothing, because the lengths were checked when the greeting
        // was built.
        ABytes = {cAuthVersion, uint8_t(UserName().size())};
        Append(ABytes, UserName());
        ABytes.push_back(uint8_t(Password().size()));
        Append(ABytes, Password());
        FReplySize = 2;
        break;
    default:
        // Host "db" and port 5432 give 5, 1, 0, 3, 2, "db", 21, 56: 9 bytes. The name is sent as
        // it is, so the proxy resolves it.
        ABytes = {cSocks5Version, cCommandConnect, 0};
        if (TqmIPAddress::IsIpAddress(TargetServer())) {
            const TqmByteArray address = AddressBytes(TargetServer());
            ABytes.push_back(address.size() == 16 ? cAddressIPv6 : cAddressIPv4);
            ABytes.insert(ABytes.end(), address.begin(), address.end());
        } else {
            ABytes.push_back(cAddressDomain);
            ABytes.push_back(uint8_t(TargetServer().size()));
            Append(ABytes, TargetServer());
        }
        AppendPort(ABytes, TargetPort());
        FReplySize = cSocks5ReplyHead;
        break;
    }
}

bool TqmSocks5NetworkStream::ParseReply(const TqmByteArray& ABytes) {
    if (int(ABytes.size()) < FReplySize) {
        SetPendingAction(paRead);
        return false;
    }
    // True lets ReadReply clear its buffer, so each state sees its own reply from index 0. The
    // size check above makes the fixed indexes in the parsers valid.
    switch (State()) {
    case ssRequest:
        ParseGreetingReply(ABytes);
        return true;
    case ssAuthentication:
        ParseAuthenticationReply(ABytes);
        return true;
    default:
        return ParseConnectReply(ABytes);
    }
}

// The proxy's choice decides whether a login round comes in between: 5, 0 goes straight to the
// connect request and 5, 2 to the authentication. Any other answer raises with the method byte as
// the code, for example 255.
void TqmSocks5NetworkStream::ParseGreetingReply(const TqmByteArray& ABytes) {
    if (ABytes[0] == cSocks5Version && ABytes[1] == cMethodNone)
        SetState(ssConnectRequest);
    else if (ABytes[0] == cSocks5Version && ABytes[1] == cMethodUserPassword)
        SetState(ssAuthentication);
    else
        RaiseSocksError(SNoAcceptableMethods, ABytes[1]);
    SetPendingAction(paWrite);
}

void TqmSocks5NetworkStream::ParseAuthenticationReply(const TqmByteArray& ABytes) {
    if (ABytes[0] != cAuthVersion || ABytes[1] != 0)
        RaiseSocksError(SAuthenticationFailed, ABytes[1]);
    SetState(ssConnectRequest);
    SetPendingAction(paWrite);
}

// Runs once on the 5-byte head and, as that is shorter than any full reply, again when the rest
// has arrived. The checks therefore repeat on the same leading bytes, and a refusal is raised from
// the head alone.
bool TqmSocks5NetworkStream::ParseConnectReply(const TqmByteArray& ABytes) {
    if (ABytes[0] != cSocks5Version || ABytes[1] != 0)
        RaiseSocksError(Socks5StatusText(ABytes[1]), ABytes[1]);
    // The bound address may be IPv4, IPv6 or a name (a length byte, then the
    // name); it is not used, only consumed.
    int size = 0;
    switch (ABytes[3]) {
    case cAddressIPv4:
        size = cSocks5ReplyIPv4;
        break;
    case cAddressIPv6:
        size = cSocks5ReplyIPv6;
        break;
    case cAddressDomain:
        // The head already includes the length byte, so the name and two port bytes remain: a
        // 9-byte name makes 5 + 9 + 2 = 16. The largest reply is 5 + 255 + 2 = 262 bytes.
        size = cSocks5ReplyHead + ABytes[4] + 2;
        break;
    default:
        RaiseSocksError(SAddressTypeNotSupported, ABytes[3]);
    }
    if (ABytes.size() < size_t(size)) {
        // The raised size makes the next ReadReply fetch just the rest, and false keeps the head
        // in its buffer.
        FReplySize = size;
        SetPendingAction(paRead);
        return false;
    }
    SetState(ssReplyAccepted);
    Opened();
    return true;
}

} // namespace qm
