#pragma once
// The DNS query client: a small datagram client component and the query
// component that asks name servers over UDP, falls back to TCP for truncated
// replies, follows referrals and collects the records of the reply.

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/dns/qmDnsMessage.h"
#include "postgauge/net/qmConnection.h"
#include "postgauge/net/qmTcpClient.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

class TqmUdpClient;

// A datagram sent or received, AData at its start.
using TqmUdpPacketEvent = std::function<void(TComponent* Sender, TStream& AData)>;

// A datagram client of one server. Datagrams that come from any other address
// or port are dropped while the wait for the server's goes on.
class TqmUdpClient : public TComponent {
public:
    explicit TqmUdpClient(TComponent* AOwner = nullptr);
    ~TqmUdpClient() override;

    // Opens the connection to Server and Port.
    void Open();
    // Resolves AServer (UseIpV6 chooses the family of a name) and opens to it.
    virtual void Open(const std::string& AServer, int APort);
    // Closes the connection; ends a wait under way too.
    void Close();
    // The connection is open.
    bool Active() const { return FConnection->Active(); }
    // The rest of AStream as one datagram, then OnSendPacket.
    void SendPacket(TStream& AStream);
    // One datagram of the server appended to AStream, then OnReceivePacket
    // (with AStream at its start). Raises "Timeout error occured" (-1) when
    // none arrives within TimeOut.
    void ReceivePacket(TStream& AStream);

    // The datagram connection underneath.
    TqmUdpClientConnection& Connection() { return *FConnection; }

    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& AValue);
    // GetDefaultPort until a port is set.
    int Port() const { return FPort < 0 ? GetDefaultPort() : FPort; }
    void SetPort(int AValue);
    // The largest datagram received; kept in the connection's BatchSize.
    int DatagramSize() const { return FConnection->BatchSize(); }
    void SetDatagramSize(int AValue);
    int TimeOut() const { return FConnection->TimeOut(); }
    void SetTimeOut(int AValue);
    int BitsPerSec() const { return FConnection->BitsPerSec(); }
    void SetBitsPerSec(int AValue);
    bool UseIpV6() const { return FConnection->UseIpV6(); }
    void SetUseIpV6(bool AValue);
    const std::string& LocalBinding() const { return FConnection->LocalBinding(); }
    void SetLocalBinding(const std::string& AValue);
    // Stored only; datagrams are moved as bytes.
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& AValue);
    bool DisableGuiProcessing() const { return FConnection->DisableGuiProcessing(); }
    void SetDisableGuiProcessing(bool AValue);

    // Raised for each datagram received.
    TqmUdpPacketEvent OnReceivePacket;
    // Raised for each datagram sent.
    TqmUdpPacketEvent OnSendPacket;

protected:
    // The port used until one is set.
    virtual int GetDefaultPort() const { return 0; }
    // Frees what a class owns; nothing here.
    virtual void CleanUp() {}
    // Raises OnReceivePacket.
    virtual void DoReceivePacket(TStream& AData);
    // Raises OnSendPacket.
    virtual void DoSendPacket(TStream& AData);

private:
    // Stores a setting kept in the connection; Changed when it differs.
    template <class T, class TSetter>
    void SetConnectionValue(const T& ACurrent, const T& AValue, TSetter ASetter);
    bool FromServer() const;

    std::unique_ptr<TqmUdpClientConnection> FConnection;
    std::string FServer;
    int FPort = -1; // below 0: the default port
    std::string FCharSet;
    // The address opened, which the datagrams taken must come from.
    std::string FPeerIP;
    int FPeerPort = 0;
};

// A host address and the name it was published under.
class TqmHostInfo {
public:
    // The address AIPAddress published under AName.
    TqmHostInfo(std::string AIPAddress, std::string AName)
        : FIPAddress(std::move(AIPAddress)), FName(std::move(AName)) {}

    // The address, as text.
    const std::string& IPAddress() const { return FIPAddress; }
    // The name the address was published under.
    const std::string& Name() const { return FName; }

private:
    std::string FIPAddress;
    std::string FName;
};

// An owning list of host infos.
class TqmHostList {
public:
    virtual ~TqmHostList() = default;

    // Takes ownership of AItem; returns it.
    TqmHostInfo* Add(std::unique_ptr<TqmHostInfo> AItem);
    // Adds AIPAddress under AName; returns the item.
    TqmHostInfo* Add(const std::string& AIPAddress, const std::string& AName);
    // Deletes every item.
    void Clear() { FItems.clear(); }
    // The number of items.
    int Count() const { return int(FItems.size()); }
    // Raises EListError for an index out of range.
    TqmHostInfo* Items(int AIndex) const;

private:
    std::vector<std::unique_ptr<TqmHostInfo>> FItems;
};

// A list of mail servers.
class TqmMailServerList : public TqmHostList {};

// How a query goes: UDP, with TCP when the reply is truncated; UDP only (a truncated reply is
// taken); TCP only.
enum TqmDnsProtocol { dpAutodetect, dpUseUdp, dpUseTcp };

// A query sent or a reply received, AData at its start.
using TqmDnsPacketEvent = std::function<void(TComponent* Sender, TStream& AData)>;
// A UDP client just made, to be set up further.
using TqmDnsSetupUdpClientEvent = std::function<void(TComponent* Sender, TqmUdpClient* AClient)>;
// A TCP client just made, to be set up further.
using TqmDnsSetupTcpClientEvent = std::function<void(TComponent* Sender, TqmTcpClient* AClient)>;

// The resolver configuration file ResolverConfigFile reads by default.
inline constexpr const char* SDefaultResolverConfigFile = "/etc/resolv.conf";

// Asks DNS servers for records. Replies are taken only from the server asked
// and only when their ID and question are those of the query.
class TqmDnsQuery : public TComponent {
public:
    explicit TqmDnsQuery(TComponent* AOwner = nullptr);
    ~TqmDnsQuery() override;

    // The TXT data of AHost: the text of its one TXT record, or the texts of
    // several, each in double quotes, joined with ","; empty when there is none.
    std::string ResolveTXT(const std::string& AHost);
    // Clears the results, asks for the AType records of AHost (in its ASCII form
    // when TranslateIDN is set) and collects the results of the reply.
    void Resolve(const std::string& AHost, int AType);
    // Sends Query and fills Response. With RootNameServers in use each is tried
    // in turn; when every one fails, the last failure is raised with Server empty.
    void Resolve();
    // Appends the name servers of the resolver configuration file to AList, in
    // order, each once.
    virtual void GetDnsServers(TStrings& AList);

    // The query message Resolve sends.
    TqmDnsMessage& Query() { return *FQuery; }
    // The reply of the last Resolve.
    TqmDnsMessage& Response() { return *FResponse; }
    // The results of the last query.
    TqmHostList& HostList() { return FHostList; }
    // The IPv6 addresses (AAAA records) of the additional section of the last reply.
    TqmHostList& IPv6HostList() { return FIPv6HostList; }
    // The mail servers of the last query.
    TqmMailServerList& MailServers() { return FMailServers; }
    // The name servers (NS records) of the authority section of the last reply.
    TStringList& NameServers() { return FNameServers; }
    // The names of the CNAME records of the answer and additional sections.
    TStringList& Aliases() { return FAliases; }
    // The last name server a referral led to; nullptr when none did.
    const TqmHostInfo* NameServerInfo() const { return FNameServerInfo.get(); }

    // The clients, made and configured at first use.
    TqmUdpClient& UdpClient();
    // The same for TCP.
    TqmTcpClient& TcpClient();

    const std::string& Server() const { return FServer; }
    void SetServer(const std::string& AValue);
    int Port() const { return FPort; }
    void SetPort(int AValue);
    // The TCP client's batch size; a TCP query must fit BatchSize - 2 bytes.
    int BatchSize() const { return FBatchSize; }
    void SetBatchSize(int AValue);
    TqmDnsProtocol Protocol() const { return FProtocol; }
    void SetProtocol(TqmDnsProtocol AValue);
    bool IsRecursiveDesired() const { return FIsRecursiveDesired; }
    void SetIsRecursiveDesired(bool AValue);
    // Follow referrals to other servers.
    bool UseRecursiveQueries() const { return FUseRecursiveQueries; }
    void SetUseRecursiveQueries(bool AValue);
    int MaxRecursiveQueries() const { return FMaxRecursiveQueries; }
    void SetMaxRecursiveQueries(int AValue);
    bool AutodetectServer() const { return FAutodetectServer; }
    void SetAutodetectServer(bool AValue);
    // Stored only.
    bool UsePrimaryServer() const { return FUsePrimaryServer; }
    void SetUsePrimaryServer(bool AValue);
    // Tried in order when Server is empty.
    TStringList& RootNameServers() { return FRootNameServers; }
    void SetRootNameServers(const TStrings& AValue);
    bool TranslateIDN() const { return FTranslateIDN; }
    void SetTranslateIDN(bool AValue);
    int TimeOut() const { return FTimeOut; }
    void SetTimeOut(int AValue);
    int BitsPerSec() const { return FBitsPerSec; }
    void SetBitsPerSec(int AValue);
    bool UseIpV6() const { return FUseIpV6; }
    void SetUseIpV6(bool AValue);
    const std::string& LocalBinding() const { return FLocalBinding; }
    void SetLocalBinding(const std::string& AValue);
    bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
    void SetDisableGuiProcessing(bool AValue);
    // Where AutodetectServer reads the "nameserver" lines.
    const std::string& ResolverConfigFile() const { return FResolverConfigFile; }
    void SetResolverConfigFile(const std::string& AValue);

    // Raised for each reply received.
    TqmDnsPacketEvent OnReceivePacket;
    // Raised for each query sent.
    TqmDnsPacketEvent OnSendPacket;
    // Raised when the UDP client is made.
    TqmDnsSetupUdpClientEvent OnSetupUdpClient;
    // Raised when the TCP client is made.
    TqmDnsSetupTcpClientEvent OnSetupTcpClient;

protected:
    // Makes the UDP client; the first use calls it.
    virtual std::unique_ptr<TqmUdpClient> CreateUdpClient();
    // Makes the TCP client; the first use calls it.
    virtual std::unique_ptr<TqmTcpClient> CreateTcpClient();
    // Raises OnReceivePacket.
    virtual void DoReceivePacket(TStream& AData);
    // Raises OnSendPacket.
    virtual void DoSendPacket(TStream& AData);
    // Raises OnSetupUdpClient.
    virtual void DoSetupUdpClient(TqmUdpClient& AClient);
    // Raises OnSetupTcpClient.
    virtual void DoSetupTcpClient(TqmTcpClient& AClient);

private:
    void ConfigureUdpClient();
    void ConfigureTcpClient();
    // Applies a setting to the clients that exist.
    void Reconfigure();
    template <class T> void SetClientProperty(T& AField, const T& AValue);

    void ClearResults();
    void CollectResults();
    // Query to Server and its reply into Response; both clients closed after.
    void Exchange();
    // False when the reply is truncated and TCP is to be asked.
    bool ExchangeUdp();
    void ExchangeTcp();
    // Parses AData into Response; false when it is no reply to Query.
    bool TakeReply(TMemoryStream& AData, bool AAcceptTruncated);
    void ReferralStep(int ADepth);
    void FollowReferral(int ADepth);
    // The address of name server ANameServer: its glue, or asked for.
    std::string NameServerAddress(const std::string& ANameServer);

    std::unique_ptr<TqmDnsMessage> FQuery;
    std::unique_ptr<TqmDnsMessage> FResponse;
    TqmHostList FHostList;
    TqmHostList FIPv6HostList;
    TqmMailServerList FMailServers;
    TStringList FNameServers;
    TStringList FAliases;
    std::unique_ptr<TqmHostInfo> FNameServerInfo;
    std::unique_ptr<TqmUdpClient> FUdpClient;
    std::unique_ptr<TqmTcpClient> FTcpClient;
    // Name server addresses being asked for, one inside the other.
    int FAddressLookups = 0;

    std::string FServer;
    int FPort = 53;
    int FBatchSize = 16384;
    TqmDnsProtocol FProtocol = dpAutodetect;
    bool FIsRecursiveDesired = true;
    bool FUseRecursiveQueries = false;
    int FMaxRecursiveQueries = 4;
    bool FAutodetectServer = true;
    bool FUsePrimaryServer = false;
    TStringList FRootNameServers;
    bool FTranslateIDN = true;
    int FTimeOut = 5000;
    int FBitsPerSec = 0;
    bool FUseIpV6 = false;
    std::string FLocalBinding;
    bool FDisableGuiProcessing = false;
    std::string FResolverConfigFile = SDefaultResolverConfigFile;
};

} // namespace qm
