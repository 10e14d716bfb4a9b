#pragma once
// Helpers shared by the client component tests.

#include "postgauge/net/qmSocks.h"
#include "postgauge/net/qmTcpClient.h"
#include "support/qmScriptedServer.h"

#include <gtest/gtest.h>

#include <string>

// What arrived through the client until AText was part of it.
inline std::string ReadUntil(qm::TqmTcpClient& AClient, const std::string& AText) {
    qm::TMemoryStream data;
    for (int i = 0; i < 100 && data.DataString().find(AText) == std::string::npos; ++i)
        AClient.Connection().ReadData(&data);
    return data.DataString();
}

// At least ACount bytes of what arrived through the client.
inline std::string ReadAtLeast(qm::TqmTcpClient& AClient, size_t ACount) {
    qm::TMemoryStream data;
    for (int i = 0; i < 100 && size_t(data.Size()) < ACount; ++i)
        AClient.Connection().ReadData(&data);
    return data.DataString();
}

// Opens AClient and returns the SOCKS refusal it raised.
inline qm::EqmSocksFirewallError RefusalOf(qm::TqmTcpClient& AClient) {
    try {
        AClient.Open();
    } catch (const qm::EqmSocksFirewallError& e) {
        EXPECT_FALSE(AClient.Active());
        return e;
    }
    ADD_FAILURE() << "Open succeeded";
    return qm::EqmSocksFirewallError("", 0);
}

// A loopback port that was free a moment ago: connections to it are refused.
inline int ClosedPort() {
    TqmScriptedServer closed;
    return closed.Port();
}
