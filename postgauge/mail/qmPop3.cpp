/*
 * Speaks the client side of a POP3 session on top of TqmCustomMail: greeting, optional STLS,
 * login, mailbox commands and strict parsing of their replies. ParseResponseCode turns the leading
 * text of a line into a numeric code, and WaitResponse turns a refusal into an EqmPop3Error
 * carrying the server's bracketed response code. OpenSession fixes the order: the greeting must be
 * read first because it supplies the APOP timestamp, then TLS, then one login method. The
 * capability list and the STAT figures are fetched on first use and cached, the list being dropped
 * again once login succeeds.
 */
#include "postgauge/mail/qmPop3.h"

#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/mail/qmSasl.h"
#include "postgauge/security/qmCryptHash.h"
#include "postgauge/security/qmCryptMac.h"
#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace qm {

namespace {

bool StartsWith(const std::string& AText, std::string_view APrefix) {
    // A text shorter than the prefix simply compares unequal, so no length check is needed.
    return AText.compare(0, APrefix.size(), APrefix) == 0;
}

constexpr TqmCharSet cBlank(" ");

// Word AIndex (1-based, blank-separated) of AReply as a whole decimal number
// of 0 or more; -1 when it is none.
template <class T> T CountAt(const std::string& AReply, int AIndex) {
    // A missing word must come out as -1 like a malformed one, hence the empty test below. T has
    // to be a signed type for -1 to be distinct from a count.
    const std::string word = TrimMailText(ExtractWord(AIndex, AReply, cBlank));
    T value = 0;
    const char* end = word.data() + word.size();
    const auto [used, error] = std::from_chars(word.data(), end, value);
    // The whole word must be consumed: "12" gives 12, while "12x", "-5" and a number too large for
    // T all give -1. In "+OK 2 320", word 2 is 2 and word 3 is 320.
    return error == std::errc() && used == end && !word.empty() && value >= 0 ? value : -1;
}

[[noreturn]] void RaiseInvalidReply(const char* AText, const std::string& AReply, int ACode) {
    RaiseTcpClientError(std::string(AText) + ": " + CutReplyText(AReply), ACode);
}

// The text of a "+ " continuation after its two indicator characters.
std::string ContinuationData(const std::string& AReply) {
    // A bare "+" or "+ " carries no data and gives an empty string, which also keeps substr within
    // range.
    return AReply.size() > 2 ? AReply.substr(2) : std::string();
}

std::string Masked(const std::string& APrefix) {
    return APrefix + SSecretMask;
}

// ALine is a lone "+" between blanks or control characters. Asked of every
// line of a retrieved message, so it makes no trimmed copy.
bool IsBarePlus(std::string_view ALine) {
    bool plus = false;
    for (const char c : ALine) {
        // The cast keeps bytes above 0x7f from counting as negative chars and being skipped as
        // blanks. Tabs and other control characters are skipped.
        if (uint8_t(c) <= ' ')
            continue;
        // The first other character or a second plus settles the answer, so an ordinary text line
        // is left after a character or two.
        if (c != '+' || plus)
            return false;
        plus = true;
    }
    // An empty or blank line never sets the flag and is not a continuation.
    return plus;
}

// A POP3 command line, CRLF included, takes at most 255 octets; an
// initial response that would make AUTH longer waits for the server's
// empty challenge instead.
constexpr size_t cMaxAuthLine = 255 - 2;

// A mechanism whose initial response, taken at the start, answers the
// first challenge.
class TDeferredInitialResponse : public TqmSaslMechanism {
public:
    // Keeps only a reference to AMechanism, which must outlive this wrapper; the initial response
    // is copied in or moved.
    TDeferredInitialResponse(TqmSaslMechanism& AMechanism, std::string AInitial)
        : FMechanism(AMechanism), FInitial(std::move(AInitial)) {}
    std::string Name() const override { return FMechanism.Name(); }
    std::string Respond(const std::string& AChallenge) override {
        // The first challenge is ignored and answered with the stored response; later challenges
        // go to the wrapped mechanism, whose state has already moved past its initial response.
        if (!FSent) {
            FSent = true;
            return FInitial;
        }
        return FMechanism.Respond(AChallenge);
    }
    void Finish() override { FMechanism.Finish(); }
    std::string FailureDetail() const override { return FMechanism.FailureDetail(); }

private:
    TqmSaslMechanism& FMechanism;
    std::string FInitial;
    bool FSent = false;
};

// A unique id is 1 to 70 printable characters without blanks.
bool IsValidUid(std::string_view AUid) {
    // Also rejects the empty word that ExtractWord yields when a reply has no id.
    if (AUid.empty() || AUid.size() > 70)
        return false;
    for (const char c : AUid)
        if (uint8_t(c) < 0x21 || uint8_t(c) > 0x7e)
            return false;
    return true;
}

struct TKnownResponseCode {
    std::string_view Name;
    TqmPop3ResponseCode Code;
};
constexpr TKnownResponseCode cKnownResponseCodes[] = {
    {"IN-USE", prInUse},     {"LOGIN-DELAY", prLoginDelay},
    {"SYS/TEMP", prSysTemp}, {"SYS/PERM", prSysPerm},
    {"AUTH", prAuth},
};

} // namespace

// Only a bracket right after the first blank counts: "-ERR [IN-USE] busy" gives prInUse and
// "IN-USE", while "-ERR mailbox [x]" gives prNone and no text.
std::pair<TqmPop3ResponseCode, std::string> ParsePop3ResponseCode(std::string_view AReply) {
    const size_t blank = AReply.find(' ');
    if (blank == std::string_view::npos || AReply.substr(blank + 1, 1) != "[")
        return {prNone, {}};
    const size_t open = blank + 1;
    const size_t close = AReply.find(']', open);
    if (close == std::string_view::npos)
        return {prNone, {}};
    // The length leaves out both brackets: in "-ERR [SYS/TEMP] x" they stand at 5 and 14, so 8
    // characters are taken.
    const std::string text(AReply.substr(open + 1, close - open - 1));
    // Codes are hierarchical: "SYS/TEMP/DISK" is still a SYS/TEMP.
    for (const TKnownResponseCode& known : cKnownResponseCodes) {
        // The name must end the text or be followed by a slash, so "AUTH/X" matches AUTH but
        // "AUTHX" does not. The substr is clipped for shorter texts.
        const std::string_view head = std::string_view(text).substr(0, known.Name.size());
        if (IsSameText(head, known.Name) &&
            (text.size() == known.Name.size() || text[known.Name.size()] == '/'))
            return {known.Code, text};
    }
    // An unknown code still hands its text to the caller.
    return {prNone, text};
}

TqmPop3::TqmPop3(TComponent* AOwner) : TqmCustomMail(AOwner) {}

TqmPop3::~TqmPop3() {
    // Called here because once the base destructor runs, virtual calls no longer reach this
    // class's overrides.
    BeforeDestruction();
}

int TqmPop3::ParseResponseCode(const std::string& ALine) {
    // The base class gets the first say; the POP3 forms are tried only when it returns 0.
    if (const int code = TqmCustomMail::ParseResponseCode(ALine); code != 0)
        return code;
    // The second test accepts a "+" sent without the blank that should follow it.
    if (StartsWith(ALine, "+ ") || IsBarePlus(ALine))
        return cPop3Continue;
    if (StartsWith(ALine, "+OK"))
        return cPop3Ok;
    if (StartsWith(ALine, "-ERR"))
        return cPop3Error;
    if (ALine == ".")
        return cPop3BlockEnd;
    // Zero marks a line with no status, such as a line of a listing.
    return 0;
}

void TqmPop3::WaitResponse(const TqmResponseCodes& ACodes) {
    try {
        TqmCustomMail::WaitResponse(ACodes);
    } catch (const EqmPop3Error&) {
        // An error that already carries its response code passes through unchanged.
        throw;
    } catch (const EqmTcpClientError& e) {
        // Only a -ERR reply is converted; other failures keep their own type and code.
        if (e.ErrorCode() != cPop3Error)
            throw;
        auto [code, text] = ParsePop3ResponseCode(ResponseText());
        throw EqmPop3Error(e.what(), e.ErrorCode(), code, std::move(text));
    }
}

void TqmPop3::OpenSession() {
    FCapabilities.clear();
    FCapabilitiesRead = false;
    // Cleared for the new session, since a flag left by an earlier Abandon would suppress its
    // QUIT.
    FAbandoning = false;
    ReadGreeting();
    DoPhase(phAuthenticating);
    if (UseSasl())
        LoginSasl();
    else
        LoginUserPass();
    // A list read before the login may grow after it.
    FCapabilities.clear();
    // The next capability query sends CAPA again.
    FCapabilitiesRead = false;
}

void TqmPop3::ReadGreeting() {
    ResetStatistics();
    DoPhase(phGreeting);
    WaitResponse({cPop3Ok});
    // Must run before another command is sent, because it takes the greeting from ResponseText,
    // which the next reply replaces.
    ParseTimeStamp();
    // The greeting is not read again after STLS.
    ExplicitStartTls();
}

void TqmPop3::StartTls() {
    // A refusal raises here, so the TLS handshake starts only after the server's +OK.
    SendCommandSync("STLS", {cPop3Ok});
    TqmCustomMail::StartTls();
}

void TqmPop3::LoginUserPass() {
    // The password follows only after the user name was accepted.
    SendCommandSync("USER %s", {UserName()}, {cPop3Ok});
    SendSecretCommandSync(FormatCommand("PASS %s", {Password()}), Masked("PASS "), {cPop3Ok});
}

void TqmPop3::LoginSasl() {
    if (!Authorization().empty() && SaslMechanism().empty()) {
        // The capabilities are not asked for: a token means XOAUTH2.
        SendCommandSync("AUTH %s", {"XOAUTH2"}, {cPop3Continue});
        // The line consists of the token alone, so the mask stands for all of it.
        SendSecretCommandSync(GetOAuthToken(), SSecretMask, {cPop3Ok});
        return;
    }
    // The caller's mechanism needs no list.
    if (!SaslMechanism().empty()) {
        AuthMechanism(SaslMechanism());
        return;
    }
    std::optional<TStringList> offered = OfferedMechanisms();
    // No value means the server named no SASL capability and refused a bare AUTH. An empty list is
    // a different result and goes on to ChooseMechanism.
    if (!offered) {
        LoginApopUnlessSaslOnly();
        return;
    }
    const std::string name = ChooseMechanism(*offered);
    if (name.empty())
        LoginApopUnlessSaslOnly();
    else
        AuthMechanism(name);
}

std::optional<TStringList> TqmPop3::OfferedMechanisms() {
    TStringList offered;
    // The capability list is preferred; a bare AUTH is the fallback for servers that do not list
    // SASL there.
    if (HasCapability("SASL")) {
        for (const std::string& name : CapabilityArguments("SASL"))
            offered.Add(name);
        return offered;
    }
    // The error code is accepted too, so that a refusal comes back as a missing list rather than
    // an exception.
    SendCommandSync("AUTH", {cPop3Ok, cPop3Error});
    if (LastResponseCode() != cPop3Ok)
        return std::nullopt;
    WaitMultipleLines(0);
    for (int i = 0; i < Response().Count(); ++i)
        offered.Add(TrimText(Response()[i]));
    return offered;
}

void TqmPop3::AuthMechanism(const std::string& AName) {
    if (IsSameText(AName, "NTLM")) {
        AuthNtlm();
        return;
    }
    if (IsSameText(AName, "CRAM-MD5")) {
        AuthCramMD5();
        return;
    }
    const std::unique_ptr<TqmSaslMechanism> mechanism = CreateMechanism(AName);
    if (!mechanism)
        RaiseTcpClientError(SSaslLogonFailed, cSaslLogonFailed);
    const std::optional<std::string> initial = mechanism->InitialResponse();
    // Base64 turns each started group of 3 bytes into 4 characters: 20 bytes give 22 / 3 * 4 = 28.
    const size_t encoded = initial ? (initial->size() + 2) / 3 * 4 : 0;
    // The 5 is "AUTH " and the 1 the blank after the name. For PLAIN, 11 + encoded must not exceed
    // 253, so up to 180 bytes (240 characters) go on the command line and 181 bytes (244) do not.
    if (!initial || 5 + AName.size() + 1 + encoded <= cMaxAuthLine) {
        // The exchange asks for the response again; it stays the same.
        SaslExchange(*mechanism, {cPop3Continue}, {cPop3Ok}, 2, true);
        return;
    }
    // The response already taken is replayed from the wrapper, so the mechanism is not asked for
    // it twice.
    TDeferredInitialResponse deferred(*mechanism, *initial);
    SaslExchange(deferred, {cPop3Continue}, {cPop3Ok}, 2, false);
}

void TqmPop3::LoginApopUnlessSaslOnly() {
    // Checked before anything is sent, so the APOP fallback never runs when only SASL is allowed.
    if (SaslOnly())
        RaiseTcpClientError(SSaslLogonFailed, cSaslLogonFailed);
    LoginApop();
}

void TqmPop3::LoginApop() {
    SendSecretCommandSync(FormatCommand("APOP %s %s", {UserName(), GetApopDigest()}),
                          Masked("APOP " + UserName() + " "), {cPop3Ok});
}

std::string TqmPop3::GetApopDigest() {
    if (FTimeStamp.empty())
        return {};
    // The timestamp goes into the hash with its angle brackets, as APOP requires.
    return GetMD5Hex(FTimeStamp + Password());
}

void TqmPop3::ParseTimeStamp() {
    FTimeStamp.clear();
    const std::string text = ResponseText();
    const size_t open = text.find('<');
    const size_t close = text.find('>');
    // Uses the first bracket of each kind and keeps both: "+OK ready <1.2@h>" gives "<1.2@h>". If
    // the first ">" comes before the first "<", there is no timestamp.
    if (open != std::string::npos && close != std::string::npos && open < close)
        FTimeStamp = text.substr(open, close - open + 1);
}

void TqmPop3::AuthCramMD5() {
    SendCommandSync("AUTH CRAM-MD5", {cPop3Ok, cPop3Continue});
    const std::string challenge =
        TqmEncoder::QuickDecodeString(ContinuationData(ResponseText()), cmBase64);
    // The digest is computed over the decoded challenge, not its Base64 form; the answer is the
    // user name, a blank and the digest, encoded as one line.
    const std::string digest = GetHmacMD5Hex(challenge, Password());
    SendSecretCommandSync(TqmEncoder::QuickEncodeString(UserName() + " " + digest, cmBase64),
                          SSecretMask, {cPop3Ok});
}

void TqmPop3::AuthNtlm() {
    SendCommandSync("AUTH NTLM", {cPop3Ok, cPop3Continue});
    // "+ " precedes each challenge.
    NtlmExchange({cPop3Continue}, {cPop3Ok}, 2);
}

void TqmPop3::ResetStatistics() {
    // -1 means not read yet, which keeps an empty mailbox (0) distinct.
    FMessageCount = -1;
    FMailboxSize = -1;
}

int TqmPop3::GetMessageCount() {
    // Delete does not touch the cached count; ReadStatistics fetches it anew.
    if (FMessageCount < 0)
        ReadStatistics();
    return FMessageCount;
}

void TqmPop3::ReadStatistics() {
    // Forgets the old figures first, so a failed STAT does not leave them looking current.
    ResetStatistics();
    SendCommandSync("STAT", {cPop3Ok});
    const std::string reply = ResponseText();
    // Text may follow the size; garbage in place of the numbers must not
    // read as an empty mailbox.
    const int count = CountAt<int>(reply, 2);
    const int64_t size = CountAt<int64_t>(reply, 3);
    // Both numbers must parse before either is stored: "+OK 3 5120" gives 3 and 5120, while "+OK
    // ready" raises.
    if (count < 0 || size < 0)
        RaiseInvalidReply(SInvalidStatReply, reply, cInvalidStatReply);
    FMessageCount = count;
    FMailboxSize = size;
}

int64_t TqmPop3::GetMessageSize(int AIndex) {
    FMessageIndex = AIndex;
    SendCommandSync("LIST %d", {FMessageIndex}, {cPop3Ok});
    const std::string reply = ResponseText();
    // The reply repeats the message number, as in "+OK 2 320", so the size is word 3.
    const int64_t size = CountAt<int64_t>(reply, 3);
    if (size < 0)
        RaiseInvalidReply(SInvalidListReply, reply, cInvalidListReply);
    return size;
}

void TqmPop3::RetrieveBlock(int AIndex, bool AListFirst, TStream* AStream) {
    FMessageIndex = AIndex;
    DoPhase(phRetrieving);
    // The size must be asked for before RETR starts its block. If LIST is refused, RETR is not
    // sent; without LIST the total stays 0.
    const int64_t total = AListFirst ? GetMessageSize(AIndex) : 0;
    SendCommandForBlock(FormatCommand("RETR %d", {FMessageIndex}), {cPop3Ok}, total, AStream);
}

void TqmPop3::Retrieve(int AIndex, TqmMailMessage* AMessage) {
    // The extra LIST round trip is made only when a progress handler can use the total. Without
    // AMessage the lines just stay in Response.
    RetrieveBlock(AIndex, bool(OnProgress), nullptr);
    if (AMessage)
        AMessage->SetMessageSource(Response());
}

void TqmPop3::RetrieveToStream(int AIndex, TStream& AStream) {
    // A message of any size fits a stream; only the listed size bounds it.
    RetrieveBlock(AIndex, true, &AStream);
}

void TqmPop3::CheckOffered(std::string_view AName) {
    // The first test keeps this check from sending CAPA itself. An empty list, as after a refused
    // CAPA, proves nothing and lets the command through.
    if (FCapabilitiesRead && !FCapabilities.empty() && !HasCapability(AName))
        RaiseTcpClientError("The server does not offer " + std::string(AName) +
                                " (its CAPA list lacks it)",
                            cCommandNotOffered);
}

void TqmPop3::RetrieveTopBlock(int AIndex, int ALineCount, TStream* AStream) {
    CheckOffered("TOP");
    FMessageIndex = AIndex;
    DoPhase(phRetrieving);
    SendCommandForBlock(FormatCommand("TOP %d %d", {FMessageIndex, ALineCount}), {cPop3Ok}, 0,
                        AStream);
}

void TqmPop3::RetrieveTop(int AIndex, int ALineCount, TqmMailMessage* AMessage) {
    RetrieveTopBlock(AIndex, ALineCount, nullptr);
    if (AMessage)
        AMessage->SetMessageSource(Response());
}

void TqmPop3::RetrieveTopToStream(int AIndex, int ALineCount, TStream& AStream) {
    RetrieveTopBlock(AIndex, ALineCount, &AStream);
}

std::vector<TqmPop3MessageInfo> TqmPop3::ListBlock(const std::string& ACommand, bool AUid) {
    SendCommandForBlock(ACommand, {cPop3Ok}, 0);
    std::vector<TqmPop3MessageInfo> list;
    list.reserve(size_t(Response().Count()));
    for (int i = 0; i < Response().Count(); ++i) {
        const std::string& line = Response()[i];
        TqmPop3MessageInfo info;
        // Block lines have no "+OK", so the number is word 1 and the size or id word 2: "2 320" is
        // message 2 with 320 octets.
        info.Index = CountAt<int>(line, 1);
        if (AUid)
            info.Uid = ExtractWord(2, line, cBlank);
        else
            info.Size = CountAt<int64_t>(line, 2);
        // One malformed line fails the whole listing rather than returning a partial one.
        if (info.Index < 1 || (AUid ? !IsValidUid(info.Uid) : info.Size < 0))
            RaiseInvalidReply(AUid ? SInvalidUidlReply : SInvalidListReply, line,
                              AUid ? cInvalidUidlReply : cInvalidListReply);
        list.push_back(std::move(info));
    }
    return list;
}

std::vector<TqmPop3MessageInfo> TqmPop3::ListMessages() {
    return ListBlock("LIST", false);
}

std::vector<TqmPop3MessageInfo> TqmPop3::ListUids() {
    CheckOffered("UIDL");
    return ListBlock("UIDL", true);
}

std::string TqmPop3::GetMessageUid(int AIndex) {
    CheckOffered("UIDL");
    FMessageIndex = AIndex;
    SendCommandSync("UIDL %d", {FMessageIndex}, {cPop3Ok});
    const std::string reply = ResponseText();
    // Here the id follows the status and the number, as in "+OK 2 abc", so it is word 3, not word
    // 2 as in a listing.
    std::string uid = ExtractWord(3, reply, cBlank);
    if (!IsValidUid(uid))
        RaiseInvalidReply(SInvalidUidlReply, reply, cInvalidUidlReply);
    return uid;
}

void TqmPop3::Delete(int AIndex) {
    SendCommandSync("DELE %d", {AIndex}, {cPop3Ok});
}

void TqmPop3::DeleteMessages(const std::vector<int>& AIndexes) {
    // May send CAPA first. Without pipelining the first refusal stops the loop, and the remaining
    // messages are not marked.
    if (!HasCapability("PIPELINING")) {
        for (const int index : AIndexes)
            Delete(index);
        return;
    }
    // Bounded groups: a server that stops reading while its replies wait
    // must not leave both sides blocked in a write.
    constexpr size_t groupSize = 64;
    // 150 indexes go out as groups of 64, 64 and 22. A refusal is raised after its group's replies
    // are read, so the other deletions of that group still take effect and later groups are not
    // sent.
    for (size_t first = 0; first < AIndexes.size(); first += groupSize) {
        std::vector<std::string> group;
        for (size_t i = first; i < std::min(AIndexes.size(), first + groupSize); ++i)
            group.push_back(FormatCommand("DELE %d", {AIndexes[i]}));
        // Discards leftover lines, which would otherwise be counted as replies to this group.
        PipelinedLines().Clear();
        SendCommands(group);
        WaitGroupReplies(group.size());
    }
}

void TqmPop3::WaitGroupReplies(size_t ACount) {
    // Every reply is read, so the session stays in step after a refusal.
    std::optional<EqmPop3Error> refusal;
    for (size_t i = 0; i < ACount; ++i) {
        const int code = ReadPipelinedLines();
        DoReceiveResponse(Response());
        // Only the first refusal is kept; later ones are read and dropped.
        if (code != cPop3Ok && !refusal) {
            auto [responseCode, text] = ParsePop3ResponseCode(ResponseText());
            refusal.emplace(CutReplyText(ResponseText()), cPop3Error, responseCode,
                            std::move(text));
        }
    }
    if (refusal)
        throw *refusal;
}

void TqmPop3::Reset() {
    SendCommandSync("RSET", {cPop3Ok});
}

void TqmPop3::Noop() {
    SendCommandSync("NOOP", {cPop3Ok});
}

void TqmPop3::Quit() {
    SendSilentCommand("QUIT", {cPop3Ok});
}

void TqmPop3::CloseSession() {
    // In POP3, QUIT is what makes the server carry out the DELE marks; skipping it leaves the
    // marked messages in the mailbox.
    if (!FAbandoning)
        Quit();
}

void TqmPop3::Abandon() {
    // Must be set before Close, so that CloseSession finds it when the session ends.
    FAbandoning = true;
    Close();
}

void TqmPop3::ReadCapabilities() {
    FCapabilities.clear();
    // Set before the command, so a server that refuses CAPA is left with an empty list and not
    // asked again.
    FCapabilitiesRead = true;
    SendCommandSync("CAPA", {cPop3Ok, cPop3Error});
    if (LastResponseCode() != cPop3Ok)
        return;
    WaitMultipleLines(0);
    for (int i = 0; i < Response().Count(); ++i)
        if (std::string line = TrimText(Response()[i]); !line.empty())
            FCapabilities.push_back(std::move(line));
}

const std::vector<std::string>& TqmPop3::Capabilities() {
    // The returned reference is to the cached list, whose contents change when it is read again or
    // a new session opens.
    if (!FCapabilitiesRead)
        ReadCapabilities();
    return FCapabilities;
}

bool TqmPop3::HasCapability(std::string_view AName) {
    // Compares the first word only, so "SASL PLAIN" counts as SASL. The first query may send CAPA.
    for (const std::string& line : Capabilities())
        if (IsSameText(ExtractWord(1, line, cBlank), AName))
            return true;
    return false;
}

std::vector<std::string> TqmPop3::CapabilityArguments(std::string_view AName) {
    std::vector<std::string> words;
    for (const std::string& line : Capabilities()) {
        if (!IsSameText(ExtractWord(1, line, cBlank), AName))
            continue;
        // Word 1 is the name; the first empty word ends the line. "SASL PLAIN LOGIN" gives PLAIN
        // and LOGIN, and a name without arguments gives the same empty result as an absent one.
        for (int n = 2;; ++n) {
            std::string word = ExtractWord(n, line, cBlank);
            if (word.empty())
                break;
            words.push_back(std::move(word));
        }
    }
    return words;
}

int TqmPop3::ExpireDays() {
    const std::vector<std::string> words = CapabilityArguments("EXPIRE");
    if (words.empty())
        return -1;
    // "EXPIRE 30" gives 30 and "EXPIRE 0" gives 0; "EXPIRE NEVER" is no number and gives -1, the
    // same as no EXPIRE line.
    return CountAt<int>(words[0], 1);
}

bool TqmPop3::ExpirePerUser() {
    const std::vector<std::string> words = CapabilityArguments("EXPIRE");
    // The marker is the second argument, as in "EXPIRE 30 USER".
    return words.size() > 1 && IsSameText(words[1], "USER");
}

} // namespace qm
