#pragma once
// IP address objects for IPv4 and IPv6: parsing, ports and text forms.

#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace qm {

// An IP socket address of either family.
class TqmIPAddress {
public:
    virtual ~TqmIPAddress() = default;
    TqmIPAddress(const TqmIPAddress&) = delete;
    TqmIPAddress& operator=(const TqmIPAddress&) = delete;

    // The address is IPv6.
    virtual bool IsIPv6() const = 0;
    // The socket address record for the socket calls; nullptr when empty.
    virtual sockaddr* Address() = 0;
    virtual const sockaddr* Address() const = 0;
    // The address family (AF_INET, AF_INET6); 0 when empty.
    virtual int Family() const = 0;
    // The length of the socket address record.
    virtual int AddressLength() const = 0;
    // In host byte order.
    virtual int Port() const = 0;
    // Empties the address.
    virtual void Clear() = 0;
    // Numeric text only: no name lookup happens.
    virtual bool Parse(const std::string& AText) = 0;
    // The unspecified address of a family.
    virtual void SetFamily(int AFamily) = 0;
    virtual void SetAnyAddress(int AFamily);
    // Only the low 16 bits of a non-negative port count.
    virtual void SetPort(int APort);
    // The address as text, without the port.
    virtual std::string ToString() const = 0;

    // IPv6 is there on this system.
    static bool IsIPv6Supported() { return true; }
    // Parsed as IPv6 (which takes IPv4 text too), then as IPv4; raises
    // "Invalid host address" (-2) when neither parses.
    static std::unique_ptr<TqmIPAddress> CreateIpAddress(const std::string& AText);
    // The one-argument form for a non-empty text, else CreateAny(AFamily).
    static std::unique_ptr<TqmIPAddress> CreateIpAddress(const std::string& AText, int AFamily);
    // The unspecified address of AFamily.
    static std::unique_ptr<TqmIPAddress> CreateByFamily(int AFamily);
    // The wildcard address of AFamily, to bind to.
    static std::unique_ptr<TqmIPAddress> CreateAny(int AFamily);
    // AText is an IPv6 or IPv4 address in numeric form.
    static bool IsIpAddress(const std::string& AText);

protected:
    TqmIPAddress() = default;
};

// One IPv4 socket address record; parses with inet_addr.
class TqmIPAddress4 : public TqmIPAddress {
public:
    TqmIPAddress4() { Clear(); }

    bool IsIPv6() const override { return false; }
    sockaddr* Address() override { return reinterpret_cast<sockaddr*>(&FAddress); }
    const sockaddr* Address() const override {
        return reinterpret_cast<const sockaddr*>(&FAddress);
    }
    int Family() const override { return FAddress.sin_family; }
    int AddressLength() const override { return int(sizeof FAddress); }
    int Port() const override;
    void Clear() override;
    bool Parse(const std::string& AText) override;
    void SetFamily(int AFamily) override;
    void SetAnyAddress(int AFamily) override;
    void SetPort(int APort) override;
    std::string ToString() const override;

private:
    sockaddr_in FAddress;
};

// The address list of getaddrinfo (owned); only its first entry is used.
class TqmIPAddress6 : public TqmIPAddress {
public:
    TqmIPAddress6() = default;

    bool IsIPv6() const override { return Family() == AF_INET6; }
    sockaddr* Address() override { return FList ? FList->ai_addr : nullptr; }
    const sockaddr* Address() const override { return FList ? FList->ai_addr : nullptr; }
    int Family() const override { return FList ? FList->ai_family : 0; }
    int AddressLength() const override { return FList ? int(FList->ai_addrlen) : 0; }
    int Port() const override;
    void Clear() override { FList.reset(); }
    bool Parse(const std::string& AText) override;
    void SetFamily(int AFamily) override;
    void SetAnyAddress(int AFamily) override;
    void SetPort(int APort) override;
    std::string ToString() const override;

private:
    struct TFreeAddrInfo {
        void operator()(addrinfo* AList) const { freeaddrinfo(AList); }
    };
    std::unique_ptr<addrinfo, TFreeAddrInfo> FList;
};

// The IPv6 text form of 16 address bytes: upper-case groups, the first run of
// two or more zero groups written as "::".
std::string IPv6ToString(const in6_addr& AAddress);
// The text form of a socket address record of either family (empty for others).
std::string SocketAddressToString(const sockaddr* AAddress);

} // namespace qm
