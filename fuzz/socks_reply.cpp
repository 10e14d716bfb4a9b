// SOCKS replies: the input is what the proxy says while a client opens its
// connection through it, its pieces separated by FF FE (see TqmFuzzPeer).
// Options: byte 0 bits 0-1 SOCKS 4, 5 or 4a, bit 2 a user name and password,
// bit 3 a target name instead of an address; byte 1 the batch size.

#include "postgauge/net/qmTcpClient.h"
#include "qmFuzz.h"
#include "qmFuzzPeer.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    static TqmFuzzPeer peer;
    TqmFuzzInput input(AData, ASize);
    const uint8_t options = input.Option();
    const int batchSize = 1 + input.Option() % 64;
    const auto type = TqmFirewallType((options & 3) % 3);
    peer.Start(std::string(input.Rest()));
    {
        TqmTcpClient client;
        client.SetTimeOut(FuzzPeerTimeOut);
        client.SetDisableGuiProcessing(true);
        client.SetBatchSize(batchSize);
        TqmFirewallSettings& firewall = client.FirewallSettings();
        firewall.SetServer("127.0.0.1");
        firewall.SetPort(peer.Port());
        firewall.SetFirewallType(type);
        // Names go to the proxy as they are: nothing is resolved here.
        firewall.SetNeedResolveIP(true);
        if (options & 4) {
            firewall.SetUserName("user");
            firewall.SetPassword("password");
        }
        client.SetServer(options & 8 && type != ftSocks4 ? "target.example" : "192.0.2.1");
        client.SetPort(25);
        FuzzDeclared([&] { client.Open(); });
        FuzzDeclared([&] { client.Close(); });
    }
    peer.Finish();
    return 0;
}
