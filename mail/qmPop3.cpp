/*
 * Runs a POP3 session over the command client it derives from. ParseResponseCode turns status
 * indicators into numeric codes, and the other methods send a command, name the codes they accept
 * and read their data from the stored reply. OpenSession takes the greeting, switches to TLS when
 * asked and then logs in by USER/PASS or a SASL method, with APOP as the fallback. Since each
 * command replaces the stored reply, whatever a step needs from it has to be taken before the next
 * command goes out.
 */
#include "mail/qmPop3.h"

#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "security/qmCryptHash.h"
#include "security/qmCryptMac.h"
#include "text/qmEncoder.h"
#include "text/qmUtils.h"

#include <charconv>

namespace {

bool StartsWith(const std::string& AText, std::string_view APrefix) {
    return AText.compare(0, APrefix.size(), APrefix) == 0;
}

constexpr TqmCharSet cBlank(" ");

// Word AIndex (1-based, blank-separated) of AReply as a whole decimal number
// of 0 or more; -1 when it is none.
template <class T> T CountAt(const std::string& AReply, int AIndex) {
    // Words count from 1 and the status indicator is the first: in "+OK 3 1200" word 2 is 3 and
    // word 3 is 1200. "12x", "-5", a number too large for T and a missing word all give -1.
    const std::string word = TrimMailText(ExtractWord(AIndex, AReply, cBlank));
    T value = 0;
    const char* end = word.data() + word.size();
    const auto [used, error] = std::from_chars(word.data(), end, value);
    return error == std::errc() && used == end && !word.empty() && value >= 0 ? value : -1;
}

[[noreturn]] void RaiseInvalidReply(const char* AText, const std::string& AReply, int ACode) {
    RaiseTcpClientError(std::string(AText) + ": " + CutReplyText(AReply), ACode);
}

// The text of a "+ " continuation after its two indicator characters.
std::string ContinuationData(const std::string& AReply) {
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
        if (uint8_t(c) <= ' ')
            continue;
        // A second plus or any other visible character rules the line out; an empty line ends with
        // plus still false.
        if (c != '+' || plus)
            return false;
        plus = true;
    }
    return plus;
}

} // namespace

TqmPop3::TqmPop3(TComponent* AOwner) : TqmCustomMail(AOwner) {}

TqmPop3::~TqmPop3() {
    // Called while the object is still a TqmPop3, so virtual calls made from here reach this
    // class's overrides, such as CloseSession. From a base destructor they would not.
    BeforeDestruction();
}

int TqmPop3::ParseResponseCode(const std::string& ALine) {
    // A code the base class recognises wins over the POP3 indicators below.
    if (const int code = TqmCustomMail::ParseResponseCode(ALine); code != 0)
        return code;
    if (StartsWith(ALine, "+ ") || IsBarePlus(ALine))
        return cPop3Continue;
    if (StartsWith(ALine, "+OK"))
        return cPop3Ok;
    if (StartsWith(ALine, "-ERR"))
        return cPop3Error;
    // The whole line must be the dot: a message line that merely begins with one is not the end of
    // the block.
    if (ALine == ".")
        return cPop3BlockEnd;
    return 0;
}

void TqmPop3::OpenSession() {
    ReadGreeting();
    DoPhase(phAuthenticating);
    if (UseSasl())
        LoginSasl();
    else
        LoginUserPass();
}

void TqmPop3::ReadGreeting() {
    ResetStatistics();
    DoPhase(phGreeting);
    WaitResponse({cPop3Ok});
    // Has to come before the TLS switch: STLS brings a reply of its own, and the time stamp is
    // found in the greeting alone.
    ParseTimeStamp();
    // The greeting is not read again after STLS.
    ExplicitStartTls();
}

void TqmPop3::StartTls() {
    SendCommandSync("STLS", {cPop3Ok});
    TqmCustomMail::StartTls();
}

void TqmPop3::LoginUserPass() {
    SendCommandSync("USER %s", {UserName()}, {cPop3Ok});
    SendSecretCommandSync(FormatCommand("PASS %s", {Password()}), Masked("PASS "), {cPop3Ok});
}

void TqmPop3::LoginSasl() {
    if (!Authorization().empty()) {
        // The capabilities are not asked for: a token means XOAUTH2.
        SendCommandSync("AUTH %s", {"XOAUTH2"}, {cPop3Continue});
        SendSecretCommandSync(GetOAuthToken(), SSecretMask, {cPop3Ok});
        return;
    }
    // An error is accepted too, so that a server which cannot list its mechanisms leads to the
    // APOP fallback instead of an exception.
    SendCommandSync("AUTH", {cPop3Ok, cPop3Error});
    if (LastResponseCode() != cPop3Ok) {
        LoginApopUnlessSaslOnly();
        return;
    }
    // The "+OK" is just the first line; the mechanisms follow one per line and must be read before
    // Response is searched.
    WaitMultipleLines(0);
    const TStrings& mechanisms = Response();
    auto offers = [&](const char* AName) {
        for (int i = 0; i < mechanisms.Count(); ++i)
            if (IsSameText(TrimText(mechanisms[i]), AName))
                return true;
        return false;
    };
    // The order is the preference: NTLM wins when both are offered.
    if (offers("NTLM"))
        AuthNtlm();
    else if (offers("CRAM-MD5"))
        AuthCramMD5();
    else
        LoginApopUnlessSaslOnly();
}

void TqmPop3::LoginApopUnlessSaslOnly() {
    if (SaslOnly())
        RaiseTcpClientError(SSaslLogonFailed, cSaslLogonFailed);
    LoginApop();
}

void TqmPop3::LoginApop() {
    // The user name stays readable in the masked text; the digest is replaced.
    SendSecretCommandSync(FormatCommand("APOP %s %s", {UserName(), GetApopDigest()}),
                          Masked("APOP " + UserName() + " "), {cPop3Ok});
}

std::string TqmPop3::GetApopDigest() {
    if (FTimeStamp.empty())
        return {};
    return GetMD5Hex(FTimeStamp + Password());
}

void TqmPop3::ParseTimeStamp() {
    // Cleared first, so a greeting without a stamp does not leave the one of an earlier session in
    // place.
    FTimeStamp.clear();
    const std::string text = ResponseText();
    const size_t open = text.find('<');
    const size_t close = text.find('>');
    // Takes the first "<" and the first ">", brackets included: in "+OK ready <12.34@host>" they
    // stand at 10 and 21, which gives 12 characters. If the ">" comes first, the stamp stays
    // empty.
    if (open != std::string::npos && close != std::string::npos && open < close)
        FTimeStamp = text.substr(open, close - open + 1);
}

void TqmPop3::AuthCramMD5() {
    SendCommandSync("AUTH CRAM-MD5", {cPop3Ok, cPop3Continue});
    const std::string challenge =
        TqmEncoder::QuickDecodeString(ContinuationData(ResponseText()), cmBase64);
    // The answer is the user name, a blank and the hex HMAC, encoded together as one base64 line;
    // the password itself is not sent.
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
    FMessageCount = -1;
    FMailboxSize = -1;
}

int TqmPop3::GetMessageCount() {
    // -1 means not asked yet. An empty mailbox is stored as 0 and so does not cause another STAT;
    // ReadStatistics forces a fresh one.
    if (FMessageCount < 0)
        ReadStatistics();
    return FMessageCount;
}

void TqmPop3::ReadStatistics() {
    ResetStatistics();
    SendCommandSync("STAT", {cPop3Ok});
    const std::string reply = ResponseText();
    // Text may follow the size; garbage in place of the numbers must not
    // read as an empty mailbox.
    const int count = CountAt<int>(reply, 2);
    const int64_t size = CountAt<int64_t>(reply, 3);
    // Both numbers are checked before either is stored, so count and size are set together or both
    // stay -1.
    if (count < 0 || size < 0)
        RaiseInvalidReply(SInvalidStatReply, reply, cInvalidStatReply);
    FMessageCount = count;
    FMailboxSize = size;
}

int64_t TqmPop3::GetMessageSize(int AIndex) {
    FMessageIndex = AIndex;
    SendCommandSync("LIST %d", {FMessageIndex}, {cPop3Ok});
    const std::string reply = ResponseText();
    // The reply repeats the message number before the size: "+OK 2 200" gives 200.
    const int64_t size = CountAt<int64_t>(reply, 3);
    if (size < 0)
        RaiseInvalidReply(SInvalidListReply, reply, cInvalidListReply);
    return size;
}

void TqmPop3::Retrieve(int AIndex, TqmMailMessage* AMessage) {
    FMessageIndex = AIndex;
    DoPhase(phRetrieving);
    // The LIST costs a round trip, so it is sent just when someone watches the progress. If it
    // fails, its exception leaves before RETR is sent. A total of 0 means the size is unknown.
    const int64_t total = OnProgress ? GetMessageSize(AIndex) : 0;
    SendCommandForBlock(FormatCommand("RETR %d", {FMessageIndex}), {cPop3Ok}, total);
    if (AMessage)
        AMessage->SetMessageSource(Response());
}

void TqmPop3::Noop() {
    SendCommandSync("NOOP", {cPop3Ok});
}

void TqmPop3::Quit() {
    SendSilentCommand("QUIT", {cPop3Ok});
}
