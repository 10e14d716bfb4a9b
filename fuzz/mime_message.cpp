// Parsing a message source into the model, with the text and every body read
// back as the command-line tool reads them.
// Options: byte 0 bits 0-3 the message CharSet, bits 4-5 ErrorProcessing.

#include "qmFuzz.h"
#include "qmFuzzMessage.h"

using namespace qm;

namespace {

void ReadBodies(const TqmMessageBodies& ABodies) {
    for (int i = 0; i < ABodies.Count(); ++i) {
        TqmMessageBody& body = ABodies[i];
        (void)body.Encoding();
        if (auto* text = dynamic_cast<TqmTextBody*>(&body))
            (void)text->Strings().Text();
        else if (auto* attachment = dynamic_cast<TqmAttachmentBody*>(&body))
            (void)attachment->FileName();
        else if (auto* multipart = dynamic_cast<TqmMultipartBody*>(&body))
            ReadBodies(multipart->Bodies());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    if (ASize > FuzzMessageMaxSize)
        return 0;
    TqmFuzzInput input(AData, ASize);
    const uint8_t options = input.Option();
    TqmMailMessage message;
    TqmFuzzAttachments attachments;
    attachments.Attach(message);
    message.SetCharSet(FuzzCharSet(options & 0x0F));
    message.SetErrorProcessing(TqmMessageErrorProcessing((options >> 4) % 3));
    FuzzDeclared([&] {
        message.SetMessageSource(FuzzLines(input.Rest()));
        (void)message.MessageText().Text();
        ReadBodies(message.Bodies());
        (void)message.ToList().EmailAddresses();
    });
    return 0;
}
