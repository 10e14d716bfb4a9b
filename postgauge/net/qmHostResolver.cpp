/*
 * Turns host names into address texts with getaddrinfo, either on the calling thread or on a
 * detached worker whose completion can be polled. The synchronous paths share one helper that
 * raises on failure and hands back a list that frees itself. The asynchronous path runs whatever
 * look-up function it is given, stores the addresses or the exception in a shared state under a
 * mutex, then signals an eventfd. A caller waits on that descriptor or checks Done before it
 * fetches Result.
 */
#include "postgauge/net/qmHostResolver.h"

#include "postgauge/core/qmStrings.h"
#include "postgauge/net/qmIPAddress.h"
#include "postgauge/net/qmSocket.h"

#include <exception>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qm {

namespace {

struct TFreeAddrInfo {
    void operator()(addrinfo* AList) const { freeaddrinfo(AList); }
};
using TAddrInfoList = std::unique_ptr<addrinfo, TFreeAddrInfo>;

TAddrInfoList LookUp(const std::string& AHost) {
    addrinfo hints{};
    // One entry per address, as the system resolver of the design gives them.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int result = getaddrinfo(AHost.c_str(), nullptr, &hints, &list);
    if (result != 0)
        RaiseSocketError(ResolverErrorCode(result));
    return TAddrInfoList(list);
}

const addrinfo* FirstOfFamily(const addrinfo* AList, int AFamily) {
    for (const addrinfo* entry = AList; entry; entry = entry->ai_next)
        if (entry->ai_family == AFamily)
            return entry;
    return nullptr;
}

} // namespace

TqmAddressList SystemHostLookUp(const std::string& AHost) {
    TqmAddressList addresses;
    const TAddrInfoList list = LookUp(AHost);
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next)
        if (entry->ai_family == AF_INET6 || entry->ai_family == AF_INET)
            addresses.push_back(SocketAddressToString(entry->ai_addr));
    return addresses;
}

// Order within each family is kept, and the longer family's remainder follows at the end. With
// IPv6 preferred, {4a, 4b, 6a} becomes {6a, 4a, 4b}.
TqmAddressList InterleaveFamilies(const TqmAddressList& AAddresses, bool APreferIpV6) {
    TqmAddressList preferred;
    TqmAddressList other;
    for (const std::string& address : AAddresses) {
        // A colon occurs in every IPv6 text and in no dotted IPv4 text, so no parsing is needed.
        const bool isIpV6 = address.find(':') != std::string::npos;
        (isIpV6 == APreferIpV6 ? preferred : other).push_back(address);
    }
    TqmAddressList result;
    result.reserve(AAddresses.size());
    for (size_t i = 0; i < preferred.size() || i < other.size(); ++i) {
        if (i < preferred.size())
            result.push_back(preferred[i]);
        if (i < other.size())
            result.push_back(other[i]);
    }
    return result;
}

// What the caller and the worker share; the worker holds it as long as it runs.
struct TqmAsyncHostLookUp::TState {
    TState() : DoneEvent(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (DoneEvent < 0)
            RaiseSocketError(errno);
    }
    ~TState() { ::close(DoneEvent); }

    const int DoneEvent;
    mutable std::mutex Lock;
    bool Done = false;
    TqmAddressList Addresses;
    std::exception_ptr Error;
};

TqmAsyncHostLookUp::TqmAsyncHostLookUp(const std::string& AHost, TqmHostLookUp ALookUp)
    : FState(std::make_shared<TState>()) {
    // The worker captures copies and its own reference to the state, not this, so the owner may be
    // destroyed while the look-up still runs.
    auto work = [state = FState, host = AHost, lookUp = std::move(ALookUp)] {
        TqmAddressList addresses;
        std::exception_ptr error;
        // An exception leaving the thread function would terminate the process, so it is stored
        // for Result to rethrow.
        try {
            addresses = lookUp(host);
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(state->Lock);
            state->Addresses = std::move(addresses);
            state->Error = error;
            state->Done = true;
        }
        // Signalled after Done is set, so a waiter woken by the descriptor finds the result in
        // place.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(state->DoneEvent, &one, sizeof one);
    };
    // A thread that cannot be started is reported as a socket error, like a failed look-up.
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        RaiseSocketError(e.code().value());
    }
}

// Does not wait for the worker; the last holder of the state closes the eventfd.
TqmAsyncHostLookUp::~TqmAsyncHostLookUp() = default;

int TqmAsyncHostLookUp::DoneEvent() const {
    return FState->DoneEvent;
}

bool TqmAsyncHostLookUp::Done() const {
    std::lock_guard lock(FState->Lock);
    return FState->Done;
}

// Before Done this returns an empty list without an error.
TqmAddressList TqmAsyncHostLookUp::Result() const {
    std::lock_guard lock(FState->Lock);
    if (FState->Error)
        std::rethrow_exception(FState->Error);
    return FState->Addresses;
}

std::string TqmHostResolver::ResolveHost(const std::string& AHost, bool AUseIpV6) {
    return TqmHostResolver6(AUseIpV6).GetHostIP(AHost);
}

std::string TqmHostResolver::GetLocalHostName() {
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return {};
    // A truncated name may come back without its terminator.
    name[sizeof name - 1] = '\0';
    return name;
}

std::string TqmHostResolver6::GetHostIP(const std::string& AHost) {
    if (TqmIPAddress::IsIpAddress(AHost))
        return AHost;
    const TAddrInfoList list = LookUp(AHost);
    const addrinfo* entry = FirstOfFamily(list.get(), FUseIpV6 ? AF_INET6 : AF_INET);
    // The family is a preference: a host with only IPv4 addresses still yields one when IPv6 was
    // asked for.
    if (!entry)
        entry = list.get();
    return entry ? SocketAddressToString(entry->ai_addr) : std::string();
}

void TqmHostResolver6::GetHostIPList(const std::string& AHost, TStrings& AList) {
    // Cleared first, so a look-up that raises leaves the list empty.
    AList.Clear();
    for (const std::string& address : SystemHostLookUp(AHost))
        AList.Add(address);
}

} // namespace qm
