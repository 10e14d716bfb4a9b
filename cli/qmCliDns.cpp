// postgauge dns: TXT data and the records of a DNS reply.

#include "cli/qmCliCommand.h"
#include "cli/qmCliJson.h"
#include "cli/qmCliOptions.h"
#include "postgauge/dns/qmDnsQuery.h"
#include "postgauge/text/qmUtils.h"

#include <cstdio>
#include <iostream>
#include <sstream>

using namespace qm;

namespace {

// Sends DNS lookups given on the command line and prints the replies as text or JSON. RunDns hands
// its arguments to Configure, which parses them and sets up the query object, and then takes one
// of two forms by the leading word. The txt form prints one string. The query form turns the type
// word into a number, resolves, and passes the three record lists of the response to PrintSection
// or SectionJson. Both of these get a record's data through DataText and its type and class names
// through TypeText and ClassText.
struct TTypeName {
    int Type;
    const char* Name;
};

// Read in both directions: TypeText goes from number to name and ParseType from name to number, so
// a row added here extends the output and the accepted input together.
constexpr TTypeName TypeNames[] = {
    {cDnsTypeA, "A"},     {cDnsTypeNS, "NS"}, {cDnsTypeCNAME, "CNAME"}, {cDnsTypeSOA, "SOA"},
    {cDnsTypePTR, "PTR"}, {cDnsTypeMX, "MX"}, {cDnsTypeTXT, "TXT"},     {cDnsTypeAAAA, "AAAA"},
};

std::string TypeText(int AType) {
    for (const TTypeName& entry : TypeNames)
        if (entry.Type == AType)
            return entry.Name;
    // A type without a row keeps its number, so 257 prints as TYPE257, a form ParseType reads
    // back.
    return "TYPE" + std::to_string(AType);
}

// A type name (any case), "TYPE<n>" or a number.
int ParseType(const std::string& AText) {
    // The list searched has one entry, so index 0 means that the whole word matched this name.
    for (const TTypeName& entry : TypeNames)
        if (IndexOfText(AText, {entry.Name}) == 0)
            return entry.Type;
    std::string digits = AText;
    // TYPE257 loses its first four characters and leaves 257. A bare TYPE leaves an empty string,
    // which the next test turns away, as it does an empty argument.
    if (IndexOfText(digits.substr(0, 4), {"TYPE"}) == 0)
        digits.erase(0, 4);
    // The limit of five digits keeps std::stoi within int: 99999 is the largest value that can
    // reach it, so it cannot throw out_of_range. Signs and spaces fail the digit test.
    if (!digits.empty() && digits.size() <= 5 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
        const int type = std::stoi(digits);
        // A record type is a 16-bit field. 65536 has five digits and passes the test above, but is
        // refused here, as is 0.
        if (type >= 1 && type <= 0xFFFF)
            return type;
    }
    throw EqmCliUsageError("unknown record type: " + AText);
}

const char* ClassText(TqmDnsRecordClass AClass) {
    switch (AClass) {
    case rcCH:
        return "CH";
    case rcHS:
        return "HS";
    default:
        return "IN";
    }
}

// Text in double quotes; quotes, backslashes and bytes that are not printable
// ASCII are escaped, so that data from the network cannot steer the terminal.
std::string QuotedData(const std::string& AText) {
    std::string quoted = "\"";
    for (const char c : AText) {
        // char may be signed. Without the cast, byte 0xE9 could be negative and would not print as
        // 233 below.
        const auto byte = static_cast<unsigned char>(c);
        // A backslash in the data is doubled, so that a reader can tell it from the start of a
        // \DDD escape.
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            // Five bytes hold the backslash, three digits and the terminating null. A byte is at
            // most 255, so the decimal form is not cut; a line feed becomes \010.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03u", byte);
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Chooses the text by the record's dynamic class, not by its type number. A record that is none of
// the classes tested here falls through to the last line, which tells only its length.
std::string DataText(const TqmDnsRecord& ARecord) {
    if (const auto* a = dynamic_cast<const TqmDnsARecord*>(&ARecord))
        return a->IPAddress();
    if (const auto* aaaa = dynamic_cast<const TqmDnsAAAARecord*>(&ARecord))
        return aaaa->IPv6Address();
    if (const auto* ns = dynamic_cast<const TqmDnsNSRecord*>(&ARecord))
        return ns->NameServer();
    if (const auto* cname = dynamic_cast<const TqmDnsCNAMERecord*>(&ARecord))
        return cname->PrimaryName();
    if (const auto* ptr = dynamic_cast<const TqmDnsPTRRecord*>(&ARecord))
        return ptr->DomainName();
    // Preference comes first, as in a zone file: 10 mail.example.org.
    if (const auto* mx = dynamic_cast<const TqmDnsMXRecord*>(&ARecord))
        return std::to_string(mx->Preference()) + " " + mx->MailServer();
    if (const auto* txt = dynamic_cast<const TqmDnsTXTRecord*>(&ARecord))
        return QuotedData(txt->Text());
    if (const auto* soa = dynamic_cast<const TqmDnsSOARecord*>(&ARecord)) {
        std::ostringstream text;
        // The casts print the five numbers as unsigned 32-bit values, so a stored -1 would show as
        // 4294967295 and not with a minus sign.
        text << soa->PrimaryNameServer() << ' ' << soa->ResponsibleMailbox() << ' '
             << uint32_t(soa->Serial()) << ' ' << uint32_t(soa->Refresh()) << ' '
             << uint32_t(soa->Retry()) << ' ' << uint32_t(soa->Expire()) << ' '
             << uint32_t(soa->Minimum());
        return text.str();
    }
    return "(" + std::to_string(ARecord.DataLength()) + " bytes)";
}

// An empty section prints nothing, not even its title, so a reply without records gives no output
// in the text form.
void PrintSection(const char* ATitle, const TqmDnsRecordList& AList) {
    if (AList.Count() == 0)
        return;
    std::cout << ";; " << ATitle << " SECTION:\n";
    for (int i = 0; i < AList.Count(); ++i) {
        const TqmDnsRecord& record = *AList.Items(i);
        // Names come from the network as bytes too.
        std::cout << TerminalSafe(record.Name() + '\t' + std::to_string(uint32_t(record.TTL())) +
                                  '\t' + ClassText(record.RecordClass()) + '\t' +
                                  TypeText(record.RecordType()) + '\t' + DataText(record))
                  << '\n';
    }
}

// A section's records as JSON: TXT data as its text, the other data as the
// text form prints it.
TqmCliJson SectionJson(const TqmDnsRecordList& AList) {
    // Starting from an explicit array makes an empty section come out as [] in the JSON object.
    TqmCliJson records = TqmCliJson::array();
    for (int i = 0; i < AList.Count(); ++i) {
        const TqmDnsRecord& record = *AList.Items(i);
        // TXT data skips DataText, whose quotes and \DDD escapes are meant for the text form and
        // would otherwise become part of the JSON string.
        const auto* txt = dynamic_cast<const TqmDnsTXTRecord*>(&record);
        records.push_back({{"name", record.Name()},
                           {"ttl", uint32_t(record.TTL())},
                           {"class", ClassText(record.RecordClass())},
                           {"type", TypeText(record.RecordType())},
                           {"data", txt ? txt->Text() : DataText(record)}});
    }
    return records;
}

// The options both forms share, applied to AQuery.
void Configure(TqmCliOptions& AOptions, const std::vector<std::string>& AArgs,
               TqmDnsQuery& AQuery) {
    // The names must be declared before Parse, and the values can be read only after it. The
    // caller's option object is filled here because RunDns still needs its positional words and
    // the raw and json flags.
    AOptions.AddOption("server");
    AOptions.AddOption("port");
    AOptions.AddOption("timeout");
    AOptions.AddFlag("udp");
    AOptions.AddFlag("tcp");
    AOptions.AddFlag("follow-referrals");
    AOptions.AddFlag("raw");
    AOptions.AddFlag("json");
    AOptions.Parse(AArgs);
    if (AOptions.Has("udp") && AOptions.Has("tcp"))
        throw EqmCliUsageError("--udp and --tcp exclude each other");
    AQuery.SetServer(AOptions.Value("server"));
    // The numbers after the name are the default, the lowest and the highest value accepted, here
    // and for the time-out, which runs from 1 millisecond to one hour.
    AQuery.SetPort(int(AOptions.IntValue("port", 53, 1, 65535)));
    AQuery.SetTimeOut(int(AOptions.IntValue("timeout", 5000, 1, 3600000)));
    // With neither flag the transport is left to dpAutodetect. Both flags at once were refused
    // above, so the order of these tests does not matter.
    AQuery.SetProtocol(AOptions.Has("udp")   ? dpUseUdp
                       : AOptions.Has("tcp") ? dpUseTcp
                                             : dpAutodetect);
    AQuery.SetUseRecursiveQueries(AOptions.Has("follow-referrals"));
    AQuery.SetDisableGuiProcessing(true);
}

int RunDns(const std::vector<std::string>& args) {
    TqmCliOptions options;
    TqmDnsQuery query;
    Configure(options, args, query);
    const std::vector<std::string>& words = options.Positional();
    if (words.size() == 2 && words[0] == "txt") {
        const std::string text = query.ResolveTXT(words[1]);
        // A name without TXT data prints no line in the text form, while the JSON form still
        // prints its object with an empty text.
        if (options.Has("json"))
            PrintJson({{"name", words[1]}, {"text", text}});
        else if (!text.empty())
            std::cout << (options.Has("raw") ? text : TerminalSafe(text)) << '\n';
        return qmCliExitOk;
    }
    // The txt form has returned by now, so --raw here belongs to a query or to a malformed
    // command.
    if (options.Has("raw"))
        throw EqmCliUsageError("--raw applies to txt only");
    if (words.size() == 3 && words[0] == "query") {
        // The type is parsed before anything is resolved, so a misspelt type ends as a usage error
        // without a lookup.
        const int type = ParseType(words[1]);
        query.Resolve(words[2], type);
        if (options.Has("json")) {
            // The type is printed in its normal form, not as typed: both mx and TYPE15 give MX.
            PrintJson({{"name", words[2]},
                       {"type", TypeText(type)},
                       {"answer", SectionJson(query.Response().Answers())},
                       {"authority", SectionJson(query.Response().NameServers())},
                       {"additional", SectionJson(query.Response().AdditionalRecords())}});
            return qmCliExitOk;
        }
        PrintSection("ANSWER", query.Response().Answers());
        PrintSection("AUTHORITY", query.Response().NameServers());
        PrintSection("ADDITIONAL", query.Response().AdditionalRecords());
        return qmCliExitOk;
    }
    throw EqmCliUsageError("expected: txt NAME, or query TYPE NAME");
}

// Built during static initialisation. RunDns has internal linkage, so the pointer passed here is
// how code outside reaches it.
const TqmCliRegistration registration{{
    "dns",
    "ask a DNS server for TXT data or for the records of any type",
    "txt NAME [options] | query TYPE NAME [options]\n"
    "txt prints the TXT data of NAME: the text of its record, or the texts of\n"
    "several records, each in double quotes, separated by \",\". query prints the\n"
    "answer, authority and additional sections of the reply, one record per line\n"
    "(name, TTL, class, type, data). TYPE is A, NS, CNAME, SOA, PTR, MX, TXT,\n"
    "AAAA or a number. Control characters from the server are printed as \\xHH\n"
    "(in query's TXT data as \\DDD).\n"
    "  --raw                txt: print the bytes of the data as they are\n"
    "  --json               one JSON object: txt {\"name\", \"text\"}; query {\"name\",\n"
    "                       \"type\", \"answer\", \"authority\", \"additional\"}, each\n"
    "                       record {\"name\", \"ttl\", \"class\", \"type\", \"data\"}\n"
    "  --server IP          the DNS server (default: the nameservers of /etc/resolv.conf)\n"
    "  --port N             its port (default 53)\n"
    "  --udp | --tcp        only this transport (default: UDP, TCP for cut replies)\n"
    "  --follow-referrals   ask the servers a reply refers to\n"
    "  --timeout MS         time-out of each exchange (default 5000)\n",
    RunDns,
}};

} // namespace
