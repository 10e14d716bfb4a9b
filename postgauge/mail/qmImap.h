#pragma once
// The IMAP client: tagged commands whose arguments go as atoms, quoted strings
// or literals by their content, responses read by TqmImapReader with the
// untagged data that arrives in between kept in the session's state, the
// capabilities, STARTTLS, LOGIN or AUTHENTICATE through the SASL mechanisms,
// LIST/LSUB as typed records, CREATE/DELETE/RENAME/SUBSCRIBE, STATUS, STORE,
// COPY, MOVE, EXPUNGE, APPEND, SEARCH and summaries by UID,
// SELECT/EXAMINE, fetching a message or a part by UID into a stream, NOOP
// and LOGOUT.

#include "postgauge/core/qmDateTime.h"
#include "postgauge/mail/qmImapReader.h"
#include "postgauge/mail/qmTcpCommandClient.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class TqmMailMessage;
class TqmSaslMechanism;

// A tagged NO or BAD: the message is the reply's text, Code its response code.
class EqmImapError : public EqmTcpClientError {
public:
    EqmImapError(const std::string& AMessage, int AErrorCode, std::string AStatus,
                 std::string AResponseCode)
        : EqmTcpClientError(AMessage, AErrorCode), FStatus(std::move(AStatus)),
          FResponseCode(std::move(AResponseCode)) {}
    // "NO" or "BAD".
    const std::string& Status() const { return FStatus; }
    // The response code's name ("ALERT", "AUTHENTICATIONFAILED"); empty without one.
    const std::string& ResponseCode() const { return FResponseCode; }

private:
    std::string FStatus;
    std::string FResponseCode;
};

// The error codes of EqmImapError.
constexpr int cImapNo = -610;
constexpr int cImapBad = -611;
// The server ended the session (BYE) before the command's reply.
constexpr int cImapBye = -612;
// The greeting was not OK or PREAUTH.
constexpr int cImapRefused = -613;
// The server refuses a plain login on this connection (LOGINDISABLED).
constexpr int cImapLoginDisabled = -614;
inline constexpr const char* SImapLoginDisabled =
    "The server does not allow a login over this connection";

// The selected mailbox as the server reported it.
struct TqmImapMailboxState {
    std::string Name;
    bool ReadOnly = false;
    int64_t Exists = 0;
    int64_t Recent = 0;
    int64_t UidValidity = 0;
    int64_t UidNext = 0;
    int64_t HighestModSeq = 0;
    std::vector<std::string> Flags;
    std::vector<std::string> PermanentFlags;
};

// One mailbox of a LIST or LSUB: the name decoded, the hierarchy delimiter
// (0 when the server has none) and the attributes as sent ("\HasChildren",
// "\Sent", "\Subscribed" under RETURN (SUBSCRIBED)).
struct TqmImapMailboxInfo {
    std::string Name;
    char Delimiter = 0;
    std::vector<std::string> Attributes;
    // AAttribute ("\Noselect", "\Trash"), ignoring case.
    bool HasAttribute(std::string_view AAttribute) const;
    bool Selectable() const {
        return !HasAttribute("\\Noselect") && !HasAttribute("\\NonExistent");
    }
};

// What STATUS reported; -1 for an item the server did not report.
struct TqmImapStatus {
    int64_t Messages = -1;
    int64_t UidNext = -1;
    int64_t UidValidity = -1;
    int64_t Unseen = -1;
    // Asked for under STATUS=SIZE only.
    int64_t Size = -1;
};

// How STORE changes the flags: +FLAGS, -FLAGS or FLAGS.
enum class TqmImapStoreMode { Add, Remove, Replace };

// [COPYUID v source destination] of COPY or MOVE (UIDPLUS); UidValidity 0
// when the server sent none.
struct TqmImapCopyResult {
    int64_t UidValidity = 0;
    std::string SourceUids;
    std::string DestinationUids;
};

// [APPENDUID v uid] of APPEND (UIDPLUS); zeros when the server sent none.
struct TqmImapAppendResult {
    int64_t UidValidity = 0;
    int64_t Uid = 0;
};

// An address of an envelope; the name decoded from its encoded words.
struct TqmImapAddress {
    std::string Name;
    std::string Address;
};

// The ENVELOPE of a message: the header fields the server parsed, decoded.
struct TqmImapEnvelope {
    std::string Date;
    std::string Subject;
    std::vector<TqmImapAddress> From, Sender, ReplyTo, To, Cc, Bcc;
    std::string InReplyTo;
    std::string MessageId;
};

// One message of FetchSummaries.
struct TqmImapSummary {
    int64_t SequenceNumber = 0;
    int64_t Uid = 0;
    std::vector<std::string> Flags;
    // Local time; 0 when the server sent none that parses.
    TDateTime InternalDate = 0;
    int64_t Size = -1;
    TqmImapEnvelope Envelope;
};

// One word of a command: an atom as it stands, or an argument that goes as an
// atom, a quoted string or a literal by its content.
struct TqmImapWord {
    std::string Text;
    bool Arg = false;
    // An atom that follows the word before without a blank (a closing ")").
    bool Glued = false;
};

// SEARCH criteria, built so that every value is an argument of the command
// writer: no search text can add to the command. Criteria side by side
// (And) must all match.
class TqmImapSearch {
public:
    static TqmImapSearch All() { return Atom("ALL"); }
    static TqmImapSearch From(const std::string& AText) { return Text("FROM", AText); }
    static TqmImapSearch To(const std::string& AText) { return Text("TO", AText); }
    static TqmImapSearch Subject(const std::string& AText) { return Text("SUBJECT", AText); }
    static TqmImapSearch Body(const std::string& AText) { return Text("BODY", AText); }
    // By the internal date, whole days (the time of day is ignored).
    static TqmImapSearch Since(TDateTime ADate);
    static TqmImapSearch Before(TDateTime ADate);
    static TqmImapSearch Seen() { return Atom("SEEN"); }
    static TqmImapSearch Unseen() { return Atom("UNSEEN"); }
    static TqmImapSearch Flagged() { return Atom("FLAGGED"); }
    static TqmImapSearch Deleted() { return Atom("DELETED"); }
    static TqmImapSearch Keyword(const std::string& AKeyword);
    static TqmImapSearch Larger(int64_t ASize);
    static TqmImapSearch Smaller(int64_t ASize);
    // A UID set ("1:100,205"); anything else raises cInvalidCommandText.
    static TqmImapSearch Uids(const std::string& AUids);
    static TqmImapSearch Or(const TqmImapSearch& ALeft, const TqmImapSearch& ARight);
    static TqmImapSearch Not(const TqmImapSearch& ACriterion);
    // Both this and AOther.
    TqmImapSearch And(const TqmImapSearch& AOther) const;

    const std::vector<TqmImapWord>& Words() const { return FWords; }
    // An argument holds 8-bit bytes: the search needs CHARSET UTF-8.
    bool NeedsUtf8() const;

private:
    static TqmImapSearch Atom(std::string AAtom);
    static TqmImapSearch Text(const char* AKey, const std::string& AText);
    // Parenthesised when it is more than one criterion.
    std::vector<TqmImapWord> Grouped() const;

    std::vector<TqmImapWord> FWords;
    int FCount = 0;
};

// Each untagged response, whatever command it came with (or none).
using TqmImapResponseEvent = std::function<void(TComponent* Sender, const TqmImapResponse&)>;
// A tagged reply's text with [ALERT]: the server asks that a person sees it.
using TqmImapAlertEvent = std::function<void(TComponent* Sender, const std::string& AText)>;

class TqmImap : public TqmCustomMail {
public:
    explicit TqmImap(TComponent* AOwner = nullptr);
    ~TqmImap() override;

    // The capability names, upper case, from the greeting, a [CAPABILITY] code
    // or CAPABILITY; asked for again after STARTTLS and the login.
    const std::vector<std::string>& Capabilities() const { return FCapabilities; }
    bool HasCapability(std::string_view AName) const;
    const TqmImapMailboxState& Mailbox() const { return FMailbox; }
    // The literal of an argument goes without waiting for "+" when the server
    // offers LITERAL+ (or LITERAL- up to 4096 bytes).
    bool UseNonSyncLiterals() const { return FUseNonSyncLiterals; }
    void SetUseNonSyncLiterals(bool AValue) { SetProperty(FUseNonSyncLiterals, AValue); }
    // The last tagged reply.
    const TqmImapResponse& LastReply() const { return FLastReply; }

    // ENABLE the extensions of AExtensions the server offers (UTF8=ACCEPT,
    // CONDSTORE); what it enabled is then in Enabled. Nothing is sent when
    // none is offered.
    void Enable(const std::vector<std::string>& AExtensions);
    const std::vector<std::string>& Enabled() const { return FEnabled; }
    bool IsEnabled(std::string_view AName) const;
    // Mailbox names go as UTF-8 (UTF8=ACCEPT enabled), else in modified UTF-7.
    std::string MailboxArg(const std::string& AMailbox) const;

    void Capability();
    void Noop();
    // LIST AReference APattern ("*" every level, "%" one), with RETURN
    // (SUBSCRIBED CHILDREN) under LIST-EXTENDED and SPECIAL-USE where offered.
    std::vector<TqmImapMailboxInfo> List(const std::string& AReference = {},
                                         const std::string& APattern = "*");
    // LSUB, the subscribed mailboxes of an IMAP4rev1 server; IMAP4rev2 has
    // no LSUB, there it is LIST (SUBSCRIBED).
    std::vector<TqmImapMailboxInfo> Lsub(const std::string& AReference = {},
                                         const std::string& APattern = "*");
    void CreateMailbox(const std::string& AMailbox);
    void DeleteMailbox(const std::string& AMailbox);
    void RenameMailbox(const std::string& AMailbox, const std::string& ANewName);
    void Subscribe(const std::string& AMailbox);
    void Unsubscribe(const std::string& AMailbox);
    TqmImapStatus Status(const std::string& AMailbox);
    // SELECT (AReadOnly: EXAMINE) AMailbox, the selected mailbox's state then
    // in Mailbox.
    void Select(const std::string& AMailbox, bool AReadOnly = false);
    // The UID commands take a UID set ("5", "1:9,12", "20:*"); anything else
    // raises cInvalidCommandText. Flags are "\Seen" and the like or keywords,
    // each an atom.
    // UID STORE AUids, silently unless ASilent is false (the FETCH with the
    // new flags then comes to OnUntaggedResponse).
    void Store(const std::string& AUids, TqmImapStoreMode AMode,
               const std::vector<std::string>& AFlags, bool ASilent = true);
    TqmImapCopyResult Copy(const std::string& AUids, const std::string& AMailbox);
    // UID MOVE; without MOVE: UID COPY, \Deleted, then UID EXPUNGE of just
    // these messages under UIDPLUS (without it they stay marked \Deleted:
    // EXPUNGE would take other marked messages along).
    TqmImapCopyResult Move(const std::string& AUids, const std::string& AMailbox);
    // EXPUNGE: every message marked \Deleted.
    void Expunge();
    // UID EXPUNGE (UIDPLUS): the marked messages of AUids only.
    void UidExpunge(const std::string& AUids);
    // APPEND of AStream from its position to its end into AMailbox, with
    // AFlags and ADate (INTERNALDATE; 0: the server's time), as one literal
    // with progress; a Close meanwhile stops it. The message must be in
    // CRLF lines as it will be stored.
    TqmImapAppendResult Append(const std::string& AMailbox, TStream& AStream,
                               const std::vector<std::string>& AFlags = {}, TDateTime ADate = 0);
    // The source of AMessage, lines joined by CRLF.
    TqmImapAppendResult Append(const std::string& AMailbox, TqmMailMessage* AMessage,
                               const std::vector<std::string>& AFlags = {}, TDateTime ADate = 0);
    // UID SEARCH ACriteria, with CHARSET UTF-8 when a value needs it, and
    // RETURN (ALL) under ESEARCH; the UIDs found, in ascending order.
    std::vector<int64_t> Search(const TqmImapSearch& ACriteria);
    // UID FETCH of UID, FLAGS, INTERNALDATE, RFC822.SIZE and ENVELOPE for the
    // UID set AUids in one command; in the order the server sent them.
    std::vector<TqmImapSummary> FetchSummaries(const std::string& AUids);
    // The same for AUids, in ascending order, in commands of at most
    // SummaryBatchSize UIDs each.
    std::vector<TqmImapSummary> FetchSummariesInBatches(std::vector<int64_t> AUids);
    int SummaryBatchSize() const { return FSummaryBatchSize; }
    void SetSummaryBatchSize(int AValue) { SetProperty(FSummaryBatchSize, std::max(AValue, 1)); }
    // UID FETCH AUid BODY.PEEK[ASection] (a part such as "2" or "1.HEADER";
    // empty: the whole message), written to AStream as it arrives: the
    // message never sits whole in memory, with progress against the body's
    // size. False when no message has the UID.
    bool RetrieveToStream(int64_t AUid, TStream& AStream, const std::string& ASection = {});
    // The whole message AUid into AMessage's source.
    bool Retrieve(int64_t AUid, TqmMailMessage* AMessage);
    // LOGOUT; never raises for socket, reply or security layer errors.
    void Logout();

    // Runs one command made of AWords: atoms as they stand, and the arguments
    // marked by ImapArg, each sent as an atom, a quoted string or a literal.
    // Returns the tagged reply; NO and BAD raise EqmImapError.
    // ATrailing: atoms after the arguments ("RETURN (SUBSCRIBED)").
    const TqmImapResponse& Command(const std::vector<std::string>& AAtoms,
                                   const std::vector<std::string>& AArgs = {},
                                   const std::vector<std::string>& ATrailing = {});

    TqmImapResponseEvent OnUntaggedResponse;
    TqmImapAlertEvent OnAlert;

protected:
    int GetDefaultPort() const override { return 143; }
    void SendKeepAlive() override { Noop(); }
    void StartTls() override;
    void OpenSession() override;
    void CloseSession() override { Logout(); }
    void CleanUp() override;

    virtual void DoUntaggedResponse(const TqmImapResponse& AResponse);
    virtual void DoAlert(const std::string& AText);

    // The text of one command whose arguments are given apart; the pieces
    // between literals and the literals. Each piece but the last ends with a
    // literal's "{n}" or "{n+}".
    struct TqmImapCommandText {
        std::vector<std::string> Pieces;
        std::vector<std::string> Literals;
    };
    TqmImapCommandText BuildCommand(const std::string& ATag,
                                    const std::vector<TqmImapWord>& AWords) const;
    TqmImapCommandText BuildCommand(const std::string& ATag, const std::vector<std::string>& AAtoms,
                                    const std::vector<std::string>& AArgs,
                                    const std::vector<std::string>& ATrailing = {}) const;
    // Sends ACommand; the tagged reply with ATag ends the wait. AShown: what
    // OnSendCommand shows instead of the command (secrets).
    const TqmImapResponse& Exchange(const TqmImapCommandText& ACommand, const std::string& ATag,
                                    const std::string* AShown = nullptr);
    void InternalExchange(const TqmImapCommandText& ACommand, const std::string& ATag,
                          const std::string* AShown);
    // Runs AStep as a call under way: a Close meanwhile is a Stop.
    void RunInProgress(const std::function<void()>& AStep);
    // Reads until the continuation for a command with ATag; its tagged
    // reply in place of one raises.
    void WaitContinuation(const std::string& ATag);
    // Reads until the tagged reply with ATag (in LastReply), which must be OK.
    const TqmImapResponse& WaitTagged(const std::string& ATag);
    // The next response; untagged data is taken into the state on the way.
    TqmImapResponse ReadResponse();
    void TakeUntagged(const TqmImapResponse& AResponse);
    void TakeCode(const TqmImapResponse& AResponse);
    void CheckTagged(const TqmImapResponse& AResponse);
    std::string NextTag();
    // The tag NextTag gives next.
    std::string PeekTag() const;

private:
    void ReadGreeting();
    void Login();
    // AUTHENTICATE with AMechanism, its initial response inline under SASL-IR.
    void Authenticate(TqmSaslMechanism& AMechanism);
    void WriteRaw(std::string_view ABytes);
    // Runs a command whose untagged data named AName goes to ACollect.
    void CollectCommand(const std::string& AName,
                        const std::function<void(const TqmImapResponse&)>& ACollect,
                        const std::vector<TqmImapWord>& AWords);
    std::vector<TqmImapMailboxInfo> ListCommand(const char* AName, const std::string& AReference,
                                                const std::string& APattern,
                                                const std::vector<std::string>& ATrailing);
    std::string MailboxName(const TqmImapValue& AValue) const;
    void WriteLiteral(TStream& AStream, int64_t ASize);

    TqmImapReader FReader;
    std::vector<std::string> FCapabilities;
    std::vector<std::string> FEnabled;
    TqmImapMailboxState FMailbox;
    TqmImapResponse FLastReply;
    std::string FCollectName;
    std::function<void(const TqmImapResponse&)> FCollect;
    TqmImapCopyResult FCopyUid;
    TqmImapAppendResult FAppendUid;
    unsigned FTagCount = 0;
    bool FUseNonSyncLiterals = true;
    int FSummaryBatchSize = 500;
    bool FPreAuth = false;
    // A BYE now is the answer to LOGOUT, not the end of a command.
    bool FLoggingOut = false;
};

// How an IMAP argument goes: an atom when it is one, a quoted string when it
// holds no CR, LF, NUL or 8-bit byte (A8Bit: 8-bit bytes may be quoted, under
// UTF8=ACCEPT), a literal otherwise. The text is the atom or the quoted
// string, empty for a literal.
enum class TqmImapArgForm { Atom, Quoted, Literal };
TqmImapArgForm ImapArgForm(std::string_view AValue, bool A8Bit);
std::string ImapQuoted(std::string_view AValue);
// AValue when it is a sequence or UID set ("1:5,9,20:*"); raises
// cInvalidCommandText otherwise.
const std::string& CheckImapSet(const std::string& AValue);
// AUids as a UID set, runs joined ("1:3,7").
std::string ImapUidSet(std::vector<int64_t> AUids);
// The flag list "(\Seen $Label1)"; a flag that is not an atom (after one
// leading "\") raises cInvalidCommandText.
std::string ImapFlagList(const std::vector<std::string>& AFlags);
// The summary of a FETCH response's data, ignoring what it does not know.
TqmImapSummary ImapSummaryOf(const TqmImapResponse& AFetch);
// The numbers of a sequence or UID set with no "*" ("1:3,7": 1, 2, 3, 7);
// raises cImapSyntaxError for anything else.
std::vector<int64_t> ParseImapSet(std::string_view ASet);
// A date of SEARCH, "5-Mar-2026".
std::string ImapDate(TDateTime ADate);
// The quoted date-time of APPEND, "05-Mar-2026 14:03:09 +0100" with its quotes, in the
// local time's offset.
std::string ImapDateTime(TDateTime ADate);

// A UTF-8 mailbox name in the modified UTF-7 of IMAP4rev1, and back. A name
// that does not decode stays as it came: it may be a server's own 8-bit name.
std::string EncodeImapMailboxName(std::string_view AName);
std::string DecodeImapMailboxName(std::string_view AName);

} // namespace qm
