#pragma once
// DNS messages (RFC 1035): a header and four lists of resource records, turned
// into the wire format and back.

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmStreams.h"
#include "postgauge/net/qmSocket.h"
#include "postgauge/text/qmTranslator.h" // TqmByteArray

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm {

// The error of a DNS reply or of data that is not a DNS message. Made from a
// response code, its message is the code's text and ErrorCode the code.
class EqmDnsError : public EqmSocketError {
public:
    // The error of a reply with AResponseCode; its message is the code's text.
    explicit EqmDnsError(int AResponseCode);
    // An error with AMessage and AErrorCode (cDnsInvalidSize for data that is no DNS message).
    EqmDnsError(const std::string& AMessage, int AErrorCode);
};

// Data that ends too early, points outside the message or overflows its buffer.
constexpr int cDnsInvalidSize = -1;
// The text of cDnsInvalidSize.
inline constexpr const char* SDnsInvalidSize = "The size of the datagram is invalid";

// The response codes the suite names.
constexpr int cDnsFormatError = 1;
// The server could not answer.
constexpr int cDnsServerFailure = 2;
// The name does not exist (NXDOMAIN).
constexpr int cDnsNameError = 3;
// The server does not know the query.
constexpr int cDnsNotImplemented = 4;
// The server refuses to answer.
constexpr int cDnsRefused = 5;

// The record types of the record classes.
constexpr int cDnsTypeA = 1;
// NS record.
constexpr int cDnsTypeNS = 2;
// CNAME record.
constexpr int cDnsTypeCNAME = 5;
// SOA record.
constexpr int cDnsTypeSOA = 6;
// PTR record.
constexpr int cDnsTypePTR = 12;
// MX record.
constexpr int cDnsTypeMX = 15;
// TXT record.
constexpr int cDnsTypeTXT = 16;
// AAAA record.
constexpr int cDnsTypeAAAA = 28;

// The message of a response code ("Unspecified error" for codes without one).
std::string DnsResponseCodeText(int AResponseCode);

// The 12-byte header of a DNS message: ID, flags, response code and the counts of the four
// sections.
class TqmDnsMessageHeader : public TPersistent {
public:
    TqmDnsMessageHeader() { Clear(); }

    bool IsRecursionAvailable() const { return FIsRecursionAvailable; }
    void SetIsRecursionAvailable(bool AValue) { FIsRecursionAvailable = AValue; }
    bool IsAuthoritativeAnswer() const { return FIsAuthoritativeAnswer; }
    void SetIsAuthoritativeAnswer(bool AValue) { FIsAuthoritativeAnswer = AValue; }
    bool IsQuery() const { return FIsQuery; }
    void SetIsQuery(bool AValue) { FIsQuery = AValue; }
    bool IsRecursionDesired() const { return FIsRecursionDesired; }
    void SetIsRecursionDesired(bool AValue) { FIsRecursionDesired = AValue; }
    bool IsTruncated() const { return FIsTruncated; }
    void SetIsTruncated(bool AValue) { FIsTruncated = AValue; }
    // 0 to 15.
    int ResponseCode() const { return FResponseCode; }
    void SetResponseCode(int AValue) { FResponseCode = AValue; }
    // 0 standard query, 1 inverse query, 2 status.
    uint8_t OpCode() const { return FOpCode; }
    void SetOpCode(uint8_t AValue) { FOpCode = AValue; }
    // 16 significant bits.
    int ID() const { return FID; }
    void SetID(int AValue) { FID = AValue; }
    int AnswerCount() const { return FAnswerCount; }
    void SetAnswerCount(int AValue) { FAnswerCount = AValue; }
    int QueryCount() const { return FQueryCount; }
    void SetQueryCount(int AValue) { FQueryCount = AValue; }
    int NameServerCount() const { return FNameServerCount; }
    void SetNameServerCount(int AValue) { FNameServerCount = AValue; }
    int AdditionalCount() const { return FAdditionalCount; }
    void SetAdditionalCount(int AValue) { FAdditionalCount = AValue; }

    // A new random ID; every other field false or 0 (a cleared header describes
    // a response: the query sets IsQuery).
    void Clear();
    void Assign(const TPersistent& ASource) override;

    // The 12 header bytes at AIndex; AIndex moves past them.
    void Write(TqmByteArray& ABytes, int& AIndex) const;
    // Reads the 12 header bytes at AIndex; AIndex moves past them. Raises EqmDnsError
    // cDnsInvalidSize when fewer remain.
    void Read(const TqmByteArray& ABytes, int& AIndex);

private:
    bool FIsRecursionAvailable = false;
    bool FIsAuthoritativeAnswer = false;
    bool FIsQuery = false;
    bool FIsRecursionDesired = false;
    bool FIsTruncated = false;
    int FResponseCode = 0;
    uint8_t FOpCode = 0;
    int FID = 0;
    int FAnswerCount = 0;
    int FQueryCount = 0;
    int FNameServerCount = 0;
    int FAdditionalCount = 0;
};

// The class of a record: Internet, Chaos, Hesiod.
enum TqmDnsRecordClass : uint8_t { rcIN, rcCH, rcHS };

// A resource record, or a question when only its name, type and class count.
// The base keeps no data: it stands for records of any other type.
class TqmDnsRecord : public TPersistent {
public:
    TqmDnsRecord() = default;

    TqmDnsRecordClass RecordClass() const { return FRecordClass; }
    void SetRecordClass(TqmDnsRecordClass AValue) { FRecordClass = AValue; }
    int RecordType() const { return FRecordType; }
    void SetRecordType(int AValue) { FRecordType = AValue; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& AValue) { FName = AValue; }
    int TTL() const { return FTTL; }
    void SetTTL(int AValue) { FTTL = AValue; }
    int DataLength() const { return FDataLength; }
    void SetDataLength(int AValue) { FDataLength = AValue; }

    // The record data at AIndex (growing ABytes as needed) and back; AIndex
    // moves past what was written or read. Reading stays inside ABytes and
    // raises "The size of the datagram is invalid" when the data ends early.
    virtual void WriteRecordData(TqmByteArray& ABytes, int& AIndex);
    // Reads the record data at AIndex, as WriteRecordData writes it.
    virtual void ReadRecordData(const TqmByteArray& ABytes, int& AIndex);

    void Assign(const TPersistent& ASource) override;
    // A new, empty record of this record's own class.
    virtual std::unique_ptr<TqmDnsRecord> NewInstance() const;

    // The question entry (name, type, class) and the whole resource record.
    void WriteQuestion(TqmByteArray& ABytes, int& AIndex) const;
    // Reads a question entry at AIndex; AIndex moves past it.
    void ReadQuestion(const TqmByteArray& ABytes, int& AIndex);
    // Writes the whole resource record at AIndex, its data length included.
    void WriteRecord(TqmByteArray& ABytes, int& AIndex);
    // Reads a whole resource record at AIndex; raises EqmDnsError cDnsInvalidSize when its data
    // goes past its length or the bytes.
    void ReadRecord(const TqmByteArray& ABytes, int& AIndex);

protected:
    // A record of ARecordType, for the record classes.
    explicit TqmDnsRecord(int ARecordType) : FRecordType(ARecordType) {}

private:
    TqmDnsRecordClass FRecordClass = rcIN;
    int FRecordType = 0;
    std::string FName;
    int FTTL = 0;
    int FDataLength = 0;
};

// The Assign and NewInstance that every record class T shares: Assign copies the
// common fields, and all of T's when the source is a T too.
template <class T> class TqmDnsRecordOf : public TqmDnsRecord {
public:
    // Copies the common fields, and all of T's when ASource is a T too.
    void Assign(const TPersistent& ASource) override {
        TqmDnsRecord::Assign(ASource);
        if (const auto* same = dynamic_cast<const T*>(&ASource); same && same != this)
            static_cast<T&>(*this) = *same;
    }
    // A new, empty T.
    std::unique_ptr<TqmDnsRecord> NewInstance() const override { return std::make_unique<T>(); }

protected:
    // A record of ARecordType, for the record class T.
    explicit TqmDnsRecordOf(int ARecordType) : TqmDnsRecord(ARecordType) {}
};

// An A record: an IPv4 address.
class TqmDnsARecord : public TqmDnsRecordOf<TqmDnsARecord> {
public:
    TqmDnsARecord() : TqmDnsRecordOf(cDnsTypeA) {}
    const std::string& IPAddress() const { return FIPAddress; }
    void SetIPAddress(const std::string& AValue) { FIPAddress = AValue; }

    void WriteRecordData(TqmByteArray& ABytes, int& AIndex) override;
    void ReadRecordData(const TqmByteArray& ABytes, int& AIndex) override;

private:
    std::string FIPAddress;
};

// An NS record: the name of an authoritative name server.
class TqmDnsNSRecord : public TqmDnsRecordOf<TqmDnsNSRecord> {
public:
    TqmDnsNSRecord() : TqmDnsRecordOf(cDnsTypeNS) {}
    const std::string& NameServer() const { return FNameServer; }
    void SetNameServer(const std::string& AValue) { FNameServer = AValue; }

    void WriteRecordData(TqmByteArray& ABytes, int& AIndex) override;
    void ReadRecordData(const TqmByteArray& ABytes, int& AIndex) override;

private:
    std::string FNameServer;
};

// A CNAME record: the canonical name the record's name stands for.
class TqmDnsCNAMERecord : public TqmDnsRecordOf<TqmDnsCNAMERecord> {
public:
    TqmDnsCNAMERecord() : TqmDnsRecordOf(cDnsTypeCNAME) {}
    const std::string& PrimaryName() const { return FPrimaryName; }
    void SetPrimaryName(const std::string& AValue) { FPrimaryName = AValue; }

    void WriteRecordData(TqmByteArray& ABytes, int& AIndex) override;
    void ReadRecordData(const TqmByteArray& ABytes, int& AIndex) override;

private:
    std::string FPrimaryName;
};

// An SOA record: the start of a zone's authority, with its timers.
class TqmDnsSOARecord : public TqmDnsRecordOf<TqmDnsSOARecord> {
public:
    TqmDnsSOARecord() : TqmDnsRecordOf(cDnsTypeSOA) {}
    int Expire() const { return FExpire; }
    void SetExpire(int AValue) { FExpire = AValue; }
    int Minimum() const { return FMinimum; }
    void SetMinimum(int AValue) { FMinimum = AValue; }
    int Retry() const { return FRetry; }
    void SetRetry(int AValue) { FRetry = AValue; }
    int Serial() const { return FSerial; }
    void SetSerial(int AValue) { FSerial = AValue; }
    int Refresh() const { return FRefresh; }
    void SetRefresh(int AValue) { FRefresh = AValue; }
    const std::string& ResponsibleMailbox() const { return FResponsibleMailbox; }
    void SetResponsibleMailbox(const std::string& AValue) { FResponsibleMailbox = AValue; }
    const std::string& PrimaryNameServer() const { return FPrimaryNameServer; }
    void SetPrimaryNameServer(const std::string& AValue) { FPrimaryNameServer = AValue; }

    void WriteRecordData(TqmByteArray& ABytes, int& AIndex) override;
    void ReadRecordData(const TqmByteArray& ABytes, int& AIndex) override;

private:
    int FExpire = 0;
    int FMinimum = 0;
    int FRetry = 0;
    int FSerial = 0;
    int FRefresh = 0;
    std::string FResponsibleMailbox;
    std::string FPrimaryNameServer;
};

// A PTR record: the name an address points to.
class TqmDnsPTRRecord : public TqmDnsRecordOf<TqmDnsPTRRecord> {
public:
    TqmDnsPTRRecord() : TqmDnsRecordOf(cDnsTypePTR) {}
    const std::string& DomainName() const { return FDomainName; }
    void SetDomainName(const std::string& AValue) { FDomainName = AValue; }

    void WriteRecordData(TqmByteArray& ABytes, int& AIndex) override;
    void ReadRecordData(const TqmByteArray& ABytes, int& AIndex) override;

private:
    std::string FDomainName;
};

// An MX record: a mail server and its preference (lower first).
class TqmDnsMXRecord : public TqmDnsRecordOf<TqmDnsMXRecord> {
public:
    TqmDnsMXRecord() : TqmDnsRecordOf(cDnsTypeMX) {}
    int Preference() const { return FPreference; }
    void SetPreference(int AValue) { FPreference = AValue; }
    const std::string& MailServer() const { return FMailServer; }
    void SetMailServer(const std::string& AValue) { FMailServer = AValue; }

    void WriteRecordData(TqmByteArray& ABytes, int& AIndex) override;
    void ReadRecordData(const TqmByteArray& ABytes, int& AIndex) override;

private:
    int FPreference = 0;
    std::string FMailServer;
};

// The text of all character-strings of the record, joined; a text longer than
// one character-string holds is written as several.
class TqmDnsTXTRecord : public TqmDnsRecordOf<TqmDnsTXTRecord> {
public:
    TqmDnsTXTRecord() : TqmDnsRecordOf(cDnsTypeTXT) {}
    const std::string& Text() const { return FText; }
    void SetText(const std::string& AValue) { FText = AValue; }

    void WriteRecordData(TqmByteArray& ABytes, int& AIndex) override;
    void ReadRecordData(const TqmByteArray& ABytes, int& AIndex) override;

private:
    std::string FText;
};

// An AAAA record: an IPv6 address.
class TqmDnsAAAARecord : public TqmDnsRecordOf<TqmDnsAAAARecord> {
public:
    TqmDnsAAAARecord() : TqmDnsRecordOf(cDnsTypeAAAA) {}
    const std::string& IPv6Address() const { return FIPv6Address; }
    void SetIPv6Address(const std::string& AValue) { FIPv6Address = AValue; }

    void WriteRecordData(TqmByteArray& ABytes, int& AIndex) override;
    void ReadRecordData(const TqmByteArray& ABytes, int& AIndex) override;

private:
    std::string FIPv6Address;
};

// An owning list of records.
class TqmDnsRecordList : public TPersistent {
public:
    TqmDnsRecordList() = default;

    // Takes ownership; returns the record added.
    TqmDnsRecord* Add(std::unique_ptr<TqmDnsRecord> ARecord);
    // Deletes every record.
    void Clear() { FItems.clear(); }
    // The number of records.
    int Count() const { return int(FItems.size()); }
    // Raises EListError for an index out of range.
    TqmDnsRecord* Items(int AIndex) const;
    // The first record of AType whose Name equals AName ignoring ASCII case.
    TqmDnsRecord* FindItem(const std::string& AName, int AType) const;
    // Clears, then adds a copy of each source record made with its own class.
    void Assign(const TPersistent& ASource) override;

private:
    std::vector<std::unique_ptr<TqmDnsRecord>> FItems;
};

// A DNS message: the header and the question, answer, authority and additional sections.
class TqmDnsMessage : public TPersistent {
public:
    TqmDnsMessage() = default;

    // The header.
    TqmDnsMessageHeader& Header() { return FHeader; }
    const TqmDnsMessageHeader& Header() const { return FHeader; }
    // The authority section.
    TqmDnsRecordList& NameServers() { return FNameServers; }
    const TqmDnsRecordList& NameServers() const { return FNameServers; }
    // The answer section.
    TqmDnsRecordList& Answers() { return FAnswers; }
    const TqmDnsRecordList& Answers() const { return FAnswers; }
    // The question section.
    TqmDnsRecordList& Queries() { return FQueries; }
    const TqmDnsRecordList& Queries() const { return FQueries; }
    // The additional section.
    TqmDnsRecordList& AdditionalRecords() { return FAdditionalRecords; }
    const TqmDnsRecordList& AdditionalRecords() const { return FAdditionalRecords; }

    // A new record of the class for AType; a plain TqmDnsRecord for other types.
    virtual std::unique_ptr<TqmDnsRecord> CreateRecord(int AType) const;

    // Empties the sections and clears the header (a new ID).
    void Clear();
    void Assign(const TPersistent& ASource) override;

    // Writes the message to AStream. The message must fit ABufferSize bytes
    // (0 means 512); one that does not is refused with EqmDnsError
    // "The size of the datagram is invalid" and nothing is written.
    void Build(TStream& AStream, int ABufferSize = 0);
    // Reads a message from the rest of AStream. A reply with a non-zero response
    // code raises EqmDnsError for it, with the parsed message kept.
    void Parse(TStream& AStream);

    // Raises EqmDnsError for a non-zero code.
    static void CheckResponseCode(int ACode);

private:
    void ReadSection(const TqmByteArray& ABytes, int& AIndex, int ACount, TqmDnsRecordList& AList,
                     bool AQuestions);

    TqmDnsMessageHeader FHeader;
    TqmDnsRecordList FNameServers;
    TqmDnsRecordList FAnswers;
    TqmDnsRecordList FQueries;
    TqmDnsRecordList FAdditionalRecords;
};

} // namespace qm
