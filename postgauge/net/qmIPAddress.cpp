/*
 * Turns numeric address text into socket address records and back, for IPv4 and IPv6. Creation
 * from text tries the getaddrinfo-based class first and the inet_addr-based one second, while
 * creation by family uses only the former, whose record can hold either family. That class has no
 * record until Parse or SetFamily gives it one, so either must come before SetPort. Both classes
 * drop the old address and port before they parse.
 */
#include "postgauge/net/qmIPAddress.h"

#include "postgauge/net/qmSocket.h"

#include <arpa/inet.h>
#include <cstring>

namespace qm {

namespace {

[[noreturn]] void RaiseInvalidFamily() {
    RaiseSocketError(cInvalidAddressFamily);
}

bool IsInetFamily(int AFamily) {
    return AFamily == AF_INET || AFamily == AF_INET6;
}

std::string IPv4ToString(const in_addr& AAddress) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &AAddress, text, sizeof text) ? text : "";
}

// Writes the group without leading zeros. Digits come out lowest first and are copied in reverse:
// 0xDB8 fills the buffer with 8, B, D and appends DB8. The do loop runs at least once, so 0 still
// gives a digit, and four places hold any 16-bit group.
void AppendGroup(std::string& AText, unsigned AGroup) {
    static const char digits[] = "0123456789ABCDEF";
    char buffer[4];
    int count = 0;
    do {
        buffer[count++] = digits[AGroup & 0xF];
        AGroup >>= 4;
    } while (AGroup != 0);
    while (count > 0)
        AText += buffer[--count];
}

void AppendSeparated(std::string& AText, unsigned AGroup) {
    if (!AText.empty())
        AText += ':';
    AppendGroup(AText, AGroup);
}

} // namespace

std::string IPv6ToString(const in6_addr& AAddress) {
    std::string text;
    int zeroRun = 0;
    bool canCompress = true;
    for (int i = 0; i < 8; ++i) {
        const unsigned group = unsigned(AAddress.s6_addr[2 * i]) << 8 | AAddress.s6_addr[2 * i + 1];
        // While compression is open, zeros are only counted; the next non-zero group or the end of
        // the loop decides how they are written.
        if (canCompress && group == 0) {
            ++zeroRun;
            continue;
        }
        if (canCompress && zeroRun == 1) {
            AppendSeparated(text, 0);
            canCompress = false;
        } else if (canCompress && zeroRun > 1) {
            // The group is joined on directly, since AppendSeparated would add a third colon. For
            // 2001:DB8:0:0:0:0:0:1 zeroRun is 5 when the last group comes, and the text becomes
            // 2001:DB8::1.
            text += "::";
            AppendGroup(text, group);
            canCompress = false;
            continue;
        }
        AppendSeparated(text, group);
    }
    // Zeros at the end had no later group to write them. Eight zero groups leave the text empty up
    // to here and give just "::".
    if (zeroRun == 1 && canCompress)
        text += ":0";
    else if (zeroRun > 1 && canCompress)
        text += "::";
    return text;
}

std::string SocketAddressToString(const sockaddr* AAddress) {
    if (!AAddress)
        return {};
    if (AAddress->sa_family == AF_INET)
        return IPv4ToString(reinterpret_cast<const sockaddr_in*>(AAddress)->sin_addr);
    if (AAddress->sa_family == AF_INET6)
        return IPv6ToString(reinterpret_cast<const sockaddr_in6*>(AAddress)->sin6_addr);
    return {};
}

// TqmIPAddress -----------------------------------------------------------------

void TqmIPAddress::SetAnyAddress(int AFamily) {
    SetFamily(AFamily);
}

// Checks only: the overrides call it before they store the port, so a negative one leaves the
// address as it was.
void TqmIPAddress::SetPort(int APort) {
    if (APort < 0)
        RaiseSocketError(cInvalidPort);
}

std::unique_ptr<TqmIPAddress> TqmIPAddress::CreateIpAddress(const std::string& AText) {
    std::unique_ptr<TqmIPAddress> address = std::make_unique<TqmIPAddress6>();
    if (address->Parse(AText))
        return address;
    address = std::make_unique<TqmIPAddress4>();
    if (address->Parse(AText))
        return address;
    RaiseSocketError(cInvalidHostAddress);
}

std::unique_ptr<TqmIPAddress> TqmIPAddress::CreateIpAddress(const std::string& AText, int AFamily) {
    return AText.empty() ? CreateAny(AFamily) : CreateIpAddress(AText);
}

std::unique_ptr<TqmIPAddress> TqmIPAddress::CreateByFamily(int AFamily) {
    auto address = std::make_unique<TqmIPAddress6>();
    address->SetFamily(AFamily);
    return address;
}

std::unique_ptr<TqmIPAddress> TqmIPAddress::CreateAny(int AFamily) {
    auto address = std::make_unique<TqmIPAddress6>();
    address->SetAnyAddress(AFamily);
    return address;
}

bool TqmIPAddress::IsIpAddress(const std::string& AText) {
    if (AText.empty())
        return false;
    return TqmIPAddress6().Parse(AText) || TqmIPAddress4().Parse(AText);
}

// TqmIPAddress4 ----------------------------------------------------------------

int TqmIPAddress4::Port() const {
    return ntohs(FAddress.sin_port);
}

void TqmIPAddress4::Clear() {
    std::memset(&FAddress, 0, sizeof FAddress);
}

// A failed parse leaves the record zeroed, with family 0.
bool TqmIPAddress4::Parse(const std::string& AText) {
    Clear();
    const in_addr_t address = inet_addr(AText.c_str());
    if (address == INADDR_NONE)
        return false;
    FAddress.sin_family = AF_INET;
    FAddress.sin_addr.s_addr = address;
    return true;
}

void TqmIPAddress4::SetFamily(int AFamily) {
    if (AFamily != AF_INET)
        RaiseInvalidFamily();
    Clear();
    FAddress.sin_family = AF_INET;
}

void TqmIPAddress4::SetAnyAddress(int AFamily) {
    SetFamily(AFamily);
    FAddress.sin_addr.s_addr = htonl(INADDR_ANY);
}

void TqmIPAddress4::SetPort(int APort) {
    TqmIPAddress::SetPort(APort);
    FAddress.sin_port = htons(uint16_t(APort));
}

std::string TqmIPAddress4::ToString() const {
    return IPv4ToString(FAddress.sin_addr);
}

// TqmIPAddress6 ----------------------------------------------------------------

int TqmIPAddress6::Port() const {
    if (Family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(Address())->sin_port);
    if (Family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(Address())->sin6_port);
    return 0;
}

bool TqmIPAddress6::Parse(const std::string& AText) {
    Clear();
    addrinfo hints{};
    // With no family in the hints, text of both families is taken; this flag rules out a name
    // server query.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(AText.c_str(), nullptr, &hints, &list) != 0)
        return false;
    FList.reset(list);
    return true;
}

void TqmIPAddress6::SetFamily(int AFamily) {
    if (!IsInetFamily(AFamily))
        RaiseInvalidFamily();
    // Parsing a fixed text makes getaddrinfo allocate a record of the right size and family, which
    // calls such as getsockname can then fill in.
    if (!Parse(AFamily == AF_INET6 ? "::" : "0.0.0.0"))
        RaiseSocketError(cInvalidHostAddress);
}

void TqmIPAddress6::SetAnyAddress(int AFamily) {
    SetFamily(AFamily);
    if (AFamily == AF_INET)
        reinterpret_cast<sockaddr_in*>(Address())->sin_addr.s_addr = htonl(INADDR_ANY);
}

void TqmIPAddress6::SetPort(int APort) {
    TqmIPAddress::SetPort(APort);
    // An empty address has family 0 and a null Address(), so this test must come before the casts
    // below.
    if (!IsInetFamily(Family()))
        RaiseSocketError(cInvalidHostAddress);
    const uint16_t port = htons(uint16_t(APort));
    if (Family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(Address())->sin_port = port;
    else
        reinterpret_cast<sockaddr_in6*>(Address())->sin6_port = port;
}

std::string TqmIPAddress6::ToString() const {
    return SocketAddressToString(Address());
}

} // namespace qm
