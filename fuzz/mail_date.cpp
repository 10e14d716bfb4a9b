// Mail dates: any text parses into a date or fails with the suite's error,
// and a parsed date written as a mail date reads back as the same date.

#include "postgauge/core/qmDateTime.h"
#include "postgauge/text/qmUtils.h"
#include "qmFuzz.h"

#include <cmath>
#include <cstdlib>
#include <string>

using namespace qm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Local time without daylight saving: a written date names one instant.
    setenv("TZ", "UTC", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    const std::string text(reinterpret_cast<const char*>(AData), ASize);
    FuzzDeclared([&] { (void)ParseTimeText(text); });
    (void)TimeZoneBiasToDateTime(text);
    TDateTime local = 0;
    TDateTime zone = 0;
    try {
        MailTimeToDateTime(text, local, zone);
    } catch (const EqmError&) {
        return 0;
    }
    // Only dates a mail header can carry: years 1 to 9999.
    if (!(local >= EncodeDate(1, 1, 2) && local < EncodeDate(9999, 12, 31)))
        return 0;
    const std::string written = DateTimeToMailTime(local);
    TDateTime again = 0;
    TDateTime againZone = 0;
    try {
        MailTimeToDateTime(written, again, againZone);
    } catch (const EqmError&) {
        FuzzFailure("a written mail date does not parse", written);
    }
    // The written form keeps whole seconds.
    FuzzCheck(std::fabs(again - local) < 1.0 / 86400, "a written mail date reads back as another",
              written);
    return 0;
}
