/*
 * Asks DNS questions over UDP or TCP and turns the matching reply into host, name server and alias
 * lists. A resolve call clears the old results, puts one question into the query message, picks a
 * server, and runs an exchange that reads until a reply matches the query. If the reply has no
 * answers, the referral code moves on to the name servers it lists, nesting one level per
 * referral. The query, the response and the current server are shared state that the nested steps
 * swap and put back, so the order of saving and restoring matters. The UDP client underneath drops
 * datagrams that do not come from the address and port it was opened with.
 */
#include "postgauge/dns/qmDnsQuery.h"

#include "postgauge/core/qmTicks.h"
#include "postgauge/net/qmHostResolver.h"
#include "postgauge/net/qmIPAddress.h"
#include "postgauge/text/qmIdnTranslator.h"
#include "postgauge/text/qmUtils.h"

#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

namespace qm {

namespace {

constexpr int cUdpQuerySize = 512;
constexpr int cTcpLengthSize = 2;

// Bounds a series of reads on one connection by the connection's one
// time-out, so that replies which are dropped cannot stretch the wait.
class TReadBudget {
public:
    // The time-out is copied before Next changes it, since the connection's own value shrinks with
    // each read, and the clock starts here rather than at the first read.
    explicit TReadBudget(TqmSyncConnection& AConnection)
        : FConnection(AConnection), FTimeOut(AConnection.TimeOut()), FStart(GetTickCount()) {}
    // Puts the full time-out back on both normal exit and exception, so the next use of the
    // connection does not start with a remainder.
    ~TReadBudget() { FConnection.SetTimeOut(FTimeOut); }
    TReadBudget(const TReadBudget&) = delete;
    TReadBudget& operator=(const TReadBudget&) = delete;

    // Before each read: leaves the connection what is left of the time-out.
    void Next() {
        // A negative time-out is left alone and sets no limit.
        if (FTimeOut < 0)
            return;
        const uint32_t spent = TicksSince(FStart);
        // With a time-out of 5000 and 1800 ticks spent, the next read gets 3200. Once 5000 are
        // spent this raises instead, so the connection is not handed a zero or negative remainder.
        if (spent >= uint32_t(FTimeOut))
            RaiseSocketError(cTimeoutError);
        FConnection.SetTimeOut(FTimeOut - int(spent));
    }

private:
    TqmSyncConnection& FConnection;
    int FTimeOut;
    uint32_t FStart;
};

std::string NormalizedAddress(const std::string& AIP) {
    return TqmIPAddress::CreateIpAddress(AIP)->ToString();
}

// A read that brought nothing because the connection was closed or aborted
// meanwhile.
void CheckNotBrokenOff(TqmConnection& AConnection, const TMemoryStream& AData) {
    // Empty data alone is no failure, as a UDP datagram may carry no bytes. Only together with an
    // aborted or inactive connection does it mean that the read was broken off.
    if (AData.View().empty() && (AConnection.Aborted() || !AConnection.Active()))
        RaiseSocketError(WSAENOTSOCK);
}

// Removes at most one trailing dot, so "example.org." gives "example.org" and "." gives an empty
// view. The result points into the caller's characters and must not outlive them.
std::string_view WithoutRoot(std::string_view AName) {
    if (!AName.empty() && AName.back() == '.')
        AName.remove_suffix(1);
    return AName;
}

// Names compare ignoring ASCII case, with or without the root's ".".
bool SameName(const std::string& AOne, const std::string& AOther) {
    return IndexOfText(WithoutRoot(AOne), {WithoutRoot(AOther)}) == 0;
}

// A reply answers a query when it is a response with the query's ID and the
// query's questions.
bool IsReplyTo(const TqmDnsMessage& AQuery, const TqmDnsMessage& AReply) {
    if (AReply.Header().IsQuery() || AReply.Header().ID() != AQuery.Header().ID() ||
        AReply.Queries().Count() != AQuery.Queries().Count())
        return false;
    // Questions are compared pairwise by position, so the reply must repeat them in the order they
    // were asked. The counts are equal by now, which keeps the index valid in both lists.
    for (int i = 0; i < AQuery.Queries().Count(); ++i) {
        const TqmDnsRecord& asked = *AQuery.Queries().Items(i);
        const TqmDnsRecord& echoed = *AReply.Queries().Items(i);
        if (asked.RecordType() != echoed.RecordType() ||
            asked.RecordClass() != echoed.RecordClass() || !SameName(asked.Name(), echoed.Name()))
            return false;
    }
    return true;
}

void AddQuestion(TqmDnsMessage& AQuery, const std::string& AName, int AType,
                 bool ARecursionDesired) {
    // A new or cleared header describes a response, so the flag has to be set for each question
    // built.
    AQuery.Header().SetIsQuery(true);
    AQuery.Header().SetIsRecursionDesired(ARecursionDesired);
    std::unique_ptr<TqmDnsRecord> question = AQuery.CreateRecord(AType);
    // CreateRecord gives a plain record for types without a class of their own, so the type is set
    // here to cover those as well.
    question->SetRecordType(AType);
    question->SetRecordClass(rcIN);
    question->SetName(AName);
    AQuery.Queries().Add(std::move(question));
}

// Reads from AConnection until APending holds one whole length-prefixed
// message, and moves that message (with its length field) into AMessage.
void ReadTcpMessage(TqmTcpClientConnection& AConnection, TReadBudget& ABudget,
                    std::string& APending, TMemoryStream& AMessage) {
    // The size of the first message including its two length bytes, or 0 while these have not both
    // arrived. Bytes 1 and 44 mean 1 * 256 + 44 = 300, so the result is 302. A message of length 0
    // gives 2, which keeps 0 free to mean "not known yet".
    auto messageSize = [&APending]() -> size_t {
        if (APending.size() < cTcpLengthSize)
            return 0;
        return cTcpLengthSize + (size_t(uint8_t(APending[0])) << 8 | uint8_t(APending[1]));
    };
    // The size is worked out again on each pass because the length bytes may themselves arrive in
    // separate reads. When an earlier read already brought a whole further message, nothing is
    // read at all.
    while (messageSize() == 0 || APending.size() < messageSize()) {
        ABudget.Next();
        TMemoryStream chunk;
        AConnection.ReadData(&chunk);
        // A server that closes before the whole message came cut it short.
        if (chunk.Size() == 0 && AConnection.ClosedByPeer())
            throw EqmDnsError(SDnsInvalidSize, cDnsInvalidSize);
        CheckNotBrokenOff(AConnection, chunk);
        APending += chunk.View();
    }
    const size_t size = messageSize();
    AMessage.WriteBuffer(APending.data(), int64_t(size));
    // Bytes after this message belong to the next one and stay in APending for the following call.
    APending.erase(0, size);
}

// Puts a query and a fresh response in place of the component's messages and
// the old ones back when it goes.
class TFreshMessages {
public:
    // The references are to the component's own pointers, so code that runs while this object
    // lives works on the new messages without knowing of the swap. The component must outlive it.
    TFreshMessages(std::unique_ptr<TqmDnsMessage>& AQuery,
                   std::unique_ptr<TqmDnsMessage>& AResponse,
                   std::unique_ptr<TqmDnsMessage> ANewQuery)
        : FQuery(AQuery), FResponse(AResponse),
          FSavedQuery(std::exchange(AQuery, std::move(ANewQuery))),
          FSavedResponse(std::exchange(AResponse, std::make_unique<TqmDnsMessage>())) {}
    ~TFreshMessages() {
        // This destroys the temporary messages, so whatever is wanted from them must be copied out
        // before the scope ends.
        FQuery = std::move(FSavedQuery);
        FResponse = std::move(FSavedResponse);
    }
    TFreshMessages(const TFreshMessages&) = delete;
    TFreshMessages& operator=(const TFreshMessages&) = delete;

private:
    std::unique_ptr<TqmDnsMessage>& FQuery;
    std::unique_ptr<TqmDnsMessage>& FResponse;
    std::unique_ptr<TqmDnsMessage> FSavedQuery;
    std::unique_ptr<TqmDnsMessage> FSavedResponse;
};

// Counts one level of nesting while it lives.
class TNesting {
public:
    // The prefix increment yields the caller's variable itself, so FLevel refers to that counter
    // and the destructor lowers the same one.
    explicit TNesting(int& ALevel) : FLevel(++ALevel) {}
    ~TNesting() { --FLevel; }
    TNesting(const TNesting&) = delete;
    TNesting& operator=(const TNesting&) = delete;

private:
    int& FLevel;
};

} // namespace

// TqmUdpClient -----------------------------------------------------------------

TqmUdpClient::TqmUdpClient(TComponent* AOwner)
    : TComponent(AOwner), FConnection(std::make_unique<TqmUdpClientConnection>()) {
    // Paired with CleanupWinSock in the destructor.
    StartupWinSock();
    FConnection->SetNetworkStream(std::make_unique<TqmNetworkStream>());
    // Batch size and time-out are stored in the connection, not in fields here. These are the
    // starting values, which SetDatagramSize and SetTimeOut replace.
    FConnection->SetBatchSize(8192);
    FConnection->SetTimeOut(5000);
}

TqmUdpClient::~TqmUdpClient() {
    Destroying();
    try {
        Close();
    } catch (...) {
        // A component going away reports nothing; its socket is closed regardless.
    }
    CleanUp();
    // Comes after Close, so the socket is dealt with before the matching StartupWinSock is undone.
    CleanupWinSock();
}

void TqmUdpClient::Open() {
    Open(FServer, Port());
}

void TqmUdpClient::Open(const std::string& AServer, int APort) {
    if (Active())
        Close();
    // Only the first address of the look-up is used; the others are not tried when opening fails.
    const std::string address =
        InterleaveFamilies(FConnection->LookUpHost(AServer, TimeOut()), UseIpV6()).front();
    FConnection->Open(address, APort);
    // Kept in the same textual form that FromServer gives the sender's address, because the two
    // are compared as strings.
    FPeerIP = NormalizedAddress(address);
    FPeerPort = APort;
}

void TqmUdpClient::Close() {
    // Ends a wait under way too, the server's name look-up among them.
    FConnection->Abort();
    FConnection->Close(false);
}

void TqmUdpClient::SendPacket(TStream& AStream) {
    // Sending moves the position. It is put back so that the OnSendPacket handler reads the same
    // bytes that were sent.
    const int64_t start = AStream.Position();
    FConnection->WriteData(&AStream);
    AStream.SetPosition(start);
    DoSendPacket(AStream);
}

// Tells whether the last datagram read came from the opened server. Address and port must both
// match, and the port is compared first, which spares the address conversion when it differs.
bool TqmUdpClient::FromServer() const {
    return FConnection->RemotePort() == FPeerPort &&
           NormalizedAddress(FConnection->RemoteIP()) == FPeerIP;
}

void TqmUdpClient::ReceivePacket(TStream& AStream) {
    // One budget covers the whole loop, so a stream of stray datagrams cannot renew the time-out.
    TReadBudget budget(*FConnection);
    TMemoryStream datagram;
    for (;;) {
        budget.Next();
        // Datagrams are collected in a buffer of their own, emptied before each read, so AStream
        // receives the accepted one only.
        datagram.Clear();
        FConnection->ReadData(&datagram);
        CheckNotBrokenOff(*FConnection, datagram);
        if (FromServer())
            break;
        // The stray datagram moved the connection's peer; datagrams go to the server still.
        FConnection->NetworkStream().SetPeer(FPeerIP, FPeerPort);
    }
    // The position returns to where the datagram starts, so the handler can read it from there. A
    // handler that moves the position changes what the caller finds.
    const int64_t start = AStream.Position();
    AStream.WriteBuffer(datagram.Memory(), datagram.Size());
    AStream.SetPosition(start);
    DoReceivePacket(AStream);
}

void TqmUdpClient::DoReceivePacket(TStream& AData) {
    if (OnReceivePacket)
        OnReceivePacket(this, AData);
}

void TqmUdpClient::DoSendPacket(TStream& AData) {
    if (OnSendPacket)
        OnSendPacket(this, AData);
}

void TqmUdpClient::SetServer(const std::string& AValue) {
    SetProperty(FServer, AValue);
}

void TqmUdpClient::SetPort(int AValue) {
    // The old value is taken from Port() before the field changes. The field is stored in either
    // case, but Changed is called only when the new value differs from what Port() gave.
    const int previous = Port();
    FPort = AValue;
    if (previous != AValue)
        Changed();
}

// Shared by the settings that live in the connection: an equal value returns early, so Changed
// signals real changes only. ASetter may belong to a base class of the connection, since a pointer
// to a base member can be applied to a derived object.
template <class T, class TSetter>
void TqmUdpClient::SetConnectionValue(const T& ACurrent, const T& AValue, TSetter ASetter) {
    if (ACurrent == AValue)
        return;
    ((*FConnection).*ASetter)(AValue);
    Changed();
}

void TqmUdpClient::SetDatagramSize(int AValue) {
    SetConnectionValue(DatagramSize(), AValue, &TqmConnection::SetBatchSize);
}

void TqmUdpClient::SetTimeOut(int AValue) {
    SetConnectionValue(TimeOut(), AValue, &TqmSyncConnection::SetTimeOut);
}

void TqmUdpClient::SetBitsPerSec(int AValue) {
    SetConnectionValue(BitsPerSec(), AValue, &TqmConnection::SetBitsPerSec);
}

void TqmUdpClient::SetUseIpV6(bool AValue) {
    SetConnectionValue(UseIpV6(), AValue, &TqmConnection::SetUseIpV6);
}

void TqmUdpClient::SetLocalBinding(const std::string& AValue) {
    SetConnectionValue(LocalBinding(), AValue, &TqmSyncConnection::SetLocalBinding);
}

void TqmUdpClient::SetCharSet(const std::string& AValue) {
    SetProperty(FCharSet, AValue);
}

void TqmUdpClient::SetDisableGuiProcessing(bool AValue) {
    SetConnectionValue(DisableGuiProcessing(), AValue, &TqmConnection::SetDisableGuiProcessing);
}

// TqmHostList ------------------------------------------------------------------

TqmHostInfo* TqmHostList::Add(std::unique_ptr<TqmHostInfo> AItem) {
    // The list holds pointers to the items, so the returned pointer stays valid when the vector
    // grows; it ends with the item.
    FItems.push_back(std::move(AItem));
    return FItems.back().get();
}

TqmHostInfo* TqmHostList::Add(const std::string& AIPAddress, const std::string& AName) {
    return Add(std::make_unique<TqmHostInfo>(AIPAddress, AName));
}

TqmHostInfo* TqmHostList::Items(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count())
        throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")", -1);
    return FItems[size_t(AIndex)].get();
}

// TqmDnsQuery ------------------------------------------------------------------

TqmDnsQuery::TqmDnsQuery(TComponent* AOwner)
    : TComponent(AOwner), FQuery(std::make_unique<TqmDnsMessage>()),
      FResponse(std::make_unique<TqmDnsMessage>()) {}

TqmDnsQuery::~TqmDnsQuery() {
    Destroying();
}

std::unique_ptr<TqmUdpClient> TqmDnsQuery::CreateUdpClient() {
    return std::make_unique<TqmUdpClient>();
}

std::unique_ptr<TqmTcpClient> TqmDnsQuery::CreateTcpClient() {
    return std::make_unique<TqmTcpClient>();
}

TqmUdpClient& TqmDnsQuery::UdpClient() {
    // The client is created at first use and must be stored before it is configured, because
    // ConfigureUdpClient works on FUdpClient. A query that stays on UDP thus never creates a TCP
    // client here.
    if (!FUdpClient) {
        FUdpClient = CreateUdpClient();
        ConfigureUdpClient();
    }
    return *FUdpClient;
}

TqmTcpClient& TqmDnsQuery::TcpClient() {
    if (!FTcpClient) {
        FTcpClient = CreateTcpClient();
        ConfigureTcpClient();
    }
    return *FTcpClient;
}

void TqmDnsQuery::ConfigureUdpClient() {
    TqmUdpClient& client = *FUdpClient;
    client.SetServer(FServer);
    client.SetPort(FPort);
    // The same limit that ExchangeUdp gives Build for the query. FBatchSize applies to TCP only.
    client.SetDatagramSize(cUdpQuerySize);
    client.SetTimeOut(FTimeOut);
    client.SetBitsPerSec(FBitsPerSec);
    client.SetUseIpV6(FUseIpV6);
    client.SetLocalBinding(FLocalBinding);
    client.SetDisableGuiProcessing(FDisableGuiProcessing);
    // The handler comes last so that its changes win over the component's settings. It runs again
    // on each reconfiguration, a change of server during a referral included.
    DoSetupUdpClient(client);
}

void TqmDnsQuery::ConfigureTcpClient() {
    TqmTcpClient& client = *FTcpClient;
    client.SetServer(FServer);
    client.SetPort(FPort);
    client.SetBatchSize(FBatchSize);
    client.SetTimeOut(FTimeOut);
    client.SetBitsPerSec(FBitsPerSec);
    client.SetUseIpV6(FUseIpV6);
    client.SetLocalBinding(FLocalBinding);
    client.SetDisableGuiProcessing(FDisableGuiProcessing);
    DoSetupTcpClient(client);
}

// Clients that do not exist yet are skipped, as they take the current settings when they are
// created.
void TqmDnsQuery::Reconfigure() {
    if (FUdpClient)
        ConfigureUdpClient();
    if (FTcpClient)
        ConfigureTcpClient();
}

// For settings the clients hold copies of: a change is passed to the existing clients at once.
// Settings that only this component reads use SetProperty directly.
template <class T> void TqmDnsQuery::SetClientProperty(T& AField, const T& AValue) {
    if (SetProperty(AField, AValue))
        Reconfigure();
}

void TqmDnsQuery::DoReceivePacket(TStream& AData) {
    if (OnReceivePacket)
        OnReceivePacket(this, AData);
}

void TqmDnsQuery::DoSendPacket(TStream& AData) {
    if (OnSendPacket)
        OnSendPacket(this, AData);
}

void TqmDnsQuery::DoSetupUdpClient(TqmUdpClient& AClient) {
    if (OnSetupUdpClient)
        OnSetupUdpClient(this, &AClient);
}

void TqmDnsQuery::DoSetupTcpClient(TqmTcpClient& AClient) {
    if (OnSetupTcpClient)
        OnSetupTcpClient(this, &AClient);
}

// Results ----------------------------------------------------------------------

void TqmDnsQuery::ClearResults() {
    // Clearing also gives the query a new ID, so a late reply to an earlier question is unlikely
    // to match the next one.
    FQuery->Clear();
    FResponse->Clear();
    FHostList.Clear();
    FIPv6HostList.Clear();
    FMailServers.Clear();
    FNameServers.Clear();
    FAliases.Clear();
    FNameServerInfo.reset();
}

void TqmDnsQuery::CollectResults() {
    // Addresses are taken from the additional section only, so A and AAAA records among the
    // answers do not enter the host lists here.
    const TqmDnsRecordList& additional = FResponse->AdditionalRecords();
    for (int i = 0; i < additional.Count(); ++i) {
        const TqmDnsRecord* record = additional.Items(i);
        if (const auto* a = dynamic_cast<const TqmDnsARecord*>(record))
            FHostList.Add(a->IPAddress(), a->Name());
        else if (const auto* aaaa = dynamic_cast<const TqmDnsAAAARecord*>(record))
            FIPv6HostList.Add(aaaa->IPv6Address(), aaaa->Name());
    }
    const TqmDnsRecordList& authority = FResponse->NameServers();
    for (int i = 0; i < authority.Count(); ++i)
        if (const auto* ns = dynamic_cast<const TqmDnsNSRecord*>(authority.Items(i)))
            FNameServers.Add(ns->NameServer());
    // The const view of the answers gives both entries of the braced list the same pointer type,
    // which the loop needs to deduce its element type. The alias added is the name that owns the
    // CNAME record, not the canonical name it points to.
    for (const TqmDnsRecordList* list : {&std::as_const(*FResponse).Answers(), &additional})
        for (int i = 0; i < list->Count(); ++i)
            if (list->Items(i)->RecordType() == cDnsTypeCNAME)
                FAliases.Add(list->Items(i)->Name());
}

void TqmDnsQuery::Resolve(const std::string& AHost, int AType) {
    // Results are cleared before anything can fail, and collected only after success. When Resolve
    // raises, the lists therefore stay empty instead of showing the previous host's data.
    ClearResults();
    AddQuestion(*FQuery, FTranslateIDN ? TqmIdnTranslator::EncodeDomain(AHost) : AHost, AType,
                FIsRecursiveDesired);
    Resolve();
    CollectResults();
}

std::string TqmDnsQuery::ResolveTXT(const std::string& AHost) {
    Resolve(AHost, cDnsTypeTXT);
    std::vector<std::string> texts;
    const TqmDnsRecordList& answers = FResponse->Answers();
    for (int i = 0; i < answers.Count(); ++i)
        if (const auto* txt = dynamic_cast<const TqmDnsTXTRecord*>(answers.Items(i)))
            texts.push_back(txt->Text());
    // A single text is returned unchanged. Several are each passed through QuoteText and joined
    // with commas, and a reply without TXT records gives an empty string.
    if (texts.size() == 1)
        return texts.front();
    std::string result;
    for (const std::string& text : texts) {
        if (!result.empty())
            result += ',';
        result += QuoteText(text);
    }
    return result;
}

// Server choice and referrals --------------------------------------------------

void TqmDnsQuery::GetDnsServers(TStrings& AList) {
    // A file that cannot be opened yields no lines and leaves the list as it was.
    std::ifstream file(FResolverConfigFile);
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string keyword, address;
        // Takes the first two words of a line, so anything after the address is ignored. A line
        // with fewer words fails the extraction, and an address already listed is not added twice.
        if (words >> keyword >> address && keyword == "nameserver" && AList.IndexOf(address) < 0)
            AList.Add(address);
    }
}

// Sends the query already in FQuery, either to FServer alone or to the listed servers in turn.
// NameServerAddress calls it again for nested look-ups, so it must not clear the results.
void TqmDnsQuery::Resolve() {
    // The servers found stay in FRootNameServers, so later calls do not read the file again unless
    // it named none.
    if (FAutodetectServer && FServer.empty() && FRootNameServers.Empty())
        GetDnsServers(FRootNameServers);
    if (!FServer.empty() || FRootNameServers.Empty()) {
        // Following referrals overwrites FServer, so the caller's choice is put back after success
        // and after failure alike.
        const std::string saved = FServer;
        try {
            ReferralStep(0);
        } catch (...) {
            SetServer(saved);
            throw;
        }
        SetServer(saved);
        return;
    }
    // Every server is tried; a time-out or "No such name" from the last one is
    // still the answer, not an empty reply.
    const std::vector<std::string> servers = FRootNameServers.Lines();
    std::exception_ptr failure;
    for (const std::string& server : servers) {
        SetServer(server);
        try {
            ReferralStep(0);
            // Referrals may have moved FServer elsewhere. The listed server that led to the answer
            // is set again and kept, so the next call takes the single-server branch above.
            SetServer(server);
            return;
        } catch (const EqmSocketError&) {
            // EqmDnsError derives from EqmSocketError, so an error code in a reply moves on to the
            // next server just as a time-out does. The server is emptied so that a later call
            // starts with the list again.
            failure = std::current_exception();
            SetServer({});
        }
    }
    // The list is not empty on this path and each success returns, so a failure has been stored by
    // now.
    std::rethrow_exception(failure);
}

// One exchange plus, if it brought no answers, the referrals behind it. With FMaxRecursiveQueries
// at 2, depths 0, 1 and 2 each make their exchange, and FollowReferral stops at depth 2 because 2
// + 1 exceeds 2.
void TqmDnsQuery::ReferralStep(int ADepth) {
    if (ADepth > FMaxRecursiveQueries)
        return;
    Exchange();
    if (FUseRecursiveQueries && FResponse->Answers().Count() == 0)
        FollowReferral(ADepth);
}

void TqmDnsQuery::FollowReferral(int ADepth) {
    // The deepest level is not passed, so the last referral stays the reply.
    if (ADepth + 1 > FMaxRecursiveQueries)
        return;
    // The names are copied first because FResponse is replaced while the loop runs. A reply
    // without NS records leaves the list empty and stays the result.
    std::vector<std::string> nameServers;
    for (int i = 0; i < FResponse->NameServers().Count(); ++i)
        if (const auto* ns = dynamic_cast<const TqmDnsNSRecord*>(FResponse->NameServers().Items(i)))
            nameServers.push_back(ns->NameServer());
    std::exception_ptr failure;
    for (const std::string& nameServer : nameServers) {
        // Looks for the address in FResponse, which must hold the referral again at the start of
        // each pass.
        const std::string address = NameServerAddress(nameServer);
        if (address.empty())
            continue;
        try {
            SetServer(address);
            FNameServerInfo = std::make_unique<TqmHostInfo>(address, nameServer);
            // The referral is set aside and the next exchange fills a fresh response. Success
            // drops the referral; failure puts it back, so the additional records are there for
            // the next name server.
            std::unique_ptr<TqmDnsMessage> referral =
                std::exchange(FResponse, std::make_unique<TqmDnsMessage>());
            try {
                ReferralStep(ADepth + 1);
            } catch (...) {
                FResponse = std::move(referral);
                throw;
            }
            return;
        } catch (const EqmSocketError&) {
            // Only the latest failure is kept; an earlier one is replaced when a further server
            // fails too.
            failure = std::current_exception();
        }
    }
    // Delegated servers that were found but all failed give their failure, not
    // the referral.
    if (failure)
        std::rethrow_exception(failure);
}

// Gives the address from the referral's own additional section if it is there, otherwise from a
// separate A query. An empty result means that no address was found and the caller should pass
// this server over.
std::string TqmDnsQuery::NameServerAddress(const std::string& ANameServer) {
    if (const auto* glue = dynamic_cast<const TqmDnsARecord*>(
            FResponse->AdditionalRecords().FindItem(ANameServer, cDnsTypeA)))
        return glue->IPAddress();
    // Each lookup of a name server's address may meet referrals of its own:
    // the nesting is bounded like the referral depth.
    if (FAddressLookups >= FMaxRecursiveQueries)
        return {};
    auto query = std::make_unique<TqmDnsMessage>();
    AddQuestion(*query, ANameServer, cDnsTypeA, FIsRecursiveDesired);
    // From here until return, FQuery and FResponse are the look-up's own messages. The returned
    // address is copied before they are destroyed and the referral comes back.
    const TFreshMessages fresh(FQuery, FResponse, std::move(query));
    const TNesting nesting(FAddressLookups);
    try {
        // With no server set, the look-up starts from the listed servers instead of the one that
        // sent the referral. FServer is not restored here; FollowReferral sets it before its next
        // exchange.
        SetServer({});
        Resolve();
    } catch (const EqmSocketError&) {
        return {}; // a server that cannot be found is passed over
    }
    if (FResponse->Answers().Count() > 0)
        if (const auto* a = dynamic_cast<const TqmDnsARecord*>(FResponse->Answers().Items(0)))
            return a->IPAddress();
    return {};
}

// One exchange -----------------------------------------------------------------

void TqmDnsQuery::Exchange() {
    // Tests the pointers directly, since UdpClient() and TcpClient() would create a client just to
    // close it.
    auto closeClients = [this] {
        if (FUdpClient)
            FUdpClient->Close();
        if (FTcpClient)
            FTcpClient->Close();
    };
    try {
        // ExchangeUdp returns false only for a truncated reply under dpAutodetect, and the same
        // query then goes out over TCP.
        if (FProtocol == dpUseTcp || !ExchangeUdp())
            ExchangeTcp();
    } catch (...) {
        try {
            closeClients();
        } catch (const EqmSocketError&) {
            // The failure that ended the exchange is the one reported.
        }
        // The inner handler has ended by now, so this passes on the exchange's own exception and
        // not the one from closing.
        throw;
    }
    closeClients();
}

// Parses AData into FResponse and returns false when it does not answer the query, which tells the
// caller to go on reading. An error code in a matching reply is raised, except in a truncated one
// when AAcceptTruncated is set.
bool TqmDnsQuery::TakeReply(TMemoryStream& AData, bool AAcceptTruncated) {
    auto report = [&] {
        // The handler gets the data from its first byte. Over TCP that includes the two length
        // bytes which parsing skipped.
        AData.SetPosition(0);
        DoReceivePacket(AData);
    };
    try {
        FResponse->Parse(AData);
    } catch (const EqmDnsError&) {
        // Parse keeps the message when it raises for a response code, so it can still be matched
        // here. Without this test a stray error reply would end the wait for the real one.
        if (!IsReplyTo(*FQuery, *FResponse)) {
            FResponse->Clear();
            return false;
        }
        report();
        // A cut reply is asked again over TCP, whatever it held.
        if (AAcceptTruncated && FResponse->Header().IsTruncated())
            return true;
        throw;
    }
    if (!IsReplyTo(*FQuery, *FResponse)) {
        FResponse->Clear();
        return false;
    }
    report();
    return true;
}

bool TqmDnsQuery::ExchangeUdp() {
    TqmUdpClient& client = UdpClient();
    client.Open();
    TMemoryStream query;
    // A query that does not fit 512 bytes raises here, before anything is sent.
    FQuery->Build(query, cUdpQuerySize);
    query.SetPosition(0);
    client.SendPacket(query);
    // The client's own OnSendPacket handler has run by now and may have moved the position.
    query.SetPosition(0);
    DoSendPacket(query);

    const bool autodetect = FProtocol == dpAutodetect;
    // Bounds the replies that TakeReply rejects, while the budget inside ReceivePacket bounds
    // stray senders within what this one leaves. If a wrong reply used 2000 of 5000, the next
    // ReceivePacket starts with 3000.
    TReadBudget budget(client.Connection());
    for (;;) {
        budget.Next();
        TMemoryStream reply;
        client.ReceivePacket(reply);
        if (TakeReply(reply, autodetect))
            break;
    }
    // Outside dpAutodetect a truncated reply counts as the final one.
    return !autodetect || !FResponse->Header().IsTruncated();
}

void TqmDnsQuery::ExchangeTcp() {
    TqmTcpClient& client = TcpClient();
    client.Open();
    TMemoryStream query;
    const uint8_t placeholder[cTcpLengthSize] = {0, 0};
    // Reserves the length field, whose value is known only after Build has written the message
    // behind it. The buffer limit is reduced by the same two bytes.
    query.WriteBuffer(placeholder, cTcpLengthSize);
    FQuery->Build(query, FBatchSize - cTcpLengthSize);
    const int64_t length = query.Size() - cTcpLengthSize;
    // High byte first: a message of 300 bytes gives 1 and 44, the order ReadTcpMessage expects.
    query.Memory()[0] = uint8_t(length >> 8);
    query.Memory()[1] = uint8_t(length);
    query.SetPosition(0);
    TqmTcpClientConnection& connection = client.Connection();
    connection.WriteData(&query);
    query.SetPosition(0);
    DoSendPacket(query);

    TReadBudget budget(connection);
    // Declared outside the loop so that bytes read beyond a rejected message are still there for
    // the next one.
    std::string pending;
    for (;;) {
        TMemoryStream reply;
        ReadTcpMessage(connection, budget, pending, reply);
        // Parsing starts behind the length field, at the message header.
        reply.SetPosition(cTcpLengthSize);
        if (TakeReply(reply, false))
            return;
    }
}

// Settings ---------------------------------------------------------------------

void TqmDnsQuery::SetServer(const std::string& AValue) {
    // Also called while referrals are followed, so existing clients are pointed at each new server
    // before the next exchange opens them.
    SetClientProperty(FServer, AValue);
}

void TqmDnsQuery::SetPort(int AValue) {
    SetClientProperty(FPort, AValue);
}

void TqmDnsQuery::SetBatchSize(int AValue) {
    SetClientProperty(FBatchSize, AValue);
}

void TqmDnsQuery::SetProtocol(TqmDnsProtocol AValue) {
    SetProperty(FProtocol, AValue);
}

void TqmDnsQuery::SetIsRecursiveDesired(bool AValue) {
    SetProperty(FIsRecursiveDesired, AValue);
}

void TqmDnsQuery::SetUseRecursiveQueries(bool AValue) {
    SetProperty(FUseRecursiveQueries, AValue);
}

void TqmDnsQuery::SetMaxRecursiveQueries(int AValue) {
    // Bounds both the referral depth and the nesting of name server address look-ups. At 0 no
    // referral is followed.
    SetProperty(FMaxRecursiveQueries, AValue);
}

void TqmDnsQuery::SetAutodetectServer(bool AValue) {
    SetProperty(FAutodetectServer, AValue);
}

void TqmDnsQuery::SetUsePrimaryServer(bool AValue) {
    SetProperty(FUsePrimaryServer, AValue);
}

void TqmDnsQuery::SetRootNameServers(const TStrings& AValue) {
    // Compares the lines, so assigning an equal list does not call Changed. The clients hold no
    // copy of this list and need no reconfiguring.
    if (FRootNameServers.Lines() == AValue.Lines())
        return;
    FRootNameServers.Assign(AValue);
    Changed();
}

void TqmDnsQuery::SetTranslateIDN(bool AValue) {
    SetProperty(FTranslateIDN, AValue);
}

void TqmDnsQuery::SetTimeOut(int AValue) {
    // Bounds the wait for a reply within one exchange. It starts anew for the TCP retry and for
    // each further server, so a whole resolve can take several times as long.
    SetClientProperty(FTimeOut, AValue);
}

void TqmDnsQuery::SetBitsPerSec(int AValue) {
    SetClientProperty(FBitsPerSec, AValue);
}

void TqmDnsQuery::SetUseIpV6(bool AValue) {
    SetClientProperty(FUseIpV6, AValue);
}

void TqmDnsQuery::SetLocalBinding(const std::string& AValue) {
    SetClientProperty(FLocalBinding, AValue);
}

void TqmDnsQuery::SetDisableGuiProcessing(bool AValue) {
    SetClientProperty(FDisableGuiProcessing, AValue);
}

void TqmDnsQuery::SetResolverConfigFile(const std::string& AValue) {
    // Takes effect the next time the file is read, which does not happen while FRootNameServers
    // still holds entries.
    SetProperty(FResolverConfigFile, AValue);
}

} // namespace qm
