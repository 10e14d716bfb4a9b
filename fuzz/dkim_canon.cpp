// DKIM canonicalization of any header and body: the named fields, and the body
// at once and in blocks, which must agree.
// Options: byte 0 bit 0 simple (0) or relaxed (1); then the signed field names
// joined by ":" up to a NUL, then the message.

#include "postgauge/dkim/qmDkimCanonicalizer.h"
#include "postgauge/text/qmUtils.h"
#include "qmFuzz.h"

#include <memory>
#include <string>

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmFuzzInput input(AData, ASize);
    const uint8_t options = input.Option();
    TStringList names;
    SplitText(input.Part(), names, ':');
    TStringList lines = FuzzLines(input.Rest());

    std::unique_ptr<TqmDkimCanonicalizer> canonicalizer;
    if (options & 1)
        canonicalizer = std::make_unique<TqmDkimRelaxedCanonicalizer>();
    else
        canonicalizer = std::make_unique<TqmDkimSimpleCanonicalizer>();
    FuzzDeclared([&] { (void)canonicalizer->CanonicalizeHeaders(lines, names); });
    std::string whole;
    FuzzDeclared([&] { whole = canonicalizer->CanonicalizeBody(lines); });
    std::string blocks;
    FuzzDeclared([&] {
        canonicalizer->WriteBody(lines, [&](const TqmByteArray& ABlock, size_t ACount) {
            blocks.append(ABlock.begin(), ABlock.begin() + std::ptrdiff_t(ACount));
            return true;
        });
    });
    FuzzCheck(blocks == whole, "the body in blocks differs from the body at once");
    return 0;
}
