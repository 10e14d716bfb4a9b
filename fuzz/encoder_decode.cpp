// Transfer decoding of any text: base64, quoted-printable, uuencode and plain.
// Options: byte 0 bits 0-2 the method, bit 3 ErrorProcessing, bit 4
// SuppressCrlf; byte 1 the base64 batch size.

#include "postgauge/text/qmEncoder.h"
#include "qmFuzz.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmFuzzInput input(AData, ASize);
    const uint8_t options = input.Option();
    const int batchSize = input.Option();
    TqmEncoder encoder;
    encoder.SetEncodeMethod(TqmEncodeMethod((options & 7) % 5));
    encoder.SetErrorProcessing(options & 8 ? epContinue : epStop);
    encoder.SetSuppressCrlf(options & 16);
    encoder.SetBatchSize(batchSize);
    FuzzDeclared([&] {
        TMemoryStream source;
        source.WriteString(input.Rest());
        source.SetPosition(0);
        TMemoryStream destination;
        encoder.Decode(source, destination);
    });
    return 0;
}
