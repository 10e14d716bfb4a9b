/*
 * Turns host names into address text through getaddrinfo and reads the local host name. LookUp
 * gets the whole list and owns it through TAddrInfoList, which frees it on every way out; the
 * methods then pick one entry or copy them all. A failed lookup raises a socket error.
 */
#include "net/qmHostResolver.h"

#include "core/qmStrings.h"
#include "net/qmIPAddress.h"
#include "net/qmSocket.h"

#include <memory>
#include <netdb.h>
#include <unistd.h>

namespace {

struct TFreeAddrInfo {
    void operator()(addrinfo* AList) const { freeaddrinfo(AList); }
};
using TAddrInfoList = std::unique_ptr<addrinfo, TFreeAddrInfo>;

TAddrInfoList LookUp(const std::string& AHost) {
    // The family stays zero, so both IPv4 and IPv6 entries come back and the caller chooses.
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

std::string TqmHostResolver::ResolveHost(const std::string& AHost, bool AUseIpV6) {
    return TqmHostResolver6(AUseIpV6).GetHostIP(AHost);
}

std::string TqmHostResolver::GetLocalHostName() {
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return {};
    // A name cut to fit may lack its terminator; at most 255 characters are kept.
    name[sizeof name - 1] = '\0';
    return name;
}

std::string TqmHostResolver6::GetHostIP(const std::string& AHost) {
    // Address text is returned even when it is not of the wanted family.
    if (TqmIPAddress::IsIpAddress(AHost))
        return AHost;
    const TAddrInfoList list = LookUp(AHost);
    const addrinfo* entry = FirstOfFamily(list.get(), FUseIpV6 ? AF_INET6 : AF_INET);
    if (!entry)
        entry = list.get();
    return entry ? SocketAddressToString(entry->ai_addr) : std::string();
}

void TqmHostResolver6::GetHostIPList(const std::string& AHost, TStrings& AList) {
    // Cleared before the lookup, so a failure leaves the list empty.
    AList.Clear();
    const TAddrInfoList list = LookUp(AHost);
    for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next)
        if (entry->ai_family == AF_INET6 || entry->ai_family == AF_INET)
            AList.Add(SocketAddressToString(entry->ai_addr));
}
