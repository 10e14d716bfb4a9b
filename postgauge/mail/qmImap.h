#pragma once
// The IMAP client: tagged commands whose arguments go as atoms, quoted strings
// or literals by their content, responses read by TqmImapReader with the
// untagged data that arrives in between kept in the session's state, the
// capabilities, STARTTLS, LOGIN or AUTHENTICATE through the SASL mechanisms,
// LIST/LSUB as typed records, CREATE/DELETE/RENAME/SUBSCRIBE, STATUS, STORE,
// COPY, MOVE, EXPUNGE, APPEND, SEARCH and summaries with their body
// structure by UID (or by sequence number), SELECT/EXAMINE, fetching a
// message, a part or a range of one into a stream, ID, IDLE with its NOOP
// fallback, NOOP and LOGOUT.

#include "postgauge/core/qmDateTime.h"
#include "postgauge/mail/qmImapReader.h"
#include "postgauge/mail/qmTcpCommandClient.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

class TqmMailMessage;
class TqmSaslMechanism;

// A tagged NO or BAD: the message is the reply's text, Code its response code.
class EqmImapError : public EqmTcpClientError {
public:
    // Keeps AStatus ("NO", "BAD") and AResponseCode beside the message and code.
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
// A tagged BAD.
constexpr int cImapBad = -611;
// The server ended the session (BYE) before the command's reply.
constexpr int cImapBye = -612;
// The greeting was not OK or PREAUTH.
constexpr int cImapRefused = -613;
// The server refuses a plain login on this connection (LOGINDISABLED).
constexpr int cImapLoginDisabled = -614;
// The text of cImapLoginDisabled.
inline constexpr const char* SImapLoginDisabled =
    "The server does not allow a login over this connection";

// The selected mailbox as the server reported it.
struct TqmImapMailboxState {
    // The mailbox name as given to Select.
    std::string Name;
    // Selected with EXAMINE, or [READ-ONLY] in the reply.
    bool ReadOnly = false;
    // EXISTS: the number of messages.
    int64_t Exists = 0;
    // RECENT: the number of messages new in this session.
    int64_t Recent = 0;
    // [UIDVALIDITY]: the UIDs stay valid while it stays the same.
    int64_t UidValidity = 0;
    // [UIDNEXT]: the UID the next message will get.
    int64_t UidNext = 0;
    // [HIGHESTMODSEQ] under CONDSTORE; 0 without it.
    int64_t HighestModSeq = 0;
    // FLAGS: the flags defined in the mailbox.
    std::vector<std::string> Flags;
    // [PERMANENTFLAGS]: the flags a STORE can set for good.
    std::vector<std::string> PermanentFlags;
};

// One mailbox of a LIST or LSUB: the name decoded, the hierarchy delimiter
// (0 when the server has none) and the attributes as sent ("\HasChildren",
// "\Sent", "\Subscribed" under RETURN (SUBSCRIBED)).
struct TqmImapMailboxInfo {
    // The mailbox name, decoded.
    std::string Name;
    // The hierarchy delimiter; 0 when the server has none.
    char Delimiter = 0;
    // The attributes as sent ("\HasChildren", "\Sent").
    std::vector<std::string> Attributes;
    // AAttribute ("\Noselect", "\Trash"), ignoring case.
    bool HasAttribute(std::string_view AAttribute) const;
    // It can be selected: neither \Noselect nor \NonExistent.
    bool Selectable() const {
        return !HasAttribute("\\Noselect") && !HasAttribute("\\NonExistent");
    }
};

// What STATUS reported; -1 for an item the server did not report.
struct TqmImapStatus {
    // MESSAGES: the number of messages.
    int64_t Messages = -1;
    // UIDNEXT: the UID the next message will get.
    int64_t UidNext = -1;
    // UIDVALIDITY of the mailbox.
    int64_t UidValidity = -1;
    // UNSEEN: the number of messages without \Seen.
    int64_t Unseen = -1;
    // Asked for under STATUS=SIZE only.
    int64_t Size = -1;
};

// How STORE changes the flags: +FLAGS, -FLAGS or FLAGS.
enum class TqmImapStoreMode { Add, Remove, Replace };

// [COPYUID v source destination] of COPY or MOVE (UIDPLUS); UidValidity 0
// when the server sent none.
struct TqmImapCopyResult {
    // The destination mailbox's UIDVALIDITY.
    int64_t UidValidity = 0;
    // The UIDs of the messages copied, as a UID set.
    std::string SourceUids;
    // Their UIDs in the destination, as a UID set in the same order.
    std::string DestinationUids;
};

// [APPENDUID v uid] of APPEND (UIDPLUS); zeros when the server sent none.
struct TqmImapAppendResult {
    // The destination mailbox's UIDVALIDITY.
    int64_t UidValidity = 0;
    // The UID of the appended message.
    int64_t Uid = 0;
};

// An address of an envelope; the name decoded from its encoded words.
struct TqmImapAddress {
    // The display name; empty when there is none.
    std::string Name;
    // The address, mailbox@host.
    std::string Address;
};

// The ENVELOPE of a message: the header fields the server parsed, decoded.
struct TqmImapEnvelope {
    // The Date field as sent.
    std::string Date;
    // The Subject field.
    std::string Subject;
    // The address fields.
    std::vector<TqmImapAddress> From, Sender, ReplyTo, To, Cc, Bcc;
    // The In-Reply-To field.
    std::string InReplyTo;
    // The Message-ID field.
    std::string MessageId;
};

// A name and its value, as a body part's parameters and ID's fields come.
using TqmImapField = std::pair<std::string, std::string>;

// One part of a BODYSTRUCTURE: a multipart holds its parts in Parts, a
// message/rfc822 part the enclosed message's body as its one part.
struct TqmImapBodyPart {
    // The section that fetches the part ("1", "2.1"); empty for a top-level
    // multipart, which is the whole message.
    std::string Section;
    // The media type and subtype, lower case ("text", "plain"; "multipart", "mixed").
    std::string Type, SubType;
    // The Content-Type parameters, names lower case, values as the server sent them.
    std::vector<TqmImapField> Parameters;
    // Content-ID, Content-Description and Content-Transfer-Encoding (lower case).
    std::string Id, Description, Encoding;
    // The part's size in bytes as transferred (in its transfer encoding); -1 for a multipart.
    int64_t Size = -1;
    // The text lines of a text or message/rfc822 part; -1 otherwise.
    int64_t Lines = -1;
    // The Content-Disposition ("attachment", "inline"), lower case; empty without one.
    std::string Disposition;
    // The Content-Disposition parameters, names lower case.
    std::vector<TqmImapField> DispositionParameters;
    // The Content-Language tags.
    std::vector<std::string> Languages;
    // The Content-Location.
    std::string Location;
    // The enclosed message's envelope of a message/rfc822 part.
    TqmImapEnvelope Envelope;
    // The parts of a multipart; the enclosed body of a message/rfc822 part.
    std::vector<TqmImapBodyPart> Parts;

    // "type/subtype", lower case.
    std::string MimeType() const { return Type + '/' + SubType; }
    // A multipart, whose parts are in Parts.
    bool IsMultipart() const { return Type == "multipart"; }
    // The parameter AName (ignoring case) of the Content-Type; empty without it.
    std::string Parameter(std::string_view AName) const;
    // The file name: the disposition's filename, else the type's name, with
    // encoded words and RFC 2231 values decoded; empty without one.
    std::string FileName() const;
    // The part with ASection, this one or one inside; nullptr when none has it.
    const TqmImapBodyPart* Find(std::string_view ASection) const;
    // The parts that are no multipart, in order (the parts of an enclosed message included).
    std::vector<const TqmImapBodyPart*> Leaves() const;
};

// One message of FetchSummaries.
struct TqmImapSummary {
    // The message sequence number.
    int64_t SequenceNumber = 0;
    // The message's UID.
    int64_t Uid = 0;
    // FLAGS as sent ("\Seen").
    std::vector<std::string> Flags;
    // Local time; 0 when the server sent none that parses.
    TDateTime InternalDate = 0;
    // RFC822.SIZE in bytes; -1 when the server sent none.
    int64_t Size = -1;
    // ENVELOPE, the parsed header fields.
    TqmImapEnvelope Envelope;
    // BODYSTRUCTURE, the tree of parts; Type stays empty when the server sent none.
    TqmImapBodyPart BodyStructure;
    // MODSEQ under CONDSTORE; 0 without it.
    int64_t ModSeq = 0;
};

// What an IDLE notification reports.
enum class TqmImapIdleKind { Exists, Expunge, Fetch };

// One change of the selected mailbox that arrived while Idle waited.
struct TqmImapIdleNotification {
    // EXISTS (the new number of messages), EXPUNGE or FETCH (flags changed).
    TqmImapIdleKind Kind = TqmImapIdleKind::Exists;
    // The number of messages for EXISTS; the message's sequence number for EXPUNGE and FETCH.
    int64_t Number = 0;
    // For FETCH: what the server sent (UID, FLAGS, MODSEQ) as a summary.
    TqmImapSummary Fetch;
};

// One word of a command: an atom as it stands, or an argument that goes as an
// atom, a quoted string or a literal by its content.
struct TqmImapWord {
    // The atom, or the argument's value.
    std::string Text;
    // An argument (sent as an atom, quoted string or literal), not an atom as it stands.
    bool Arg = false;
    // An atom that follows the word before without a blank (a closing ")").
    bool Glued = false;
};

// SEARCH criteria, built so that every value is an argument of the command
// writer: no search text can add to the command. Criteria side by side
// (And) must all match.
class TqmImapSearch {
public:
    // Every message.
    static TqmImapSearch All() { return Atom("ALL"); }
    // AText in the From field.
    static TqmImapSearch From(const std::string& AText) { return Text("FROM", AText); }
    // AText in the To field.
    static TqmImapSearch To(const std::string& AText) { return Text("TO", AText); }
    // AText in the Subject field.
    static TqmImapSearch Subject(const std::string& AText) { return Text("SUBJECT", AText); }
    // AText in the body.
    static TqmImapSearch Body(const std::string& AText) { return Text("BODY", AText); }
    // By the internal date, whole days (the time of day is ignored).
    static TqmImapSearch Since(TDateTime ADate);
    // Before the day of ADate, by the internal date.
    static TqmImapSearch Before(TDateTime ADate);
    // Messages with \Seen.
    static TqmImapSearch Seen() { return Atom("SEEN"); }
    // Messages without \Seen.
    static TqmImapSearch Unseen() { return Atom("UNSEEN"); }
    // Messages with \Flagged.
    static TqmImapSearch Flagged() { return Atom("FLAGGED"); }
    // Messages marked \Deleted.
    static TqmImapSearch Deleted() { return Atom("DELETED"); }
    // Messages with the keyword AKeyword; one that is not an atom raises cInvalidCommandText.
    static TqmImapSearch Keyword(const std::string& AKeyword);
    // Messages larger than ASize bytes.
    static TqmImapSearch Larger(int64_t ASize);
    // Messages smaller than ASize bytes.
    static TqmImapSearch Smaller(int64_t ASize);
    // A UID set ("1:100,205"); anything else raises cInvalidCommandText.
    static TqmImapSearch Uids(const std::string& AUids);
    // Either criterion.
    static TqmImapSearch Or(const TqmImapSearch& ALeft, const TqmImapSearch& ARight);
    // Messages ACriterion does not match.
    static TqmImapSearch Not(const TqmImapSearch& ACriterion);
    // Both this and AOther.
    TqmImapSearch And(const TqmImapSearch& AOther) const;

    // The words of the criteria, for the command writer.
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
// A change that arrived during Idle; setting AEndIdle ends the Idle.
using TqmImapIdleEvent = std::function<void(
    TComponent* Sender, const TqmImapIdleNotification& ANotification, bool& AEndIdle)>;

// The IMAP client component: Open connects, greets, runs STARTTLS as set and logs in; the commands
// then run one at a time. A tagged NO or BAD raises EqmImapError, a lost connection or time-out the
// transport's errors.
class TqmImap : public TqmCustomMail {
public:
    explicit TqmImap(TComponent* AOwner = nullptr);
    ~TqmImap() override;

    // The capability names, upper case, from the greeting, a [CAPABILITY] code
    // or CAPABILITY; asked for again after STARTTLS and the login.
    const std::vector<std::string>& Capabilities() const { return FCapabilities; }
    // Capabilities holds AName, ignoring case.
    bool HasCapability(std::string_view AName) const;
    // The selected mailbox's state, kept up to date by the untagged data.
    const TqmImapMailboxState& Mailbox() const { return FMailbox; }
    // The literal of an argument goes without waiting for "+" when the server
    // offers LITERAL+ (or LITERAL- up to 4096 bytes).
    bool UseNonSyncLiterals() const { return FUseNonSyncLiterals; }
    void SetUseNonSyncLiterals(bool AValue) { SetProperty(FUseNonSyncLiterals, AValue); }
    // The last tagged reply.
    const TqmImapResponse& LastReply() const { return FLastReply; }
    // The message commands (Store, Copy, Move, Search, FetchSummaries,
    // RetrieveToStream, Retrieve, RetrieveRange, RetrievePart) take and give
    // UIDs; false: message sequence numbers.
    bool UseUid() const { return FUseUid; }
    void SetUseUid(bool AValue) { SetProperty(FUseUid, AValue); }
    // After the login, ID tells the server the client's name and version when it offers ID.
    bool SendClientId() const { return FSendClientId; }
    void SetSendClientId(bool AValue) { SetProperty(FSendClientId, AValue); }
    // The server's answer to ID, its fields as sent; empty before ID or for NIL.
    const std::vector<TqmImapField>& ServerId() const { return FServerId; }
    // Idle ends its IDLE with DONE and starts a new one after this many
    // milliseconds: servers may drop an IDLE of 30 minutes.
    int IdleRenewInterval() const { return FIdleRenewInterval; }
    void SetIdleRenewInterval(int AValue) { SetProperty(FIdleRenewInterval, std::max(AValue, 1)); }
    // Without IDLE, Idle sends NOOP this often, in milliseconds.
    int IdlePollInterval() const { return FIdlePollInterval; }
    void SetIdlePollInterval(int AValue) { SetProperty(FIdlePollInterval, std::max(AValue, 1)); }

    // ENABLE the extensions of AExtensions the server offers (UTF8=ACCEPT,
    // CONDSTORE); what it enabled is then in Enabled. Nothing is sent when
    // none is offered.
    void Enable(const std::vector<std::string>& AExtensions);
    // The extensions the server enabled.
    const std::vector<std::string>& Enabled() const { return FEnabled; }
    // Enabled holds AName, ignoring case.
    bool IsEnabled(std::string_view AName) const;
    // Mailbox names go as UTF-8 (UTF8=ACCEPT enabled), else in modified UTF-7.
    std::string MailboxArg(const std::string& AMailbox) const;

    // CAPABILITY: asks for the capabilities again.
    void Capability();
    // NOOP: lets the server tell what changed.
    void Noop();
    // ID with the client's name ("Post Gauge") and version; the answer goes to ServerId.
    void Id();
    // IDLE in the selected mailbox: waits, raising OnIdleNotification for
    // each EXISTS, EXPUNGE and FETCH that arrives, until a handler sets
    // AEndIdle; then DONE ends the IDLE. It is renewed every
    // IdleRenewInterval; a server without IDLE is asked with NOOP every
    // IdlePollInterval instead. A Close meanwhile is a Stop: DONE goes out
    // while the connection is sound, and Idle raises 10038. A handler runs
    // no command of its own: the server takes none until the IDLE ends.
    void Idle();
    // LIST AReference APattern ("*" every level, "%" one), with RETURN
    // (SUBSCRIBED CHILDREN) under LIST-EXTENDED and SPECIAL-USE where offered.
    std::vector<TqmImapMailboxInfo> List(const std::string& AReference = {},
                                         const std::string& APattern = "*");
    // LSUB, the subscribed mailboxes of an IMAP4rev1 server; IMAP4rev2 has
    // no LSUB, there it is LIST (SUBSCRIBED).
    std::vector<TqmImapMailboxInfo> Lsub(const std::string& AReference = {},
                                         const std::string& APattern = "*");
    // CREATE AMailbox; NO raises EqmImapError.
    void CreateMailbox(const std::string& AMailbox);
    // DELETE AMailbox; NO raises EqmImapError.
    void DeleteMailbox(const std::string& AMailbox);
    // RENAME AMailbox to ANewName; NO raises EqmImapError.
    void RenameMailbox(const std::string& AMailbox, const std::string& ANewName);
    // SUBSCRIBE AMailbox.
    void Subscribe(const std::string& AMailbox);
    // UNSUBSCRIBE AMailbox.
    void Unsubscribe(const std::string& AMailbox);
    // STATUS of AMailbox: messages, UIDNEXT, UIDVALIDITY, unseen, and the size under STATUS=SIZE.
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
    // UID COPY AUids to AMailbox, with the UIDPLUS result when the server gives one.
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
    // UID FETCH of UID, FLAGS, INTERNALDATE, RFC822.SIZE, ENVELOPE and
    // BODYSTRUCTURE (and MODSEQ when CONDSTORE is enabled) for the UID set
    // AUids in one command; in the order the server sent them.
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
    // BODY.PEEK[ASection]<AStart.ALength>: ALength bytes of the section from
    // AStart on (ALength below 0: to its end), into AStream as they arrive.
    // False when no message has the UID.
    bool RetrieveRange(int64_t AUid, TStream& AStream, const std::string& ASection, int64_t AStart,
                       int64_t ALength);
    // The part APart (a part of the message's BodyStructure) of AUid into
    // AStream as it arrives, decoded from its base64 or quoted-printable
    // transfer encoding when ADecode, else as sent; the rest of the message
    // stays on the server. False when no message has the UID.
    bool RetrievePart(int64_t AUid, const TqmImapBodyPart& APart, TStream& AStream,
                      bool ADecode = true);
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

    // Raised for each untagged response.
    TqmImapResponseEvent OnUntaggedResponse;
    // Raised for a tagged reply with [ALERT].
    TqmImapAlertEvent OnAlert;
    // Raised during Idle for each EXISTS, EXPUNGE and FETCH.
    TqmImapIdleEvent OnIdleNotification;

protected:
    int GetDefaultPort() const override { return 143; }
    void SendKeepAlive() override { Noop(); }
    void StartTls() override;
    void OpenSession() override;
    void CloseSession() override { Logout(); }
    void CleanUp() override;
    // A Stop during IDLE sends DONE first while the connection is sound.
    void InternalClose(bool ANotifyPeer) override;

    // Raises OnUntaggedResponse.
    virtual void DoUntaggedResponse(const TqmImapResponse& AResponse);
    // Raises OnAlert.
    virtual void DoAlert(const std::string& AText);
    // Raises OnIdleNotification; true when the handler asks to end the Idle.
    virtual bool DoIdleNotification(const TqmImapIdleNotification& ANotification);

    // The text of one command whose arguments are given apart; the pieces
    // between literals and the literals. Each piece but the last ends with a
    // literal's "{n}" or "{n+}".
    struct TqmImapCommandText {
        // The command's text between literals.
        std::vector<std::string> Pieces;
        // The literals, one after each piece but the last.
        std::vector<std::string> Literals;
    };
    // The command ATag AWords, arguments in the form their content needs.
    TqmImapCommandText BuildCommand(const std::string& ATag,
                                    const std::vector<TqmImapWord>& AWords) const;
    // The command ATag AAtoms AArgs ATrailing.
    TqmImapCommandText BuildCommand(const std::string& ATag, const std::vector<std::string>& AAtoms,
                                    const std::vector<std::string>& AArgs,
                                    const std::vector<std::string>& ATrailing = {}) const;
    // Sends ACommand; the tagged reply with ATag ends the wait. AShown: what
    // OnSendCommand shows instead of the command (secrets).
    const TqmImapResponse& Exchange(const TqmImapCommandText& ACommand, const std::string& ATag,
                                    const std::string* AShown = nullptr);
    // Exchange's work, without the call under way.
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
    // The next response among the bytes read already, taken as ReadResponse
    // takes it; nullopt when none is whole.
    std::optional<TqmImapResponse> NextBufferedResponse();
    // Takes an untagged response into the state (capabilities, mailbox, collected data).
    void TakeUntagged(const TqmImapResponse& AResponse);
    // Takes a response code into the state ([CAPABILITY], [UIDNEXT], [COPYUID]...).
    void TakeCode(const TqmImapResponse& AResponse);
    // Raises EqmImapError for a tagged NO (cImapNo) or BAD (cImapBad).
    void CheckTagged(const TqmImapResponse& AResponse);
    // A tag of its own for the next command.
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
    // "UID " ACommand, or ACommand in sequence-number mode.
    std::string NumberCommand(const char* ACommand) const;
    // FETCH ANumber BODY.PEEK[ASection]ARange, its bytes to ASink as they
    // arrive; false when no message has the number.
    bool FetchSection(int64_t ANumber, const std::string& ASection, const std::string& ARange,
                      const std::function<void(const char*, size_t)>& ASink);
    // One IDLE until a handler asks (true) or the renewal is due (false).
    bool IdleOnce();
    // Waits up to APeriod ms for responses (ATag's tagged reply ends the
    // wait), taking them; true when a handler asked to end.
    bool WaitIdleResponses(const std::string& ATag, int APeriod);
    // Up to AWaitMs for bytes from the server; false when none came.
    bool ReadIdleBytes(int AWaitMs);
    // Raises the notification AResponse stands for during Idle.
    void NotifyIdle(const TqmImapResponse& AResponse);
    // Ends an IDLE a failure interrupted, while the connection is sound.
    void EndIdleAfterFailure();
    // DONE, which ends the IDLE under way.
    void WriteDone();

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
    bool FUseUid = true;
    bool FSendClientId = true;
    std::vector<TqmImapField> FServerId;
    int FIdleRenewInterval = 28 * 60 * 1000;
    int FIdlePollInterval = 60 * 1000;
    // Idle runs: EXISTS, EXPUNGE and FETCH are notified.
    bool FIdling = false;
    // A handler asked Idle to end.
    bool FIdleEndAsked = false;
    // The tag of the IDLE under way whose DONE has not gone out; empty otherwise.
    std::string FIdleTag;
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
// The form AValue goes in as an IMAP argument.
TqmImapArgForm ImapArgForm(std::string_view AValue, bool A8Bit);
// AValue as a quoted string, with its quotes.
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
// The tree of a BODYSTRUCTURE value, with each part's section; a part that
// does not parse is left with an empty Type.
TqmImapBodyPart ImapBodyStructureOf(const TqmImapValue& AValue);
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
// The modified UTF-7 name AName in UTF-8.
std::string DecodeImapMailboxName(std::string_view AName);

} // namespace qm
