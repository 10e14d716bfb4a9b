/*
 * Exercises building and parsing of DNS messages at the level of single bytes. Wire() turns a
 * compact hex notation into bytes, Reply() puts a fixed header and question before given answers,
 * and ParseInto() and BuildBytes() carry the bytes through a memory stream. AddRecord() and
 * RecordAt() write and read typed records in a message's four lists, and DnsErrorCode() turns an
 * expected exception into its code. The tests go from header flags through names, compression
 * pointers and record types to size limits, malformed and random replies, and copying. Many
 * expected values rest on byte offsets: the question starts at 12 and Reply()'s answers at 29.
 */
#include "postgauge/dns/qmDnsMessage.h"

#include "postgauge/core/qmExceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

using namespace qm;

namespace {

// Bytes from hex digits; blanks are ignored, 'text' in quotes is taken as is.
std::string Wire(std::string_view AHex) {
    std::string bytes;
    for (size_t i = 0; i < AHex.size(); ++i) {
        if (AHex[i] == ' ')
            continue;
        // Quoted text goes in without its length byte, which the caller writes in hex: 07'example'
        // gives 8 bytes. The closing quote must be there, as its position sets both the length
        // taken and where the loop goes on.
        if (AHex[i] == '\'') {
            const size_t end = AHex.find('\'', i + 1);
            bytes += AHex.substr(i + 1, end - i - 1);
            i = end;
            continue;
        }
        // The two digits of a byte must stand together; blanks may only come between bytes.
        bytes += char(std::stoi(std::string(AHex.substr(i, 2)), nullptr, 16));
        ++i;
    }
    return bytes;
}

void ParseInto(TqmDnsMessage& AMessage, const std::string& ABytes) {
    TMemoryStream stream(ABytes);
    AMessage.Parse(stream);
}

// A size of 0 is handed to Build as it is. A message of 810 bytes is refused under it just as
// under 512, so tests with long records pass a larger size.
std::string BuildBytes(TqmDnsMessage& AMessage, int ABufferSize = 0) {
    TMemoryStream stream;
    AMessage.Build(stream, ABufferSize);
    return stream.DataString();
}

// The error code of what AAction raises, which must be an EqmDnsError.
template <class F> int DnsErrorCode(F AAction, std::string* AMessage = nullptr) {
    // Only EqmDnsError is caught; another exception leaves the function and fails the test by
    // itself. When nothing is thrown, the failure is recorded here and the caller goes on with 0.
    try {
        AAction();
    } catch (const EqmDnsError& error) {
        if (AMessage)
            *AMessage = error.what();
        return error.ErrorCode();
    }
    ADD_FAILURE() << "no EqmDnsError";
    return 0;
}

// The list takes ownership, and the returned reference is valid only while the record stays in it.
// The cast needs no check because the object was made as a T on the same line. The TTL of 300 is
// expected again by later tests.
template <class T> T& AddRecord(TqmDnsRecordList& AList, const std::string& AName) {
    auto* record = static_cast<T*>(AList.Add(std::make_unique<T>()));
    record->SetName(AName);
    record->SetTTL(300);
    return *record;
}

// Throws when the record is of another class, which ends the test with a readable message instead
// of a null dereference.
template <class T> const T& RecordAt(const TqmDnsRecordList& AList, int AIndex) {
    const auto* record = dynamic_cast<const T*>(AList.Items(AIndex));
    if (!record)
        throw std::runtime_error("record " + std::to_string(AIndex) + " has another class");
    return *record;
}

// A reply to "example.com A": header, the question at offset 12, then ANSWERS.
std::string Reply(std::string_view AFlags, int AAnswers, std::string_view AAnswerBytes) {
    // The four counts follow the flags: one question, AAnswers answers, no name servers, no
    // additional records. AAnswers may differ from what AAnswerBytes holds, which the tests for
    // malformed replies use. The name takes 13 bytes and type and class 4, so answers start at 12
    // + 13 + 4 = 29, or 0x1D.
    char counts[32];
    std::snprintf(counts, sizeof counts, "0001 %04X 0000 0000", AAnswers);
    return Wire(std::string("BEEF ") + std::string(AFlags) + counts +
                "07'example'03'com'00 0001 0001") +
           Wire(AAnswerBytes);
}

} // namespace

TEST(DnsMessageHeader, FlagsWordOnTheWire) {
    struct Case {
        bool query, aa, tc, rd, ra;
        int opCode, responseCode;
        uint16_t flags;
    } cases[] = {
        {true, false, false, true, false, 0, 0, 0x0100},
        {false, false, false, false, false, 0, 0, 0x8000},
        {false, true, false, true, true, 0, 3, 0x8583},
        {false, false, true, false, false, 0, 0, 0x8200},
        {true, false, false, false, false, 1, 0, 0x0800},
        {true, false, false, false, false, 2, 0, 0x1000},
        {false, false, false, false, false, 0, 15, 0x800F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        TqmDnsMessage message;
        TqmDnsMessageHeader& header = message.Header();
        header.SetID(0x1234);
        header.SetIsQuery(c.query);
        header.SetIsAuthoritativeAnswer(c.aa);
        header.SetIsTruncated(c.tc);
        header.SetIsRecursionDesired(c.rd);
        header.SetIsRecursionAvailable(c.ra);
        header.SetOpCode(uint8_t(c.opCode));
        header.SetResponseCode(c.responseCode);
        const std::string bytes = BuildBytes(message);
        ASSERT_EQ(bytes.size(), 12u);
        EXPECT_EQ(bytes.substr(0, 2), Wire("1234"));
        // The flags word is big-endian, its high byte first, right after the two ID bytes.
        EXPECT_EQ(uint8_t(bytes[2]) << 8 | uint8_t(bytes[3]), c.flags);

        TqmDnsMessage parsed;
        // Parse throws on a nonzero response code, but only after it has filled the header, so the
        // checks below hold for these cases too.
        if (c.responseCode)
            EXPECT_THROW(ParseInto(parsed, bytes), EqmDnsError);
        else
            ParseInto(parsed, bytes);
        const TqmDnsMessageHeader& back = parsed.Header();
        EXPECT_EQ(back.ID(), 0x1234);
        EXPECT_EQ(back.IsQuery(), c.query);
        EXPECT_EQ(back.IsAuthoritativeAnswer(), c.aa);
        EXPECT_EQ(back.IsTruncated(), c.tc);
        EXPECT_EQ(back.IsRecursionDesired(), c.rd);
        EXPECT_EQ(back.IsRecursionAvailable(), c.ra);
        EXPECT_EQ(back.OpCode(), c.opCode);
        EXPECT_EQ(back.ResponseCode(), c.responseCode);
    }
}

TEST(DnsMessageHeader, OnlyTheTwoLowOpCodeBitsAreRead) {
    // Op-code field values 3 (both bits), 4 and 5 (bit 13 set) on the wire.
    struct Case {
        const char* flags;
        int opCode;
    } cases[] = {{"1800", 0}, {"2000", 0}, {"2800", 1}, {"3000", 2}, {"7800", 0}};
    // The op-code field starts at bit 11. 0x2800 holds 5, binary 101, whose two low bits give 1;
    // 0x3000 holds 6, binary 110, and gives 2. When both low bits are set, as in 0x1800 and
    // 0x7800, the result is 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        TqmDnsMessage message;
        ParseInto(message, Wire(std::string("0001") + c.flags + "0000 0000 0000 0000"));
        EXPECT_EQ(message.Header().OpCode(), c.opCode);
    }
}

TEST(DnsMessageHeader, ClearDrawsAFreshRandomID) {
    // IDs taken from the clock repeat within a millisecond; a spoofer could guess them.
    TqmDnsMessageHeader header;
    std::vector<int> ids;
    for (int i = 0; i < 16; ++i) {
        header.Clear();
        ids.push_back(header.ID());
        EXPECT_GE(header.ID(), 0);
        EXPECT_LE(header.ID(), 0xFFFF);
    }
    // std::unique drops only neighbours that are equal, hence the sort. Asking for more than 8
    // different IDs out of 16 leaves room for chance repeats among 65536 values.
    std::sort(ids.begin(), ids.end());
    EXPECT_GT(std::unique(ids.begin(), ids.end()) - ids.begin(), 8);
    EXPECT_FALSE(header.IsQuery());
    EXPECT_EQ(header.QueryCount(), 0);
}

TEST(DnsMessage, BuildsAQueryAndSetsTheCounts) {
    TqmDnsMessage message;
    message.Header().SetID(0xABCD);
    message.Header().SetIsQuery(true);
    message.Header().SetIsRecursionDesired(true);
    // The 7 must not reach the wire: Build counts the records in the lists, writes 0 and stores
    // that in the header as well.
    message.Header().SetAnswerCount(7); // recomputed from the lists
    TqmDnsRecord& question =
        AddRecord<TqmDnsTXTRecord>(message.Queries(), "sel._domainkey.example.com");
    // The record class sets its own type. Type 0x0010 and class 1 end the question, which has no
    // TTL or data, so the 300 from AddRecord does not appear.
    EXPECT_EQ(question.RecordType(), cDnsTypeTXT);
    EXPECT_EQ(BuildBytes(message), Wire("ABCD 0100 0001 0000 0000 0000"
                                        "03'sel'0A'_domainkey'07'example'03'com'00 0010 0001"));
    EXPECT_EQ(message.Header().AnswerCount(), 0);
}

TEST(DnsMessage, WritesNamesOnlyWhenEveryLabelFits) {
    // An empty or over-long label would end the name early or read as a pointer.
    const std::string longLabel(64, 'a');
    struct Case {
        std::string name;
        std::string wire; // empty: refused
    } cases[] = {
        {"example.com.", Wire("07'example'03'com'00")},
        {"", Wire("00")},
        {".", Wire("00")},
        {std::string(63, 'a') + ".b", Wire("3F") + std::string(63, 'a') + Wire("01'b'00")},
        {"a..b", ""},
        {".a", ""},
        {"a..", ""},
        {longLabel + ".com", ""},
    };
    // A label may have up to 63 bytes, 0x3F on the wire; 64 is refused. One dot at the end is
    // accepted and adds nothing, while "a.." has an empty label before the root.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TqmDnsMessage message;
        message.Header().SetID(0);
        AddRecord<TqmDnsARecord>(message.Queries(), c.name);
        if (c.wire.empty()) {
            EXPECT_EQ(DnsErrorCode([&] { BuildBytes(message); }), cDnsServerFailure);
        } else {
            // The first 12 bytes are the header; type A and class IN follow the name.
            EXPECT_EQ(BuildBytes(message).substr(12), c.wire + Wire("0001 0001"));
        }
    }
}

TEST(DnsMessage, QuestionClassesOnTheWire) {
    struct Case {
        TqmDnsRecordClass recordClass;
        const char* code;
    } cases[] = {{rcIN, "0001"}, {rcCH, "0003"}, {rcHS, "0004"}};
    for (const Case& c : cases) {
        TqmDnsMessage message;
        message.Header().SetID(0);
        AddRecord<TqmDnsTXTRecord>(message.Queries(), "a").SetRecordClass(c.recordClass);
        const std::string bytes = BuildBytes(message);
        // The class is the last field of a question, and the question ends this message.
        EXPECT_EQ(bytes.substr(bytes.size() - 2), Wire(c.code));
        TqmDnsMessage parsed;
        ParseInto(parsed, bytes);
        EXPECT_EQ(parsed.Queries().Items(0)->RecordClass(), c.recordClass);
    }
    TqmDnsMessage parsed; // an unknown class reads as IN
    ParseInto(parsed, Wire("0000 0000 0001 0000 0000 0000 01'a'00 0001 00FF"));
    EXPECT_EQ(parsed.Queries().Items(0)->RecordClass(), rcIN);
}

TEST(DnsMessage, AnswerNamesPointBackIntoTheQuestion) {
    TqmDnsMessage message;
    // The first answer starts at 29 and takes 16 bytes: 2 for the name, 10 for the fixed fields, 4
    // for the address. So "www" stands at 45, or 0x2D, and the third name's C02D leads to it and
    // from there on to the question at 12. The MX data is 2 bytes of preference, 5 for "mail" and
    // 2 for the pointer, 9 in all.
    ParseInto(message, Reply("8180", 3,
                             // example.com A 192.0.2.1
                             "C00C 0001 0001 00000E10 0004 C0000201"
                             // www.example.com CNAME example.com (data is a pointer)
                             "03'www'C00C 0005 0001 00000E10 0002 C00C"
                             // mail.www.example.com MX 10 mail.example.com
                             "04'mail'C02D 000F 0001 00000E10 0009 000A 04'mail'C00C"));
    ASSERT_EQ(message.Answers().Count(), 3);
    EXPECT_EQ(message.Queries().Items(0)->Name(), "example.com");
    const auto& a = RecordAt<TqmDnsARecord>(message.Answers(), 0);
    EXPECT_EQ(a.Name(), "example.com");
    EXPECT_EQ(a.IPAddress(), "192.0.2.1");
    EXPECT_EQ(a.TTL(), 3600);
    EXPECT_EQ(a.DataLength(), 4);
    const auto& cname = RecordAt<TqmDnsCNAMERecord>(message.Answers(), 1);
    EXPECT_EQ(cname.Name(), "www.example.com");
    EXPECT_EQ(cname.PrimaryName(), "example.com");
    const auto& mx = RecordAt<TqmDnsMXRecord>(message.Answers(), 2);
    EXPECT_EQ(mx.Name(), "mail.www.example.com");
    EXPECT_EQ(mx.Preference(), 10);
    EXPECT_EQ(mx.MailServer(), "mail.example.com");
}

TEST(DnsMessage, ResponseCodeRaisesWithTheMessageKept) {
    TqmDnsMessage message;
    std::string text;
    // The low four bits of 0x8183 are response code 3. The error is raised after the sections are
    // read, so a caller that catches it can still look at the question.
    EXPECT_EQ(DnsErrorCode([&] { ParseInto(message, Reply("8183", 0, "")); }, &text),
              cDnsNameError);
    EXPECT_EQ(text, "No such name");
    ASSERT_EQ(message.Queries().Count(), 1);
    EXPECT_EQ(message.Queries().Items(0)->Name(), "example.com");
    EXPECT_EQ(message.Header().ResponseCode(), 3);
}

TEST(DnsMessage, ResponseCodeTexts) {
    const std::pair<int, const char*> cases[] = {
        {1, "Format error"},    {2, "Server failure"}, {3, "No such name"},
        {4, "Not implemented"}, {5, "Refused"},        {9, "Unspecified error"},
    };
    // Code 9 has no text of its own and gets the general one; the code in the exception stays 9.
    for (const auto& [code, text] : cases) {
        std::string message;
        EXPECT_EQ(DnsErrorCode([&] { TqmDnsMessage::CheckResponseCode(code); }, &message), code);
        EXPECT_EQ(message, text);
    }
    EXPECT_NO_THROW(TqmDnsMessage::CheckResponseCode(0));
    EXPECT_EQ(EqmDnsError("x", -1).ErrorCode(), -1);
    // The reference shows that handlers for EqmSocketError catch DNS errors as well. Its
    // base-class what() already carries the text chosen from the code.
    const EqmSocketError& asSocketError = EqmDnsError(5);
    EXPECT_STREQ(asSocketError.what(), "Refused");
}

TEST(DnsMessage, AAAAReadsInItsShortTextForm) {
    struct Case {
        const char* data;
        const char* text;
    } cases[] = {
        {"20010DB8 00000000 00000000 00000001", "2001:DB8::1"},
        {"00000000 00000000 00000000 00000001", "::1"},
        {"FE800000 00000000 02AA00FF FE28 9C5A", "FE80::2AA:FF:FE28:9C5A"},
    };
    // Groups lose their leading zeros, letters come out in upper case and a run of zero groups
    // becomes "::". In the third case 02AA and 00FF read as 2AA and FF.
    for (const Case& c : cases) {
        TqmDnsMessage message;
        ParseInto(message, Reply("8180", 1, std::string("C00C 001C 0001 00000000 0010") + c.data));
        EXPECT_EQ(RecordAt<TqmDnsAAAARecord>(message.Answers(), 0).IPv6Address(), c.text);
    }
}

TEST(DnsMessage, TxtRecordJoinsAllItsStrings) {
    TqmDnsMessage message;
    // The first record's length 0x13 is 19: 8 bytes for "v=DKIM1" with its length byte, 2 for ";",
    // 1 for the empty string and 8 for " p=MIIB". The strings are joined with nothing between
    // them.
    ParseInto(message, Reply("8180", 2,
                             "C00C 0010 0001 00000000 0013 07'v=DKIM1'01';'00 07' p=MIIB'"
                             // an empty record and an empty string inside the next
                             "C00C 0010 0001 00000000 0000"));
    EXPECT_EQ(RecordAt<TqmDnsTXTRecord>(message.Answers(), 0).Text(), "v=DKIM1; p=MIIB");
    EXPECT_EQ(RecordAt<TqmDnsTXTRecord>(message.Answers(), 1).Text(), "");
}

TEST(DnsMessage, TxtBytesStayBytes) {
    // 8-bit bytes, valid UTF-8 or not, and controls come back as they were sent.
    const std::string data = "'caf' C3A9 ' ' FF 80 00 1B '[2J' 7F";
    const std::string bytes = Wire(data);
    TqmDnsMessage message;
    // The string has 14 bytes, 0x0E, and its length byte makes the record 15. The zero byte among
    // them must not end the text early.
    ParseInto(message, Reply("8180", 1, "C00C 0010 0001 00000000 000F 0E" + data));
    EXPECT_EQ(RecordAt<TqmDnsTXTRecord>(message.Answers(), 0).Text(), bytes);
    TqmDnsMessage built;
    AddRecord<TqmDnsTXTRecord>(built.Answers(), "k").SetText(bytes);
    TqmDnsMessage parsed;
    // The way back through Build shows that SetText and the writer change no byte either.
    ParseInto(parsed, BuildBytes(built));
    EXPECT_EQ(RecordAt<TqmDnsTXTRecord>(parsed.Answers(), 0).Text(), bytes);
}

TEST(DnsMessage, DotsAndBackslashesInsideALabelAreEscaped) {
    // One label "a.b" and one "c\\d": as text "a\\.b.c\\\\d", and written back the same.
    const std::string wire = Wire("03'a.b'03'c\\d'00");
    TqmDnsMessage message;
    ParseInto(message, Wire("0000 8180 0001 0000 0000 0000") + wire + Wire("0001 0001"));
    // An escape in the text keeps a dot inside a label apart from the dots between labels; without
    // it "a.b" would be written back as two labels.
    EXPECT_EQ(message.Queries().Items(0)->Name(), "a\\.b.c\\\\d");
    TqmDnsMessage built;
    built.Header().SetID(0);
    AddRecord<TqmDnsARecord>(built.Queries(), message.Queries().Items(0)->Name());
    EXPECT_EQ(BuildBytes(built).substr(12), wire + Wire("0001 0001"));
    // An escaped dot at the end is part of the label, not the root; any other
    // backslash stands for itself.
    const std::pair<std::string, std::string> cases[] = {
        {"a\\.", Wire("02'a.'00")},
        {"a\\..", Wire("02'a.'00")},
        {"a\\\\.", Wire("02'a\\'00")},
        {"a\\b.c", Wire("03'a\\b'01'c'00")},
    };
    // In "a\\.." the first dot is escaped and belongs to the label, and the second is the root. In
    // "a\\\\." the pair of backslashes stands for one byte, so the dot after it is a separator
    // again.
    for (const auto& [name, expected] : cases) {
        TqmDnsMessage query;
        query.Header().SetID(0);
        AddRecord<TqmDnsARecord>(query.Queries(), name);
        EXPECT_EQ(BuildBytes(query).substr(12), expected + Wire("0001 0001")) << name;
    }
}

TEST(DnsMessage, LongTxtTextIsWrittenAsSeveralStrings) {
    struct Case {
        size_t length;
        std::vector<size_t> strings;
    } cases[] = {{1, {1}}, {255, {255}}, {256, {255, 1}}, {600, {255, 255, 90}}};
    // A string's length is a single byte, so 255 is the most one can hold. A text of 600 becomes
    // 255 + 255 + 90 and takes 603 bytes of data with the three length bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text;
        for (size_t i = 0; i < c.length; ++i)
            text += char('a' + i % 26);
        TqmDnsMessage message;
        AddRecord<TqmDnsTXTRecord>(message.Answers(), "k").SetText(text);
        const std::string bytes = BuildBytes(message, 4096);

        size_t at = 12 + 3 + 10; // header, name, type/class/TTL/length
        std::string joined;
        for (size_t length : c.strings) {
            ASSERT_EQ(uint8_t(bytes[at]), length);
            joined += bytes.substr(at + 1, length);
            at += 1 + length;
        }
        EXPECT_EQ(at, bytes.size());
        EXPECT_EQ(joined, text);
        // Build stores the data length in the record; 25 is where the data starts, as counted
        // above.
        EXPECT_EQ(message.Answers().Items(0)->DataLength(), int(bytes.size() - 25));

        TqmDnsMessage parsed;
        ParseInto(parsed, bytes);
        EXPECT_EQ(RecordAt<TqmDnsTXTRecord>(parsed.Answers(), 0).Text(), text);
    }
}

TEST(DnsMessage, EveryRecordClassRoundTrips) {
    TqmDnsMessage message;
    message.Header().SetIsAuthoritativeAnswer(true);
    AddRecord<TqmDnsARecord>(message.Queries(), "host.example.com");
    AddRecord<TqmDnsARecord>(message.Answers(), "host.example.com").SetIPAddress("192.0.2.255");
    AddRecord<TqmDnsAAAARecord>(message.Answers(), "host.example.com")
        .SetIPv6Address("2001:db8::1:0");
    AddRecord<TqmDnsCNAMERecord>(message.Answers(), "www.example.com")
        .SetPrimaryName("host.example.com");
    AddRecord<TqmDnsPTRRecord>(message.Answers(), "1.2.0.192.in-addr.arpa")
        .SetDomainName("host.example.com");
    auto& mx = AddRecord<TqmDnsMXRecord>(message.Answers(), "example.com");
    // The highest value of the 16-bit preference field must come back as a positive number.
    mx.SetPreference(65535);
    mx.SetMailServer("mx.example.com");
    AddRecord<TqmDnsTXTRecord>(message.Answers(), "example.com").SetText("v=spf1 -all");
    auto& soa = AddRecord<TqmDnsSOARecord>(message.NameServers(), "example.com");
    soa.SetPrimaryNameServer("ns1.example.com");
    soa.SetResponsibleMailbox("hostmaster.example.com");
    soa.SetSerial(2024010101);
    soa.SetRefresh(3600);
    soa.SetRetry(900);
    soa.SetExpire(604800);
    // As -1 sets every bit of the field, a value cut or widened on the way would not read as -1
    // again.
    soa.SetMinimum(-1); // all 32 bits
    AddRecord<TqmDnsNSRecord>(message.NameServers(), "example.com")
        .SetNameServer("ns1.example.com");
    AddRecord<TqmDnsARecord>(message.AdditionalRecords(), "ns1.example.com")
        .SetIPAddress("0.0.0.0");

    TqmDnsMessage parsed;
    // Each list has to come back in its own section and in order, so the indexes below follow the
    // order of the AddRecord calls.
    ParseInto(parsed, BuildBytes(message));
    EXPECT_TRUE(parsed.Header().IsAuthoritativeAnswer());
    ASSERT_EQ(parsed.Queries().Count(), 1);
    ASSERT_EQ(parsed.Answers().Count(), 6);
    ASSERT_EQ(parsed.NameServers().Count(), 2);
    ASSERT_EQ(parsed.AdditionalRecords().Count(), 1);
    EXPECT_EQ(parsed.Header().AnswerCount(), 6);
    const TqmDnsRecordList& answers = parsed.Answers();
    EXPECT_EQ(RecordAt<TqmDnsARecord>(answers, 0).IPAddress(), "192.0.2.255");
    // The address was given in lower case and comes back in upper case, as the reader formats it
    // from the 16 bytes. Only the longer run of zeros is shortened, so the last group stays 0.
    EXPECT_EQ(RecordAt<TqmDnsAAAARecord>(answers, 1).IPv6Address(), "2001:DB8::1:0");
    EXPECT_EQ(RecordAt<TqmDnsCNAMERecord>(answers, 2).PrimaryName(), "host.example.com");
    EXPECT_EQ(RecordAt<TqmDnsPTRRecord>(answers, 3).DomainName(), "host.example.com");
    EXPECT_EQ(RecordAt<TqmDnsMXRecord>(answers, 4).Preference(), 65535);
    EXPECT_EQ(RecordAt<TqmDnsMXRecord>(answers, 4).MailServer(), "mx.example.com");
    EXPECT_EQ(RecordAt<TqmDnsTXTRecord>(answers, 5).Text(), "v=spf1 -all");
    EXPECT_EQ(answers.Items(5)->TTL(), 300);
    const auto& soaBack = RecordAt<TqmDnsSOARecord>(parsed.NameServers(), 0);
    EXPECT_EQ(soaBack.PrimaryNameServer(), "ns1.example.com");
    EXPECT_EQ(soaBack.ResponsibleMailbox(), "hostmaster.example.com");
    EXPECT_EQ(soaBack.Serial(), 2024010101);
    EXPECT_EQ(soaBack.Refresh(), 3600);
    EXPECT_EQ(soaBack.Retry(), 900);
    EXPECT_EQ(soaBack.Expire(), 604800);
    EXPECT_EQ(soaBack.Minimum(), -1);
    EXPECT_EQ(RecordAt<TqmDnsNSRecord>(parsed.NameServers(), 1).NameServer(), "ns1.example.com");
    EXPECT_EQ(RecordAt<TqmDnsARecord>(parsed.AdditionalRecords(), 0).IPAddress(), "0.0.0.0");
}

TEST(DnsMessage, RecordDataThatCannotBeWritten) {
    std::vector<std::unique_ptr<TqmDnsRecord>> records;
    for (const char* address : {"", "1.2.3", "1.2.3.4.5", "a.b.c.d", "256.1.1.1", "1.2.3.4 ",
                                "1..3.4", "-1.2.3.4", "0001.2.3.4"}) {
        auto a = std::make_unique<TqmDnsARecord>();
        a->SetIPAddress(address);
        records.push_back(std::move(a));
    }
    for (const char* address : {"", "192.0.2.1", "2001:db8::g", "::1::2"}) {
        auto aaaa = std::make_unique<TqmDnsAAAARecord>();
        aaaa->SetIPv6Address(address);
        records.push_back(std::move(aaaa));
    }
    // These records keep their data unset. An empty name is accepted as a record's own name, where
    // it means the root, but not as the data of these types, and a TXT record without text is
    // refused too.
    records.push_back(std::make_unique<TqmDnsNSRecord>());
    records.push_back(std::make_unique<TqmDnsCNAMERecord>());
    records.push_back(std::make_unique<TqmDnsPTRRecord>());
    records.push_back(std::make_unique<TqmDnsMXRecord>());
    records.push_back(std::make_unique<TqmDnsTXTRecord>());
    for (auto& record : records) {
        SCOPED_TRACE(record->RecordType());
        TqmDnsMessage message;
        record->SetName("x");
        // The move leaves a null pointer in records, so the record's type is read and its name set
        // before it.
        message.Answers().Add(std::move(record));
        TMemoryStream stream;
        EXPECT_EQ(DnsErrorCode([&] { message.Build(stream); }), cDnsServerFailure);
        // A message that cannot be built must leave nothing in the stream, not even its header.
        EXPECT_EQ(stream.Size(), 0);
    }
}

TEST(DnsMessage, AMessageLargerThanItsBufferIsRefused) {
    TqmDnsMessage message;
    for (int i = 0; i < 3; ++i)
        AddRecord<TqmDnsTXTRecord>(message.Answers(), "big").SetText(std::string(250, 'x'));
    // Each record takes 5 bytes for the name, 10 for the fixed fields and 251 for the string with
    // its length byte, so the size is 12 + 3 * 266 = 810.
    const size_t size = BuildBytes(message, 65535).size();
    ASSERT_GT(size, 512u);
    // A buffer of just the message's size is enough; one byte less, the last case below, is
    // refused.
    EXPECT_EQ(BuildBytes(message, int(size)).size(), size);

    for (int bufferSize : {0, 512, int(size) - 1}) {
        SCOPED_TRACE(bufferSize);
        TMemoryStream stream;
        std::string text;
        EXPECT_EQ(DnsErrorCode([&] { message.Build(stream, bufferSize); }, &text), cDnsInvalidSize);
        EXPECT_EQ(text, "The size of the datagram is invalid");
        EXPECT_EQ(stream.Size(), 0);
    }
}

TEST(DnsMessage, RecordOfAnotherTypeIsSkippedByItsLength) {
    TqmDnsMessage message;
    // Type 0x63 has no class here, so the record is kept as a plain TqmDnsRecord with its type and
    // length. The second answer reads correctly only if exactly 3 data bytes are stepped over.
    ParseInto(message, Reply("8180", 2,
                             "C00C 0063 0001 00000000 0003 010203"
                             "C00C 0001 0001 00000000 0004 0A000001"));
    ASSERT_EQ(message.Answers().Count(), 2);
    const TqmDnsRecord* other = message.Answers().Items(0);
    // Through a dereferenced pointer typeid gives the object's real class, so a derived record
    // would not pass as it would with dynamic_cast.
    EXPECT_EQ(typeid(*other), typeid(TqmDnsRecord));
    EXPECT_EQ(other->RecordType(), 0x63);
    EXPECT_EQ(other->DataLength(), 3);
    EXPECT_EQ(RecordAt<TqmDnsARecord>(message.Answers(), 1).IPAddress(), "10.0.0.1");
}

TEST(DnsMessage, ParsingNothingLeavesAnEmptyMessage) {
    TqmDnsMessage message;
    AddRecord<TqmDnsARecord>(message.Answers(), "old");
    TMemoryStream empty;
    // An empty stream is no error here, unlike a header cut short, but the records held before
    // still have to go.
    message.Parse(empty);
    EXPECT_EQ(message.Answers().Count(), 0);
    // Parsing reads from the stream's position on.
    TMemoryStream stream(Wire("FFFF") + Reply("8180", 0, ""));
    stream.SetPosition(2);
    message.Parse(stream);
    EXPECT_EQ(message.Queries().Items(0)->Name(), "example.com");
}

TEST(DnsMessage, MalformedRepliesEndWithInvalidSize) {
    // The flags 8180 carry response code 0, so the error can only come from the layout. The answer
    // in "pointer to itself" starts at 29 and C01D points to 29. With a two-byte name its data
    // starts at 41, or 0x29, so C029 in "name data pointer loop" points to itself too. In "A data
    // too short" and "TXT string beyond its record" more bytes follow in the message, so the
    // record's own length must set the limit, not the end of the message.
    const struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"short header", Wire("BEEF 8180 0001")},
        {"question missing", Wire("BEEF 8180 0001 0000 0000 0000")},
        {"name runs out", Wire("BEEF 8180 0001 0000 0000 0000 07'exam'")},
        {"type cut off", Wire("BEEF 8180 0001 0000 0000 0000 01'a'00 00")},
        {"more answers than data", Reply("8180", 3, "C00C 0001 0001 00000000 0004 01020304")},
        {"data longer than the message", Reply("8180", 1, "C00C 0001 0001 00000000 0010 0102")},
        {"A data too short", Reply("8180", 1, "C00C 0001 0001 00000000 0002 0102 0000")},
        {"AAAA data too short", Reply("8180", 1, "C00C 001C 0001 00000000 0004 01020304")},
        {"TXT string beyond its record",
         Reply("8180", 2, "C00C 0010 0001 00000000 0003 05'ab' C00C 0001 0001 00000000 0000")},
        {"pointer to itself", Reply("8180", 1, "C01D 0001 0001 00000000 0000")},
        {"pointer forward", Reply("8180", 1, "C020 0001 0001 00000000 0000 01'a'00")},
        {"pointer beyond the end", Reply("8180", 1, "FFFF 0001 0001 00000000 0000")},
        {"pointer loop through a label",
         // the second answer's name at 43 points to the label at 41, after which
         // it meets its own pointer again
         Reply("8180", 2, "C00C 0063 0001 00000000 0002 01'A' C029 0001 0001 00000000 0000")},
        {"pointer cut off", Reply("8180", 1, "C0")},
        {"name data pointer loop", Reply("8180", 1, "C00C 0005 0001 00000000 0002 C029")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TqmDnsMessage message;
        std::string text;
        // Every case has to end in this one code and text, whether the bytes run out or a pointer
        // leads nowhere.
        EXPECT_EQ(DnsErrorCode([&] { ParseInto(message, c.bytes); }, &text), cDnsInvalidSize);
        EXPECT_EQ(text, SDnsInvalidSize);
    }
}

TEST(DnsMessage, LongPointerChainsAndNamesAreRefused) {
    // A chain of pointers, each to the one before it, in the data of the first
    // answer; the second answer's name starts at its end. No real name needs
    // so many jumps.
    std::string chain = Wire("00");
    // The first answer's data starts at 23: 12 for the header, 1 for the root name, 10 for the
    // fixed fields. The zero byte stands at 23 and the first pointer at 24, aimed at 23; the next,
    // at 26, aims at 24, and so on by twos. Each pointer goes backward, so a rule against forward
    // pointers alone would not stop the chain.
    for (int i = 0; i < 200; ++i) {
        const int target = 23 + (i == 0 ? 0 : 1 + 2 * (i - 1));
        // The shift is done before the OR: a target of 420, or 0x1A4, gives the bytes C1 and A4.
        chain += char(0xC0 | target >> 8);
        chain += char(target & 0xFF);
    }
    // The chain has 1 + 2 * 200 = 401 bytes, so its last pointer starts at 23 + 401 - 2 = 422. The
    // second answer's name points there and would need all 200 jumps and its own.
    const int last = 23 + int(chain.size()) - 2;
    char tail[64];
    std::snprintf(tail, sizeof tail, "%04X 0001 0001 00000000 0000", 0xC000 | last);
    char length[8];
    std::snprintf(length, sizeof length, "%04X", unsigned(chain.size()));
    TqmDnsMessage message;
    // The first answer has type 0x63, so its data is taken as plain bytes and the chain is
    // followed only from the second answer's name.
    EXPECT_EQ(DnsErrorCode([&] {
                  ParseInto(message, Wire(std::string("BEEF 8180 0000 0002 0000 0000"
                                                      "00 0063 0001 00000000") +
                                          length) +
                                         chain + Wire(tail));
              }),
              cDnsInvalidSize);
    ASSERT_EQ(message.Answers().Count(), 1); // the second failed in its name
    EXPECT_EQ(message.Answers().Items(0)->DataLength(), int(chain.size()));

    // A name of 300 bytes on the wire.
    std::string name;
    // Each label of 59 bytes is valid by itself, but five of them take 300 bytes with their length
    // bytes, more than the 255 DNS allows for a whole name.
    for (int i = 0; i < 5; ++i)
        name += char(59) + std::string(59, 'a');
    EXPECT_EQ(DnsErrorCode([&] {
                  ParseInto(message,
                            Wire("BEEF 0000 0001 0000 0000 0000") + name + Wire("00 0001 0001"));
              }),
              cDnsInvalidSize);
}

TEST(DnsMessage, RandomAndDamagedRepliesNeverCrash) {
    const std::string valid =
        Reply("8180", 5,
              "C00C 0001 0001 00000E10 0004 C0000201"
              "03'www'C00C 0005 0001 00000E10 0002 C00C"
              "04'mail'C02D 000F 0001 00000E10 0009 000A 04'mail'C00C"
              "C00C 0010 0001 00000000 0008 03'abc'00 02'de'"
              "C00C 001C 0001 00000000 0010 20010DB8 00000000 00000000 00000001");
    {
        // The reply must parse undamaged first; otherwise the rounds below would stop early at a
        // mistake in the sample and reach little of the parser.
        TqmDnsMessage message;
        ParseInto(message, valid);
        ASSERT_EQ(message.Answers().Count(), 5);
    }

    // The fixed seed makes each run use the same bytes, so a failing round can be repeated.
    std::mt19937 random(20240101);
    auto byte = [&] { return char(random() & 0xFF); };
    for (int round = 0; round < 10000; ++round) {
        std::string bytes;
        // Of every four rounds one is random, one cut short and two damaged, as 2 and 3 both reach
        // the default branch: 2500, 2500 and 5000 rounds. The random bytes stand behind a header
        // that announces one question and five answers, so they are read as records.
        switch (round % 4) {
        case 0: // random bytes behind a plausible header
            bytes = valid.substr(0, 12);
            for (size_t n = random() % 300; n > 0; --n)
                bytes += byte();
            break;
        case 1: // a valid reply cut short
            bytes = valid.substr(0, random() % valid.size());
            break;
        default: // a valid reply with a few bytes changed
            bytes = valid;
            for (int n = 1 + random() % 4; n > 0; --n)
                bytes[random() % bytes.size()] = byte();
        }
        TqmDnsMessage message;
        // A parse may succeed or end in EqmDnsError. Any other exception leaves the loop and fails
        // the test.
        try {
            ParseInto(message, bytes);
        } catch (const EqmDnsError&) {
        }
    }
}

TEST(DnsRecordList, FindItemAndAssignKeepTheClasses) {
    TqmDnsMessage message;
    message.Header().SetID(77);
    AddRecord<TqmDnsARecord>(message.AdditionalRecords(), "NS1.Example.com")
        .SetIPAddress("192.0.2.53");
    AddRecord<TqmDnsAAAARecord>(message.AdditionalRecords(), "ns1.example.com")
        .SetIPv6Address("::1");
    AddRecord<TqmDnsRecord>(message.Answers(), "other").SetRecordType(99);

    const TqmDnsRecordList& additional = message.AdditionalRecords();
    // The search ignores the case of the name but needs the type to match as well, which is how
    // two records of one name are told apart.
    EXPECT_EQ(additional.FindItem("ns1.EXAMPLE.com", cDnsTypeA), additional.Items(0));
    EXPECT_EQ(additional.FindItem("ns1.example.com", cDnsTypeAAAA), additional.Items(1));
    EXPECT_EQ(additional.FindItem("ns2.example.com", cDnsTypeA), nullptr);
    EXPECT_EQ(additional.FindItem("ns1.example.com", cDnsTypeMX), nullptr);
    EXPECT_THROW(additional.Items(2), EListError);

    TqmDnsMessage copy;
    // This record must be gone after Assign, which replaces the lists instead of adding to them.
    AddRecord<TqmDnsARecord>(copy.Queries(), "stale");
    copy.Assign(message);
    EXPECT_EQ(copy.Header().ID(), 77);
    EXPECT_EQ(copy.Queries().Count(), 0);
    ASSERT_EQ(copy.AdditionalRecords().Count(), 2);
    // The copy holds objects of its own with the same classes, so each message can change or free
    // its records without touching the other's.
    EXPECT_NE(copy.AdditionalRecords().Items(0), additional.Items(0));
    EXPECT_EQ(RecordAt<TqmDnsARecord>(copy.AdditionalRecords(), 0).IPAddress(), "192.0.2.53");
    EXPECT_EQ(RecordAt<TqmDnsAAAARecord>(copy.AdditionalRecords(), 1).IPv6Address(), "::1");
    EXPECT_EQ(copy.AdditionalRecords().Items(1)->TTL(), 300);
    EXPECT_EQ(copy.Answers().Items(0)->RecordType(), 99);

    // Between different classes only the common fields go across.
    TqmDnsMXRecord mx;
    mx.SetMailServer("keep");
    // Name and type are common fields, so the MX object now reports type A while its mail server
    // stays. Code that goes by RecordType() after such a call would take the object for another
    // class than it is.
    mx.Assign(*additional.Items(0));
    EXPECT_EQ(mx.Name(), "NS1.Example.com");
    EXPECT_EQ(mx.RecordType(), cDnsTypeA);
    EXPECT_EQ(mx.MailServer(), "keep");
    // A message is no record, so there is nothing common to copy and Assign has to throw.
    EXPECT_THROW(mx.Assign(message), EConvertError);
}
