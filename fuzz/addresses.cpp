// Address lists: an address list text is split into items, and the items
// written as a list read back as the same items.
// Options: byte 0 the separators, byte 1 the CharSet of an encoded display name.

#include "postgauge/mail/qmEmailAddress.h"
#include "postgauge/mail/qmMailHeader.h"
#include "postgauge/mail/qmMailUtils.h"
#include "qmFuzz.h"

#include <string>

using namespace qm;

namespace {

const char* const Separators[] = {",;\r", ",", ";", ", ;"};

std::string Items(const TqmEmailAddressList& AList) {
    std::string items;
    for (int i = 0; i < AList.Count(); ++i)
        items += "[" + AList.Items(i).Name() + "] <" + AList.Items(i).Email() + ">\n";
    return items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmFuzzInput input(AData, ASize);
    const char* separators = Separators[input.Choice(4)];
    const char* charSet = FuzzCharSet(input.Option());
    const std::string text(input.Rest());

    FuzzDeclared([&] {
        for (const std::string& entry : SplitAddressList(text, separators)) {
            std::string name;
            std::string email;
            SplitFullAddress(entry, name, email);
            (void)GetIdnEmail(email);
            (void)EncodeEmail(entry, charSet, 76, cmNone);
        }
        (void)DecodeEmail(text, charSet);
    });

    // Header text carries no control characters other than TAB.
    for (const char c : text)
        if ((uint8_t(c) < 0x20 && c != '\t') || c == 0x7F)
            return 0;
    TqmEmailAddressList list;
    FuzzDeclared([&] { list.SetEmailAddresses(text); });
    const std::string written = list.EmailAddresses();
    TqmEmailAddressList again;
    FuzzDeclared([&] { again.SetEmailAddresses(written); });
    FuzzCheck(Items(again) == Items(list), "an address list reads back as other items",
              "written: " + written + "\nfirst:\n" + Items(list) + "again:\n" + Items(again));
    return 0;
}
