/*
 * Turns DNS messages into bytes and back. Build sets the header's counts from the four record
 * lists, then writes the header, questions and records into one array; Parse reads a stream whole
 * and rebuilds the lists from the header's counts. Both pass one array and one running index
 * through the helpers, which move the index on as they go, and the index counts from the start of
 * the message because compression pointers do too. Each record type supplies its own data part,
 * while TqmDnsRecord handles the name, type, class, TTL and length around it. Bad input or
 * unwritable values end in EqmDnsError.
 */
#include "postgauge/dns/qmDnsMessage.h"

#include "postgauge/core/qmExceptions.h"
#include "postgauge/net/qmIPAddress.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string_view>

namespace qm {

namespace {

// Taken by Build when the caller gives a buffer size of 0.
constexpr int cDefaultBufferSize = 512;
// Six 16-bit words: ID, flags and four counts.
constexpr int cHeaderSize = 12;
constexpr int cMaxLabelLength = 63;
// The most one length byte can state; size_t so that std::min can compare it with a string's size.
constexpr size_t cMaxStringLength = 255;
// Both top bits set in a length byte mark a compression pointer; the other six belong to its
// offset.
constexpr uint8_t cPointerMark = 0xC0;
// What a name may take on the wire (RFC 1035), and more jumps than such a name
// can need: beyond either the data is not a name.
constexpr int cMaxNameLength = 255;
constexpr int cMaxPointers = 128;

// Used in both directions: for reads past the end, and for messages or counts too large to write.
[[noreturn]] void RaiseInvalidSize() {
    throw EqmDnsError(SDnsInvalidSize, cDnsInvalidSize);
}
// Raised here for names and addresses that cannot be encoded, so this code does not always mean
// that a server answered with it.
[[noreturn]] void RaiseCannotWrite() {
    throw EqmDnsError(cDnsServerFailure);
}

// Reading: every read is checked against the end of the message.

void Need(const TqmByteArray& ABytes, int AIndex, int ACount) {
    // The sum is made in size_t after the sign checks, so a large index and count cannot overflow
    // an int.
    if (AIndex < 0 || ACount < 0 || size_t(AIndex) + size_t(ACount) > ABytes.size())
        RaiseInvalidSize();
}

uint8_t ReadByte(const TqmByteArray& ABytes, int& AIndex) {
    Need(ABytes, AIndex, 1);
    return ABytes[AIndex++];
}

uint16_t ReadWord(const TqmByteArray& ABytes, int& AIndex) {
    Need(ABytes, AIndex, 2);
    // GetWord itself moves AIndex past the two bytes.
    return GetWord(ABytes, AIndex);
}

uint32_t ReadDWord(const TqmByteArray& ABytes, int& AIndex) {
    Need(ABytes, AIndex, 4);
    return GetDWord(ABytes, AIndex);
}

// Names and strings cross the wire as their bytes: the "us-ascii" of the wire
// takes 8-bit bytes as they stand, so a TXT record's bytes come back unchanged.
std::string ReadText(const TqmByteArray& ABytes, int& AIndex, int ACount) {
    Need(ABytes, AIndex, ACount);
    std::string text(ABytes.begin() + AIndex, ABytes.begin() + AIndex + ACount);
    AIndex += ACount;
    return text;
}

// A label in a name's text: a dot or a backslash inside it gets a backslash
// before it, so that it does not read as a boundary between labels.
std::string LabelText(const std::string& ALabel) {
    // The label "a.b" becomes "a\.b", which CutLabel turns back into one label of three bytes.
    std::string text;
    for (const char c : ALabel) {
        if (c == '.' || c == '\\')
            text += '\\';
        text += c;
    }
    return text;
}

// Cuts the first label off a name's text, undoing LabelText; true when a "."
// ended it. Any other backslash stands for itself.
bool CutLabel(std::string_view& ARest, std::string& ALabel) {
    ALabel.clear();
    size_t i = 0;
    for (; i < ARest.size() && ARest[i] != '.'; ++i) {
        // The backslash is skipped and the character after it taken literally, so an escaped dot
        // does not end the loop.
        if (ARest[i] == '\\' && i + 1 < ARest.size() &&
            (ARest[i + 1] == '.' || ARest[i + 1] == '\\'))
            ++i;
        ALabel += ARest[i];
    }
    const bool dot = i < ARest.size();
    // The separating dot is removed with the label, so the next call starts on the following
    // label.
    ARest.remove_prefix(dot ? i + 1 : i);
    return dot;
}

// Whether the name's text ends in a "." that is no escaped part of a label.
bool EndsWithRootDot(std::string_view AName) {
    if (AName.empty() || AName.back() != '.')
        return false;
    // Counts the backslashes right before the last dot. They pair up as escaped backslashes, so an
    // odd one left over escapes the dot: "a." ends in the root, "a\." does not, "a\\." does again.
    size_t backslashes = 0;
    while (backslashes + 1 < AName.size() && AName[AName.size() - 2 - backslashes] == '\\')
        ++backslashes;
    return backslashes % 2 == 0;
}

// Writing: the array grows as the message does; the buffer limit is checked
// once the whole message is known.

void Room(TqmByteArray& ABytes, int AIndex, int ACount) {
    // Grows the array but never shrinks it, so bytes already written stay when an earlier position
    // is filled in later.
    if (ABytes.size() < size_t(AIndex) + size_t(ACount))
        ABytes.resize(size_t(AIndex) + size_t(ACount));
}

void WriteByte(uint8_t AValue, TqmByteArray& ABytes, int& AIndex) {
    Room(ABytes, AIndex, 1);
    ABytes[AIndex++] = AValue;
}

void WriteWord(uint16_t AValue, TqmByteArray& ABytes, int& AIndex) {
    Room(ABytes, AIndex, 2);
    PutWord(AValue, ABytes, AIndex);
}

void WriteDWord(uint32_t AValue, TqmByteArray& ABytes, int& AIndex) {
    Room(ABytes, AIndex, 4);
    PutDWord(AValue, ABytes, AIndex);
}

void WriteRaw(const uint8_t* AData, size_t ACount, TqmByteArray& ABytes, int& AIndex) {
    Room(ABytes, AIndex, int(ACount));
    std::copy(AData, AData + ACount, ABytes.begin() + AIndex);
    AIndex += int(ACount);
}

// One length byte and its bytes.
void WriteCharacterString(const uint8_t* AData, size_t ACount, TqmByteArray& ABytes, int& AIndex) {
    // The count has to fit one byte. Callers see to that: labels are held to 63 bytes and TXT
    // pieces to 255.
    WriteByte(uint8_t(ACount), ABytes, AIndex);
    WriteRaw(AData, ACount, ABytes, AIndex);
}

// A name is written without compression. Its trailing "." (the root) is
// optional. A label that is empty or longer than 63 bytes is refused: its length
// byte would end the name early or read as a compression pointer, so the bytes
// after it would change what the message asks.
void WriteName(const std::string& AName, TqmByteArray& ABytes, int& AIndex) {
    std::string_view rest(AName);
    // "a.b" and "a.b." both come out as 1 'a' 1 'b' 0, five bytes. An empty name or "." gives just
    // the 0.
    if (EndsWithRootDot(rest))
        rest.remove_suffix(1);
    std::string label;
    while (!rest.empty()) {
        const bool dot = CutLabel(rest, label);
        if (label.empty() || label.size() > cMaxLabelLength)
            RaiseCannotWrite();
        WriteCharacterString(reinterpret_cast<const uint8_t*>(label.data()), label.size(), ABytes,
                             AIndex);
        if (dot && rest.empty())
            RaiseCannotWrite(); // "a..": an empty label before the root
    }
    // The zero length byte is the root label that ends a name.
    WriteByte(0, ABytes, AIndex);
}

// The one name of NS, CNAME, PTR and MX data, which must not be empty.
void WriteRequiredName(const std::string& AName, TqmByteArray& ABytes, int& AIndex) {
    if (AName.empty())
        RaiseCannotWrite();
    WriteName(AName, ABytes, AIndex);
}

// Every compression pointer must point before the part of the name it was met
// in, so the jumps go strictly backwards and a loop cannot form; the bounds on
// length and jumps keep a crafted chain from costing more than a real name.
std::string ReadName(const TqmByteArray& ABytes, int& AIndex) {
    std::string name;
    int position = AIndex;
    // The start of the stretch being read; a pointer has to aim below it.
    int limit = AIndex;
    int after = -1; // just behind the first pointer
    int wireLength = 0;
    int pointers = 0;
    const int size = int(ABytes.size());
    while (position < size) {
        const uint8_t length = ABytes[position];
        if (length >= cPointerMark) {
            Need(ABytes, position, 2);
            // Six bits of the first byte and all of the second: C0 0C gives 0 * 256 + 12, the
            // first byte after the header.
            const int offset = (length & 0x3F) * 256 + ABytes[position + 1];
            if (offset >= size || offset >= limit || ++pointers > cMaxPointers)
                RaiseInvalidSize();
            // Only the first jump fixes where the caller goes on; later ones happen inside data
            // that belongs elsewhere in the message.
            if (after < 0)
                after = position + 2;
            // limit drops with each jump, so the next pointer has to aim lower still.
            position = limit = offset;
            continue;
        }
        ++position;
        if (length == 0)
            break;
        // Counts the length byte too, as the label takes it on the wire, and not the backslashes
        // LabelText may add.
        wireLength += 1 + length;
        if (wireLength > cMaxNameLength)
            RaiseInvalidSize();
        if (!name.empty())
            name += '.';
        name += LabelText(ReadText(ABytes, position, length));
    }
    // Without a pointer the name ends where reading stopped; with one it ends behind that pointer,
    // however far back the labels lay.
    AIndex = after < 0 ? position : after;
    return name;
}

uint16_t ClassCode(TqmDnsRecordClass AClass) {
    switch (AClass) {
    case rcCH:
        return 3;
    case rcHS:
        return 4;
    default:
        return 1;
    }
}

TqmDnsRecordClass RecordClassOf(uint16_t ACode) {
    switch (ACode) {
    case 3:
        return rcCH;
    case 4:
        return rcHS;
    default:
        // Codes other than 3 and 4 all read as rcIN, which ClassCode writes back as 1.
        return rcIN;
    }
}

// Exactly four dot-separated decimal numbers of 0 to 255.
bool ParseIPv4(const std::string& AText, uint8_t (&AOctets)[4]) {
    size_t position = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= AText.size() || AText[position] != '.')
                return false;
            ++position;
        }
        int value = 0;
        const size_t start = position;
        // At most three digits are taken, so value stays below 1000 and cannot overflow. A fourth
        // digit is then found where a dot or the end should be, and the text is refused.
        while (position < AText.size() && position - start < 3 && AText[position] >= '0' &&
               AText[position] <= '9')
            value = value * 10 + (AText[position++] - '0');
        if (position == start || value > 255)
            return false;
        AOctets[part] = uint8_t(value);
    }
    // Anything left after the fourth number, as in "1.2.3.4.5", fails here. AOctets may be partly
    // filled when the result is false.
    return position == AText.size();
}

} // namespace

// ---------------------------------------------------------------------------

std::string DnsResponseCodeText(int AResponseCode) {
    switch (AResponseCode) {
    case cDnsFormatError:
        return "Format error";
    case cDnsServerFailure:
        return "Server failure";
    case cDnsNameError:
        return "No such name";
    case cDnsNotImplemented:
        return "Not implemented";
    case cDnsRefused:
        return "Refused";
    default:
        return "Unspecified error";
    }
}

// The response code serves as the error code too, so a handler can tell "No such name" from other
// failures by number.
EqmDnsError::EqmDnsError(int AResponseCode)
    : EqmSocketError(DnsResponseCodeText(AResponseCode), AResponseCode) {}

EqmDnsError::EqmDnsError(const std::string& AMessage, int AErrorCode)
    : EqmSocketError(AMessage, AErrorCode) {}

// ---------------------------------------------------------------------------

void TqmDnsMessageHeader::Clear() {
    // A random ID, so that a reply cannot be forged by guessing it.
    static thread_local std::random_device source;
    FID = int(source() & 0xFFFF);
    // FIsQuery ends up false as well, and Write marks such a header as a reply; it has to be set
    // before a query is built.
    FIsRecursionAvailable = FIsAuthoritativeAnswer = FIsQuery = FIsRecursionDesired = FIsTruncated =
        false;
    FResponseCode = 0;
    FOpCode = 0;
    FAnswerCount = FQueryCount = FNameServerCount = FAdditionalCount = 0;
}

void TqmDnsMessageHeader::Assign(const TPersistent& ASource) {
    if (const auto* source = dynamic_cast<const TqmDnsMessageHeader*>(&ASource))
        *this = *source;
    else
        TPersistent::Assign(ASource);
}

// Packs the flags into one word and writes six words. A plain query that asks for recursion has
// the flags 0x0100; the same header as a reply has 0x8100.
void TqmDnsMessageHeader::Write(TqmByteArray& ABytes, int& AIndex) const {
    uint16_t flags = 0;
    // The wire bit marks a reply, the field a query, so the sense is turned round here and in
    // Read.
    if (!FIsQuery)
        flags |= 0x8000;
    // Operation codes other than 1 and 2 are written as 0.
    if (FOpCode == 1)
        flags |= 0x0800;
    else if (FOpCode == 2)
        flags |= 0x1000;
    if (FIsAuthoritativeAnswer)
        flags |= 0x0400;
    if (FIsTruncated)
        flags |= 0x0200;
    if (FIsRecursionDesired)
        flags |= 0x0100;
    if (FIsRecursionAvailable)
        flags |= 0x0080;
    // Just four bits hold the response code; the mask keeps a larger value from spilling into the
    // flags.
    flags |= uint16_t(FResponseCode & 0x0F);
    WriteWord(uint16_t(FID), ABytes, AIndex);
    WriteWord(flags, ABytes, AIndex);
    // The order is fixed by the wire format and matches the order in which Build writes the
    // sections.
    for (int count : {FQueryCount, FAnswerCount, FNameServerCount, FAdditionalCount}) {
        if (count < 0 || count > 0xFFFF)
            RaiseInvalidSize();
        WriteWord(uint16_t(count), ABytes, AIndex);
    }
}

void TqmDnsMessageHeader::Read(const TqmByteArray& ABytes, int& AIndex) {
    // One check covers the whole header, so the GetWord calls below need none of their own.
    Need(ABytes, AIndex, cHeaderSize);
    FID = GetWord(ABytes, AIndex);
    const uint16_t flags = GetWord(ABytes, AIndex);
    FIsQuery = !(flags & 0x8000);
    // Looks at the two bits Write can set for the operation code; neither or both of them read as
    // 0.
    switch (flags & 0x1800) {
    case 0x0800:
        FOpCode = 1;
        break;
    case 0x1000:
        FOpCode = 2;
        break;
    default:
        FOpCode = 0;
    }
    FIsAuthoritativeAnswer = flags & 0x0400;
    FIsTruncated = flags & 0x0200;
    FIsRecursionDesired = flags & 0x0100;
    FIsRecursionAvailable = flags & 0x0080;
    FResponseCode = flags & 0x0F;
    FQueryCount = GetWord(ABytes, AIndex);
    FAnswerCount = GetWord(ABytes, AIndex);
    FNameServerCount = GetWord(ABytes, AIndex);
    FAdditionalCount = GetWord(ABytes, AIndex);
}

// ---------------------------------------------------------------------------

void TqmDnsRecord::WriteRecordData(TqmByteArray&, int&) {}

// A record of a type without its own class keeps its name, type, class, TTL and length but not its
// data: ReadRecord steps over the data, and WriteRecord gives it a length of 0.
void TqmDnsRecord::ReadRecordData(const TqmByteArray&, int&) {}

void TqmDnsRecord::Assign(const TPersistent& ASource) {
    const auto* source = dynamic_cast<const TqmDnsRecord*>(&ASource);
    if (!source) {
        TPersistent::Assign(ASource);
        return;
    }
    // These are the fields common to all types; the data of a derived type is not copied here.
    FRecordClass = source->FRecordClass;
    FRecordType = source->FRecordType;
    FName = source->FName;
    FTTL = source->FTTL;
    FDataLength = source->FDataLength;
}

// TqmDnsRecordList::Assign copies through this. A derived type has to return its own kind, or its
// copy becomes a plain record without data.
std::unique_ptr<TqmDnsRecord> TqmDnsRecord::NewInstance() const {
    return std::make_unique<TqmDnsRecord>();
}

// Also the first part of a full record, which starts with the same three fields.
void TqmDnsRecord::WriteQuestion(TqmByteArray& ABytes, int& AIndex) const {
    WriteName(FName, ABytes, AIndex);
    WriteWord(uint16_t(FRecordType), ABytes, AIndex);
    WriteWord(ClassCode(FRecordClass), ABytes, AIndex);
}

void TqmDnsRecord::ReadQuestion(const TqmByteArray& ABytes, int& AIndex) {
    FName = ReadName(ABytes, AIndex);
    FRecordType = ReadWord(ABytes, AIndex);
    FRecordClass = RecordClassOf(ReadWord(ABytes, AIndex));
}

// The data length is known only once the data is written, so a 0 holds its place and is
// overwritten afterwards. An A record, for instance, ends with 4 there.
void TqmDnsRecord::WriteRecord(TqmByteArray& ABytes, int& AIndex) {
    WriteQuestion(ABytes, AIndex);
    WriteDWord(uint32_t(FTTL), ABytes, AIndex);
    // A copy of the position, because PutWord moves the index it is given and AIndex must stay at
    // the end of the data.
    int lengthAt = AIndex;
    WriteWord(0, ABytes, AIndex);
    const int start = AIndex;
    WriteRecordData(ABytes, AIndex);
    const int length = AIndex - start;
    if (length > 0xFFFF)
        RaiseInvalidSize();
    PutWord(uint16_t(length), ABytes, lengthAt);
    FDataLength = length;
}

void TqmDnsRecord::ReadRecord(const TqmByteArray& ABytes, int& AIndex) {
    ReadQuestion(ABytes, AIndex);
    FTTL = int(ReadDWord(ABytes, AIndex));
    FDataLength = ReadWord(ABytes, AIndex);
    // The whole data part has to be present before any type reads it.
    Need(ABytes, AIndex, FDataLength);
    // The stated length decides where the next record starts, not how much the type's reader
    // consumed.
    const int end = AIndex + FDataLength;
    ReadRecordData(ABytes, AIndex);
    // A reader that went past its own data has taken bytes of the next record, so the message is
    // refused.
    if (AIndex > end)
        RaiseInvalidSize();
    // Skips data the reader left over, which for unknown types is all of it.
    AIndex = end;
}

// ---------------------------------------------------------------------------

void TqmDnsARecord::WriteRecordData(TqmByteArray& ABytes, int& AIndex) {
    uint8_t octets[4];
    if (!ParseIPv4(FIPAddress, octets))
        RaiseCannotWrite();
    WriteRaw(octets, sizeof octets, ABytes, AIndex);
}

void TqmDnsARecord::ReadRecordData(const TqmByteArray& ABytes, int& AIndex) {
    Need(ABytes, AIndex, 4);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", ABytes[AIndex], ABytes[AIndex + 1],
                  ABytes[AIndex + 2], ABytes[AIndex + 3]);
    AIndex += 4;
    FIPAddress = text;
}

void TqmDnsNSRecord::WriteRecordData(TqmByteArray& ABytes, int& AIndex) {
    WriteRequiredName(FNameServer, ABytes, AIndex);
}

// The name may be compressed with a pointer to any earlier part of the message, so the reader gets
// the whole array and not just the record's data.
void TqmDnsNSRecord::ReadRecordData(const TqmByteArray& ABytes, int& AIndex) {
    FNameServer = ReadName(ABytes, AIndex);
}

void TqmDnsCNAMERecord::WriteRecordData(TqmByteArray& ABytes, int& AIndex) {
    WriteRequiredName(FPrimaryName, ABytes, AIndex);
}

void TqmDnsCNAMERecord::ReadRecordData(const TqmByteArray& ABytes, int& AIndex) {
    FPrimaryName = ReadName(ABytes, AIndex);
}

void TqmDnsPTRRecord::WriteRecordData(TqmByteArray& ABytes, int& AIndex) {
    WriteRequiredName(FDomainName, ABytes, AIndex);
}

void TqmDnsPTRRecord::ReadRecordData(const TqmByteArray& ABytes, int& AIndex) {
    FDomainName = ReadName(ABytes, AIndex);
}

// Unlike the single-name types, an empty name is accepted for either field and written as the
// root.
void TqmDnsSOARecord::WriteRecordData(TqmByteArray& ABytes, int& AIndex) {
    WriteName(FPrimaryNameServer, ABytes, AIndex);
    WriteName(FResponsibleMailbox, ABytes, AIndex);
    for (int value : {FSerial, FRefresh, FRetry, FExpire, FMinimum})
        WriteDWord(uint32_t(value), ABytes, AIndex);
}

void TqmDnsSOARecord::ReadRecordData(const TqmByteArray& ABytes, int& AIndex) {
    FPrimaryNameServer = ReadName(ABytes, AIndex);
    FResponsibleMailbox = ReadName(ABytes, AIndex);
    // The values are 32-bit unsigned on the wire but held as int: 4294967295 shows as -1 and is
    // written back as the same four bytes.
    for (int* value : {&FSerial, &FRefresh, &FRetry, &FExpire, &FMinimum})
        *value = int(ReadDWord(ABytes, AIndex));
}

// The preference comes before the name on the wire, so the two calls cannot be swapped.
void TqmDnsMXRecord::WriteRecordData(TqmByteArray& ABytes, int& AIndex) {
    WriteWord(uint16_t(FPreference), ABytes, AIndex);
    WriteRequiredName(FMailServer, ABytes, AIndex);
}

void TqmDnsMXRecord::ReadRecordData(const TqmByteArray& ABytes, int& AIndex) {
    FPreference = ReadWord(ABytes, AIndex);
    FMailServer = ReadName(ABytes, AIndex);
}

// Long texts (DKIM keys of 2048 bits and more) span several character-strings:
// the record's text is all of them joined.
void TqmDnsTXTRecord::WriteRecordData(TqmByteArray& ABytes, int& AIndex) {
    if (FText.empty())
        RaiseCannotWrite();
    const auto* bytes = reinterpret_cast<const uint8_t*>(FText.data());
    // A text of 400 bytes becomes strings of 255 and 145 bytes, 402 bytes of data with the two
    // length bytes.
    for (size_t start = 0; start < FText.size(); start += cMaxStringLength)
        WriteCharacterString(bytes + start, std::min(cMaxStringLength, FText.size() - start),
                             ABytes, AIndex);
}

void TqmDnsTXTRecord::ReadRecordData(const TqmByteArray& ABytes, int& AIndex) {
    // DataLength has to be set already; ReadRecord does so just before it calls this.
    const int end = AIndex + DataLength();
    FText.clear();
    while (AIndex < end) {
        const int length = ReadByte(ABytes, AIndex);
        // A string may not run past the record even when the message goes on behind it.
        if (AIndex + length > end)
            RaiseInvalidSize();
        FText += ReadText(ABytes, AIndex, length);
    }
}

void TqmDnsAAAARecord::WriteRecordData(TqmByteArray& ABytes, int& AIndex) {
    TqmIPAddress6 address;
    // An IPv4 address is refused too: the cast below holds only for a sockaddr_in6.
    if (!address.Parse(FIPv6Address) || !address.IsIPv6())
        RaiseCannotWrite();
    const auto* record = reinterpret_cast<const sockaddr_in6*>(address.Address());
    // The 16 address bytes are already in network order, so they go out as they stand.
    WriteRaw(record->sin6_addr.s6_addr, sizeof record->sin6_addr.s6_addr, ABytes, AIndex);
}

// Builds the full form of eight hexadecimal groups, such as 2001:DB8:0:0:0:0:0:1, and lets
// TqmIPAddress6 rewrite it in its usual form. If that fails, the full form is kept.
void TqmDnsAAAARecord::ReadRecordData(const TqmByteArray& ABytes, int& AIndex) {
    std::string text;
    for (int group = 0; group < 8; ++group) {
        char hex[8];
        std::snprintf(hex, sizeof hex, group ? ":%X" : "%X", unsigned(ReadWord(ABytes, AIndex)));
        text += hex;
    }
    TqmIPAddress6 address;
    FIPv6Address = address.Parse(text) && address.IsIPv6() ? address.ToString() : text;
}

// ---------------------------------------------------------------------------

TqmDnsRecord* TqmDnsRecordList::Add(std::unique_ptr<TqmDnsRecord> ARecord) {
    // The list owns the record from here on. The pointer returned stays good while the list grows,
    // since only the owning pointers move, and ends when the record is removed.
    FItems.push_back(std::move(ARecord));
    return FItems.back().get();
}

TqmDnsRecord* TqmDnsRecordList::Items(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count())
        throw EListError("List index out of bounds (" + std::to_string(AIndex) + ")");
    return FItems[AIndex].get();
}

// Gives the first record that matches in type and name, or nullptr. The list keeps ownership.
TqmDnsRecord* TqmDnsRecordList::FindItem(const std::string& AName, int AType) const {
    for (const auto& record : FItems)
        if (record->RecordType() == AType && IndexOfText(record->Name(), {AName}) == 0)
            return record.get();
    return nullptr;
}

void TqmDnsRecordList::Assign(const TPersistent& ASource) {
    const auto* source = dynamic_cast<const TqmDnsRecordList*>(&ASource);
    if (!source) {
        TPersistent::Assign(ASource);
        return;
    }
    // Clear below would otherwise empty the source before it is copied.
    if (source == this)
        return;
    Clear();
    for (const auto& record : source->FItems) {
        // Two steps make a deep copy: an empty record of the same kind, then its contents. The
        // lists share no records afterwards.
        auto copy = record->NewInstance();
        copy->Assign(*record);
        Add(std::move(copy));
    }
}

// ---------------------------------------------------------------------------

std::unique_ptr<TqmDnsRecord> TqmDnsMessage::CreateRecord(int AType) const {
    switch (AType) {
    case cDnsTypeA:
        return std::make_unique<TqmDnsARecord>();
    case cDnsTypeNS:
        return std::make_unique<TqmDnsNSRecord>();
    case cDnsTypeCNAME:
        return std::make_unique<TqmDnsCNAMERecord>();
    case cDnsTypeSOA:
        return std::make_unique<TqmDnsSOARecord>();
    case cDnsTypePTR:
        return std::make_unique<TqmDnsPTRRecord>();
    case cDnsTypeMX:
        return std::make_unique<TqmDnsMXRecord>();
    case cDnsTypeTXT:
        return std::make_unique<TqmDnsTXTRecord>();
    case cDnsTypeAAAA:
        return std::make_unique<TqmDnsAAAARecord>();
    default:
        // Types not listed still get a record, so that a message containing them can be read to
        // its end.
        return std::make_unique<TqmDnsRecord>();
    }
}

void TqmDnsMessage::Clear() {
    FHeader.Clear();
    FNameServers.Clear();
    FAnswers.Clear();
    FQueries.Clear();
    FAdditionalRecords.Clear();
}

void TqmDnsMessage::Assign(const TPersistent& ASource) {
    const auto* source = dynamic_cast<const TqmDnsMessage*>(&ASource);
    if (!source) {
        TPersistent::Assign(ASource);
        return;
    }
    if (source == this)
        return;
    Clear();
    // Replaces the random ID that Clear has just drawn, so the copy carries the source's ID.
    FHeader.Assign(source->FHeader);
    FNameServers.Assign(source->FNameServers);
    FAnswers.Assign(source->FAnswers);
    FQueries.Assign(source->FQueries);
    FAdditionalRecords.Assign(source->FAdditionalRecords);
}

void TqmDnsMessage::Build(TStream& AStream, int ABufferSize) {
    const int bufferSize = ABufferSize == 0 ? cDefaultBufferSize : ABufferSize;
    // The counts always come from the lists; values set on the header by hand are overwritten.
    FHeader.SetQueryCount(FQueries.Count());
    FHeader.SetAnswerCount(FAnswers.Count());
    FHeader.SetNameServerCount(FNameServers.Count());
    FHeader.SetAdditionalCount(FAdditionalRecords.Count());

    TqmByteArray bytes;
    // Only a first guess at the space, held between 12 and 65535 so that a negative or huge buffer
    // size does no harm here. The real limit is tested below.
    bytes.reserve(size_t(std::clamp(bufferSize, cHeaderSize, 0xFFFF)));
    int index = 0;
    FHeader.Write(bytes, index);
    for (int i = 0; i < FQueries.Count(); ++i)
        FQueries.Items(i)->WriteQuestion(bytes, index);
    // This order has to match the header's counts, as a reader tells the sections apart by count
    // alone.
    for (TqmDnsRecordList* list : {&FAnswers, &FNameServers, &FAdditionalRecords})
        for (int i = 0; i < list->Count(); ++i)
            list->Items(i)->WriteRecord(bytes, index);
    // Tested before the stream is touched, so a message that is too large leaves nothing written.
    if (index > bufferSize)
        RaiseInvalidSize();
    AStream.WriteBuffer(bytes.data(), index);
}

void TqmDnsMessage::ReadSection(const TqmByteArray& ABytes, int& AIndex, int ACount,
                                TqmDnsRecordList& AList, bool AQuestions) {
    // ACount comes from the message. If it claims more records than there are, a read runs past
    // the end and raises, which stops the loop.
    for (int i = 0; i < ACount; ++i) {
        // The type stands behind the name but decides which class to create, so both are read
        // ahead on a copy of the index. The record then reads them again from AIndex.
        int lookAhead = AIndex;
        ReadName(ABytes, lookAhead);
        // Added before it is read, so after a failure the list still holds the record that was
        // being read.
        TqmDnsRecord* record = AList.Add(CreateRecord(ReadWord(ABytes, lookAhead)));
        // Questions stop after the class; they have no TTL, length or data.
        if (AQuestions)
            record->ReadQuestion(ABytes, AIndex);
        else
            record->ReadRecord(ABytes, AIndex);
    }
}

void TqmDnsMessage::Parse(TStream& AStream) {
    Clear();
    TqmByteArray bytes;
    uint8_t chunk[4096];
    for (int64_t count; (count = AStream.Read(chunk, sizeof chunk)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + count);
    // An empty stream is no error: the message stays as Clear left it.
    if (bytes.empty())
        return;
    int index = 0;
    FHeader.Read(bytes, index);
    // The four calls share index, each starting where the one before stopped, so their order is
    // that of the wire.
    ReadSection(bytes, index, FHeader.QueryCount(), FQueries, true);
    ReadSection(bytes, index, FHeader.AnswerCount(), FAnswers, false);
    ReadSection(bytes, index, FHeader.NameServerCount(), FNameServers, false);
    ReadSection(bytes, index, FHeader.AdditionalCount(), FAdditionalRecords, false);
    // Comes last, so that when a reply with an error code raises, its header and records are
    // already filled in.
    CheckResponseCode(FHeader.ResponseCode());
}

void TqmDnsMessage::CheckResponseCode(int ACode) {
    if (ACode != 0)
        throw EqmDnsError(ACode);
}

} // namespace qm
