#pragma once
// Resolution of host names to IP address text, and the local host name.

#include <string>

class TStrings;

class TqmHostResolver {
public:
    virtual ~TqmHostResolver() = default;

    // An IP address text comes back unchanged; a name is looked up.
    virtual std::string GetHostIP(const std::string& AHost) = 0;
    // Every IPv6 and IPv4 address of the name, in the resolver's order.
    virtual void GetHostIPList(const std::string& AHost, TStrings& AList) = 0;

    static std::string ResolveHost(const std::string& AHost, bool AUseIpV6);
    // Empty when the name cannot be read.
    static std::string GetLocalHostName();
};

// Over getaddrinfo: prefers the first address of the wanted family and falls
// back to the first address of any family.
class TqmHostResolver6 : public TqmHostResolver {
public:
    explicit TqmHostResolver6(bool AUseIpV6) : FUseIpV6(AUseIpV6) {}

    std::string GetHostIP(const std::string& AHost) override;
    void GetHostIPList(const std::string& AHost, TStrings& AList) override;

    bool UseIpV6() const { return FUseIpV6; }

private:
    bool FUseIpV6;
};

inline std::string ResolveHost(const std::string& AHost, bool AUseIpV6) {
    return TqmHostResolver::ResolveHost(AHost, AUseIpV6);
}
inline std::string GetLocalHostName() {
    return TqmHostResolver::GetLocalHostName();
}
