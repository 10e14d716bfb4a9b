#pragma once
// The POP3 client: greeting with its APOP time stamp, STLS, login with
// USER/PASS or SASL (the strongest offered mechanism or the caller's; APOP), CAPA, STAT, LIST,
// UIDL, RETR into a message or a stream with progress against its size, TOP, DELE, RSET,
// NOOP and QUIT; -ERR replies carry their response code.

#include "postgauge/mail/qmTcpCommandClient.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

class TqmMailMessage;

// POP3 replies carry no numbers; their status indicators map to these codes.
constexpr int cPop3BlockEnd = 1;  // the line "." ending a multi-line reply
constexpr int cPop3Ok = 10;       // "+OK"
constexpr int cPop3Error = 20;    // "-ERR"
constexpr int cPop3Continue = 30; // "+ ": a SASL continuation

// A STAT or LIST reply without its numbers is an error, not an empty mailbox.
constexpr int cInvalidStatReply = -501;
inline constexpr const char* SInvalidStatReply =
    "The server's STAT reply holds no message count and size";
// A LIST reply without its size.
constexpr int cInvalidListReply = -502;
inline constexpr const char* SInvalidListReply = "The server's LIST reply holds no message size";

// A UIDL reply without its unique id.
constexpr int cInvalidUidlReply = -503;
inline constexpr const char* SInvalidUidlReply = "The server's UIDL reply holds no unique id";

// TOP or UIDL asked of a server whose CAPA list lacks it.
constexpr int cCommandNotOffered = -504;

// The response code in brackets that may open a -ERR reply's text.
enum TqmPop3ResponseCode {
    prNone,       // no code, or one this client does not know
    prInUse,      // [IN-USE]: another session holds the mailbox
    prLoginDelay, // [LOGIN-DELAY]: logged in too soon after the last time
    prSysTemp,    // [SYS/TEMP]: a passing fault of the server
    prSysPerm,    // [SYS/PERM]: a lasting fault of the server
    prAuth,       // [AUTH]: the credentials are wrong
};

// A -ERR reply: the reply text, code cPop3Error, and its response code.
class EqmPop3Error : public EqmTcpClientError {
public:
    // Keeps AResponseCode and its text beside the message and code.
    EqmPop3Error(const std::string& AMessage, int ACode, TqmPop3ResponseCode AResponseCode,
                 std::string AResponseCodeText)
        : EqmTcpClientError(AMessage, ACode), FResponseCode(AResponseCode),
          FResponseCodeText(std::move(AResponseCodeText)) {}

    // The response code between brackets ("[IN-USE]"); prNone without one or for an unknown one.
    TqmPop3ResponseCode ResponseCode() const { return FResponseCode; }
    // The code as it stood between the brackets ("SYS/TEMP"); empty: none.
    const std::string& ResponseCodeText() const { return FResponseCodeText; }
    // The same request may succeed later: IN-USE, LOGIN-DELAY, SYS/TEMP.
    bool Temporary() const {
        return FResponseCode == prInUse || FResponseCode == prLoginDelay ||
               FResponseCode == prSysTemp;
    }

private:
    TqmPop3ResponseCode FResponseCode;
    std::string FResponseCodeText;
};

// The response code that opens a reply's text ("-ERR [IN-USE] locked"), as
// it stood and as known; {prNone, ""} without brackets.
std::pair<TqmPop3ResponseCode, std::string> ParsePop3ResponseCode(std::string_view AReply);

// One message of a LIST or UIDL listing.
struct TqmPop3MessageInfo {
    // The message number.
    int Index = 0;
    int64_t Size = -1; // LIST
    std::string Uid;   // UIDL
};

// The POP3 client component: logs in (USER/PASS, APOP or SASL), lists, retrieves and deletes
// messages. A -ERR reply raises EqmPop3Error.
class TqmPop3 : public TqmCustomMail {
public:
    explicit TqmPop3(TComponent* AOwner = nullptr);
    ~TqmPop3() override;

    // The number of messages; sends STAT first when none was parsed since the
    // session opened. -1 when the STAT reply did not parse.
    int MessageCount() { return GetMessageCount(); }
    // The number of messages; STAT first when none was parsed since the session opened.
    int GetMessageCount();
    // The mailbox size in octets from the last STAT; -1 before one parsed.
    int64_t MailboxSize() const { return FMailboxSize; }
    // The message number the last RETR or LIST sent.
    int MessageIndex() const { return FMessageIndex; }
    // The APOP time stamp of the last greeting, brackets included.
    const std::string& TimeStamp() const { return FTimeStamp; }

    // The most bytes a retrieved message may take when its size is not known
    // (no LIST before RETR); a listed size bounds it otherwise. 0: no limit.
    int64_t MaxMessageSize() const { return FMaxMessageSize; }
    void SetMaxMessageSize(int64_t AValue) { SetProperty(FMaxMessageSize, AValue); }

    // STAT. A reply without a count and a size (words after them may follow)
    // raises cInvalidStatReply; the statistics then stay -1.
    void ReadStatistics();
    // LIST AIndex. A reply without a size raises cInvalidListReply.
    int64_t GetMessageSize(int AIndex);
    // RETR AIndex into AMessage's source (may be nullptr: the lines stay in
    // Response). With an OnProgress handler, a LIST first gives the total.
    void Retrieve(int AIndex, TqmMailMessage* AMessage);
    // RETR AIndex written to AStream as it arrives: the bytes of the
    // message's lines, each followed by CRLF, without the message ever held
    // whole. A LIST first gives the progress total and bounds the block, so
    // that MaxMessageSize does not limit it. A failure in the middle
    // (AStream's too) closes the connection; AStream keeps what was written.
    void RetrieveToStream(int AIndex, TStream& AStream);
    // TOP AIndex ALineCount: the header and the first ALineCount body lines,
    // as Retrieve takes them. Once a CAPA list was read, TOP (and UIDL for
    // ListUids and GetMessageUid) must be on it, or cCommandNotOffered is
    // raised before anything is sent.
    void RetrieveTop(int AIndex, int ALineCount, TqmMailMessage* AMessage);
    // TOP AIndex ALineCount written to AStream as RetrieveToStream writes.
    void RetrieveTopToStream(int AIndex, int ALineCount, TStream& AStream);
    // LIST: the size of every message not marked deleted.
    std::vector<TqmPop3MessageInfo> ListMessages();
    // UIDL: the unique id of every message not marked deleted.
    std::vector<TqmPop3MessageInfo> ListUids();
    // UIDL AIndex.
    std::string GetMessageUid(int AIndex);
    // DELE AIndex: marks the message; the server removes it only after QUIT.
    void Delete(int AIndex);
    // DELE for each of AIndexes; with PIPELINING they go out in groups and
    // the replies are matched in order. Every reply is read; the first
    // refusal is raised after the last.
    void DeleteMessages(const std::vector<int>& AIndexes);
    // RSET: unmarks every message marked in this session.
    void Reset();
    // NOOP.
    void Noop();
    // QUIT; never raises for socket, reply or security layer errors.
    void Quit();
    // Closes the connection without QUIT, so that the server removes none of
    // the messages marked in this session.
    void Abandon();

    // CAPA; a server that refuses it offers nothing beyond RFC 1939. Read
    // once a session, on first use; the list is kept until the next Open.
    void ReadCapabilities();
    // The CAPA lines ("TOP", "SASL PLAIN SCRAM-SHA-256", "EXPIRE 30").
    const std::vector<std::string>& Capabilities();
    // A capability whose name (its first word) is AName, ignoring case.
    bool HasCapability(std::string_view AName);
    // The words after the name of capability AName; empty when not offered.
    std::vector<std::string> CapabilityArguments(std::string_view AName);
    // EXPIRE: the days the server keeps a retrieved message (0: it deletes
    // it at QUIT anyway); -1 for NEVER, no EXPIRE or a word that is no number.
    int ExpireDays();
    // EXPIRE n USER: the days hold for this user only, as CAPA told after login.
    bool ExpirePerUser();

protected:
    int GetDefaultPort() const override { return 110; }
    void SendKeepAlive() override { Noop(); }
    void StartTls() override;
    void OpenSession() override;
    void CloseSession() override;
    int ParseResponseCode(const std::string& ALine) override;
    int64_t GetMaxBlockSize() override { return FMaxMessageSize; }
    // A -ERR reply raises EqmPop3Error with its response code.
    void WaitResponse(const TqmResponseCodes& ACodes) override;

    // The opening steps before the login: statistics reset, the greeting and
    // its time stamp, STLS when the TLS mode asks for it.
    void ReadGreeting();
    // AUTH through the SASL mechanism chosen from CAPA's SASL line, or XOAUTH2 with an access
    // token.
    void LoginSasl();
    // APOP with the digest of the greeting's time stamp.
    void LoginApop();
    // AUTH CRAM-MD5.
    void AuthCramMD5();
    // AUTH NTLM.
    void AuthNtlm();
    // AUTH with mechanism AName (NTLM and CRAM-MD5 as above), the initial
    // response on the AUTH line when the line stays within 255 octets.
    void AuthMechanism(const std::string& AName);
    // Takes the greeting's time stamp ("<...>") for APOP.
    void ParseTimeStamp();
    // Lower-case hex MD5 of TimeStamp and Password; empty without a time stamp.
    std::string GetApopDigest();
    // Forgets the message count and mailbox size.
    void ResetStatistics();

private:
    // RETR AIndex into Response, or into AStream when given; with a LIST
    // first when AListFirst.
    void RetrieveBlock(int AIndex, bool AListFirst, TStream* AStream);
    // TOP AIndex ALineCount into Response, or into AStream when given.
    void RetrieveTopBlock(int AIndex, int ALineCount, TStream* AStream);
    // The listing of a multi-line LIST or UIDL reply: number and one word each.
    std::vector<TqmPop3MessageInfo> ListBlock(const std::string& ACommand, bool AUid);

    // The CAPA SASL line, else the AUTH listing; none when AUTH is refused.
    std::optional<TStringList> OfferedMechanisms();
    // Raises cCommandNotOffered when a read CAPA list lacks AName.
    void CheckOffered(std::string_view AName);
    // ACount replies of a pipelined group, each +OK.
    void WaitGroupReplies(size_t ACount);
    void LoginUserPass();
    // Raises the SaslOnly refusal, or falls back to APOP.
    void LoginApopUnlessSaslOnly();

    int FMessageCount = -1;
    int64_t FMailboxSize = -1;
    int64_t FMaxMessageSize = 128 << 20;
    int FMessageIndex = -1;
    std::string FTimeStamp;
    std::vector<std::string> FCapabilities;
    bool FCapabilitiesRead = false;
    bool FAbandoning = false;
};

} // namespace qm
