/*
 * Checks the conversion of domain names to their ASCII form, from a single digit and label up to a
 * whole domain. EncodeDomain treats the labels between the dots one at a time. The input bytes are
 * read in TqmTranslator's system code page, which the whole process shares; the UTF-8 literals
 * here rely on it being UTF-8, so the test that changes it puts it back.
 */
#include "postgauge/text/qmIdnTranslator.h"
#include "postgauge/text/qmTranslator.h"

#include <gtest/gtest.h>

#include <string>

using namespace qm;

namespace {

// An input and its expected form, used for single labels and for whole domains.
struct LabelCase {
    const char* Input;
    const char* Expected;
};

// The samples of RFC 3492, section 7.1, whose expected forms carry no
// mixed-case annotation (I is written here in lower case, as no case folding
// is done).
const LabelCase Rfc3492Samples[] = {
    {"ليهمابتكلموشعربي؟", "xn--egbpdaj6bu4bxfgehfvwxn"},
    {"他们为什么不说中文", "xn--ihqwcrb4cv8a8dqg056pqjye"},
    {"他們爲什麽不說中文", "xn--ihqwctvzc91f659drss3x8bo0yb"},
    {"Pročprostěnemluvíčesky", "xn--Proprostnemluvesky-uyb24dma41a"},
    {"למההםפשוטלאמדבריםעברית", "xn--4dbcagdahymbxekheh6e0a7fei0b"},
    {"почемужеонинеговорятпорусски", "xn--b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"PorquénopuedensimplementehablarenEspañol",
     "xn--PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"TạisaohọkhôngthểchỉnóitiếngViệt", "xn--TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"3年B組金八先生", "xn--3B-ww4c5e180e575a65lsy2b"},
    {"安室奈美恵-with-SUPER-MONKEYS", "xn---with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"Hello-Another-Way-それぞれの場所", "xn--Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"ひとつ屋根の下2", "xn--2-u9tlzr9756bt3uc0v"},
    {"MajiでKoiする5秒前", "xn--MajiKoi5-783gue6qz075azm5e"},
    {"パフィーdeルンバ", "xn--de-jg4avhby1noc0d"},
    {"そのスピードで", "xn--d9juau41awczczp"},
    {"-> $1.00 <-", "-> $1.00 <-"},
    {"über", "xn--ber-goa"},
    {"münchen", "xn--mnchen-3ya"},
    {"MixedCase-ASCII", "MixedCase-ASCII"},
    {"", ""},
    // A character outside the basic plane (four UTF-8 bytes) is one code point.
    {"😀", "xn--e28h"},
};

// Plain ASCII labels pass unchanged. In "über" the basic letters "ber" come first, then a hyphen,
// then "goa": the digits 6, 14 and 0 of the delta (252 - 128) * 4 = 496.
TEST(IdnTranslator, EncodesLabelsLikeRfc3492) {
    for (const LabelCase& c : Rfc3492Samples)
        EXPECT_EQ(TqmIdnTranslator::EncodeLabel(c.Input), c.Expected) << c.Input;
}

TEST(IdnTranslator, EncodesOnlyTheLabelsThatNeedIt) {
    // Empty labels, the dot at the end and the case of ASCII labels are kept.
    const LabelCase cases[] = {
        {"www.bücher.example", "www.xn--bcher-kva.example"},
        {"münchen.de.", "xn--mnchen-3ya.de."},
        {"Example.COM", "Example.COM"},
        {"a..b", "a..b"},
        {"", ""},
    };
    for (const LabelCase& c : cases)
        EXPECT_EQ(TqmIdnTranslator::EncodeDomain(c.Input), c.Expected) << c.Input;
}

TEST(IdnTranslator, ReadsCodePointsFromTheSystemCodePage) {
    const std::string saved = TqmTranslator::SystemCodePage();
    TqmTranslator::SetSystemCodePage("windows-1252");
    // The literal is split because 'b' and 'e' are hexadecimal digits and would be read as part of
    // the escape.
    const std::string latin1Umlaut = "\xFC"
                                     "ber";
    const std::string encoded = TqmIdnTranslator::EncodeLabel(latin1Umlaut);
    TqmTranslator::SetSystemCodePage(saved);
    EXPECT_EQ(encoded, "xn--ber-goa");
}

TEST(IdnTranslator, AsciiTestAndDigits) {
    EXPECT_TRUE(TqmIdnTranslator::IsAsciiText(""));
    // 7F is the last ASCII value and still counts.
    EXPECT_TRUE(TqmIdnTranslator::IsAsciiText("abc~\x7F"));
    EXPECT_FALSE(TqmIdnTranslator::IsAsciiText("ab\xC3\xA9"));
    // Digits 0 to 25 are letters and 26 to 35 are the figures; 36 is the first value out of range.
    EXPECT_EQ(TqmIdnTranslator::EncodeDigit(0), 'a');
    EXPECT_EQ(TqmIdnTranslator::EncodeDigit(25), 'z');
    EXPECT_EQ(TqmIdnTranslator::EncodeDigit(26), '0');
    EXPECT_EQ(TqmIdnTranslator::EncodeDigit(35), '9');
    try {
        TqmIdnTranslator::EncodeDigit(36);
        FAIL() << "no error for digit 36";
    } catch (const EqmIdnError& e) {
        EXPECT_STREQ(e.what(), "Bad input value for the IDN translator");
    }
}

TEST(IdnTranslator, OverflowIsReportedInsteadOfWrapping) {
    // U+10FFFF after 2000 basic characters drives delta past 2^31 at once.
    std::string label(2000, 'a');
    // The delta would be (1114111 - 128) * 2001 = 2229079983, just above 2147483648.
    label += "\xF4\x8F\xBF\xBF";
    EXPECT_THROW(TqmIdnTranslator::EncodeLabel(label), EqmIdnError);
}

} // namespace
