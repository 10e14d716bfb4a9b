#pragma once
// Resolution of host names to IP address text, and the local host name.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

class TStrings;

// Address texts, one per address.
using TqmAddressList = std::vector<std::string>;
// A blocking look-up of every address of a name. It runs on a worker thread
// and may outlive the call that started it, so it touches nothing but what it
// holds itself; failures raise EqmSocketError with a resolver code.
using TqmHostLookUp = std::function<TqmAddressList(const std::string& AHost)>;

// getaddrinfo's IPv6 and IPv4 addresses of AHost, in its order.
TqmAddressList SystemHostLookUp(const std::string& AHost);
// AAddresses with the two families taken in turn, the preferred one first, as
// a client that tries them one after another wants them.
TqmAddressList InterleaveFamilies(const TqmAddressList& AAddresses, bool APreferIpV6);

// A look-up on a worker thread. DoneEvent turns readable when it has ended, so
// a wait can watch it beside the socket and the message queue. Destroying a
// running look-up abandons it: the worker ends on its own, with state of its own.
class TqmAsyncHostLookUp {
public:
    // Starts looking AHost up with ALookUp on a worker thread.
    TqmAsyncHostLookUp(const std::string& AHost, TqmHostLookUp ALookUp);
    ~TqmAsyncHostLookUp();
    TqmAsyncHostLookUp(const TqmAsyncHostLookUp&) = delete;
    TqmAsyncHostLookUp& operator=(const TqmAsyncHostLookUp&) = delete;

    // A descriptor that turns readable once the look-up has ended.
    int DoneEvent() const;
    // The look-up has ended.
    bool Done() const;
    // The addresses, or the look-up's error raised again; only once Done.
    TqmAddressList Result() const;

private:
    struct TState;
    std::shared_ptr<TState> FState;
};

// Turns host names into IP address text; failures raise EqmSocketError with a resolver code.
class TqmHostResolver {
public:
    virtual ~TqmHostResolver() = default;

    // An IP address text comes back unchanged; a name is looked up.
    virtual std::string GetHostIP(const std::string& AHost) = 0;
    // Every IPv6 and IPv4 address of the name, in the resolver's order.
    virtual void GetHostIPList(const std::string& AHost, TStrings& AList) = 0;

    // GetHostIP of a TqmHostResolver6 preferring IPv6 when AUseIpV6 is set, else IPv4.
    static std::string ResolveHost(const std::string& AHost, bool AUseIpV6);
    // Empty when the name cannot be read.
    static std::string GetLocalHostName();
};

// Over getaddrinfo: prefers the first address of the wanted family and falls
// back to the first address of any family.
class TqmHostResolver6 : public TqmHostResolver {
public:
    // A resolver that prefers IPv6 when AUseIpV6 is set, else IPv4.
    explicit TqmHostResolver6(bool AUseIpV6) : FUseIpV6(AUseIpV6) {}

    std::string GetHostIP(const std::string& AHost) override;
    void GetHostIPList(const std::string& AHost, TStrings& AList) override;

    // IPv6 addresses come first.
    bool UseIpV6() const { return FUseIpV6; }

private:
    bool FUseIpV6;
};

// TqmHostResolver::ResolveHost.
inline std::string ResolveHost(const std::string& AHost, bool AUseIpV6) {
    return TqmHostResolver::ResolveHost(AHost, AUseIpV6);
}
// TqmHostResolver::GetLocalHostName.
inline std::string GetLocalHostName() {
    return TqmHostResolver::GetLocalHostName();
}

} // namespace qm
