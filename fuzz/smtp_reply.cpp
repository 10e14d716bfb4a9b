// SMTP replies through the client's own reply reader: the input is what the
// server says to a session that logs in and sends one message, its pieces
// separated by FF FE (see TqmFuzzPeer).
// Options: byte 0 the batch size; byte 1 bits 0-3 the CharSet, bit 4 HELO
// instead of EHLO, bit 5 a login, bit 6 SkipFailedRecipients.

#include "postgauge/mail/qmSmtp.h"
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
        TqmSmtp smtp;
        smtp.SetServer("127.0.0.1");
        smtp.SetPort(peer.Port());
        smtp.SetTimeOut(FuzzPeerTimeOut);
        smtp.SetDisableGuiProcessing(true);
        smtp.SetBatchSize(batchSize);
        smtp.SetCharSet(FuzzCharSet(options & 0x0F));
        smtp.SetUseEHLO(!(options & 0x10));
        if (options & 0x20) {
            smtp.SetUserName("user");
            smtp.SetPassword("password");
        }
        smtp.SetSkipFailedRecipients(options & 0x40);
        smtp.SetMailFrom("a@example.org");
        smtp.MailToList().Add("b@example.org");
        smtp.MailToList().Add("c@example.org");
        smtp.MailData().Add("Subject: fuzz");
        smtp.MailData().Add("");
        smtp.MailData().Add("body");
        FuzzDeclared([&] {
            smtp.Open();
            smtp.Send(nullptr);
        });
        FuzzDeclared([&] { smtp.Close(); });
    }
    peer.Finish();
    return 0;
}
