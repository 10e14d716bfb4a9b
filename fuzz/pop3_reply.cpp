// POP3 replies through the client's own reply reader: the input is what the
// server says to a session that logs in, reads the statistics and retrieves
// the first message into a message component or a stream, its pieces
// separated by FF FE (see TqmFuzzPeer).
// Options: byte 0 the batch size; byte 1 bits 0-3 the CharSet, bit 4 SASL,
// bit 5 into a stream.

#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmPop3.h"
#include "qmFuzz.h"
#include "qmFuzzPeer.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    static TqmFuzzPeer peer;
    TqmFuzzInput input(AData, ASize);
    const int batchSize = 1 + input.Option() % 64;
    const uint8_t options = input.Option();
    peer.Start(std::string(input.Rest()));
    {
        TqmMailMessage message;
        TMemoryStream stream;
        TqmPop3 pop3;
        pop3.SetServer("127.0.0.1");
        pop3.SetPort(peer.Port());
        pop3.SetTimeOut(FuzzPeerTimeOut);
        pop3.SetDisableGuiProcessing(true);
        pop3.SetBatchSize(batchSize);
        pop3.SetCharSet(FuzzCharSet(options & 0x0F));
        pop3.SetUseSasl(options & 0x10);
        pop3.SetUserName("user");
        pop3.SetPassword("password");
        FuzzDeclared([&] {
            pop3.Open();
            (void)pop3.GetMessageCount();
            (void)pop3.GetMessageSize(1);
            if (options & 0x20)
                pop3.RetrieveToStream(1, stream);
            else
                pop3.Retrieve(1, &message);
        });
        FuzzDeclared([&] { pop3.Close(); });
    }
    peer.Finish();
    return 0;
}
