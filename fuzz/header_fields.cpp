// Header field lists: the index of a header, unfolded and decoded values, the
// items of a value, and a field added with folding that unfolds to its value.
// Options: byte 0 bits 0-3 the CharSet, bits 4-7 the fold limit; then the
// value to add (up to a NUL), then the header lines.

#include "postgauge/mail/qmMailHeader.h"
#include "qmFuzz.h"

#include <string>

using namespace qm;

namespace {

const char* const ItemNames[] = {"",      "boundary", "charset",   "name",
                                 "name*", "filename", "filename*", "type"};

void ReadFields(TqmMailHeaderFieldList& AList) {
    for (int i = 0; i < AList.Count(); ++i) {
        (void)AList.GetFieldName(i);
        const std::string value = AList.GetFieldValue(i);
        (void)AList.GetDecodedFieldValue(i);
        for (const char* item : ItemNames) {
            (void)AList.GetItemValue(value, item);
            (void)AList.DecodeFieldItem(value, item);
        }
    }
    TqmEmailAddressList addresses;
    AList.DecodeEmailListField("To", addresses);
    (void)AList.DecodeEmailField("From");
    (void)AList.DecodeField("Subject");
}

// A value without line breaks, control characters or blanks at its ends.
bool IsPlainValue(const std::string& AValue) {
    for (const char c : AValue)
        if (uint8_t(c) < 0x20 || c == 0x7F)
            return false;
    return AValue == TqmHeaderFieldList::TrimValue(AValue);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmFuzzInput input(AData, ASize);
    const uint8_t options = input.Option();
    const std::string added(input.Part());
    TStringList lines = FuzzLines(input.Rest());
    TqmMailHeaderFieldList list(FuzzCharSet(options & 0x0F));
    FuzzDeclared([&] {
        list.Parse(0, lines);
        ReadFields(list);
    });

    // Folding only before blanks: unfolding gives the value back.
    if (!IsPlainValue(added))
        return 0;
    TStringList header;
    TqmHeaderFieldList folded;
    folded.SetCharsPerLine(options >> 4 == 0 ? 0 : 10 + (options >> 4) * 6);
    folded.Parse(0, header);
    folded.AddField("X-Fuzz", added);
    FuzzCheck(folded.GetFieldValueByName("X-Fuzz") == added,
              "a folded field does not unfold to its value", header.Text());
    return 0;
}
