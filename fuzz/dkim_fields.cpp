// DKIM tag lists: a DKIM-Signature field value and a key record parse or fail
// with the suite's error; a parsed key record built again parses into the same
// record, and dkim-quoted-printable text decodes to what was encoded.
// Options: byte 0 bit 0 the signature field (0) or the key record (1).

#include "postgauge/dkim/qmDkimKey.h"
#include "postgauge/dkim/qmDkimSignature.h"
#include "postgauge/dkim/qmDkimUtils.h"
#include "qmFuzz.h"

#include <string>

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmFuzzInput input(AData, ASize);
    const uint8_t options = input.Option();
    const std::string text(input.Rest());

    const std::string encoded = TqmDkimQuotedPrintableEncoder::Encode(text);
    FuzzCheck(TqmDkimQuotedPrintableEncoder::Decode(encoded) == text,
              "dkim-quoted-printable text does not decode to itself", encoded);
    (void)TqmDkimQuotedPrintableEncoder::Decode(text);

    if ((options & 1) == 0) {
        TqmDkimSignature signature;
        FuzzDeclared([&] {
            signature.ParseSignatureField(text);
            (void)signature.GetHeaderCanonicalization();
            (void)signature.GetBodyCanonicalization();
            (void)signature.GetDomainText();
            (void)signature.GetUserIdentityText();
            (void)signature.GetSignedHeaderFieldsText();
            (void)signature.GetHashAlgorithm();
        });
        return 0;
    }
    TqmDkimKey key;
    try {
        key.ParseKeyRecord(text);
    } catch (const EqmError&) {
        return 0;
    }
    const std::string built = key.BuildKeyRecord();
    TqmDkimKey again;
    FuzzDeclared([&] { again.ParseKeyRecord(built); });
    FuzzCheck(again.BuildKeyRecord() == built, "a built key record parses into another", built);
    return 0;
}
