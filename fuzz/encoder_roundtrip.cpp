// Encode, then decode: every method gives the bytes back, whatever they are,
// at any line length and with or without line breaks, unless it refuses them.
// Options: byte 0 bits 0-2 the method, bit 3 SuppressCrlf; byte 1 the line
// length; byte 2 the batch size for decoding.

#include "postgauge/text/qmEncoder.h"
#include "qmFuzz.h"

#include <string>

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmFuzzInput input(AData, ASize);
    const uint8_t options = input.Option();
    const int charsPerLine = input.Option();
    const int batchSize = input.Option();
    const std::string data(input.Rest());
    const auto method = TqmEncodeMethod((options & 7) % 5);
    TqmEncoder encoder;
    encoder.SetEncodeMethod(method);
    encoder.SetSuppressCrlf(options & 8);
    encoder.SetCharsPerLine(charsPerLine);
    encoder.SetBatchSize(batchSize);
    TMemoryStream source;
    source.WriteString(data);
    source.SetPosition(0);
    TMemoryStream encoded;
    try {
        encoder.Encode(source, encoded);
    } catch (const EqmError&) {
        return 0; // data a method refuses to encode
    }
    encoded.SetPosition(0);
    TMemoryStream decoded;
    encoder.Decode(encoded, decoded);
    FuzzCheck(decoded.DataString() == data, "encoded data does not decode to itself",
              encoded.DataString());
    return 0;
}
