/*
 * Sends mail over SMTP: it greets the server, moves to TLS where asked, authenticates, and
 * transmits messages by DATA or BDAT. The reply to EHLO fills the extension list, the AUTH list
 * and the size limit, and later choices of command parameters read them, so a message is checked
 * against the session it goes out on. A send cleans the header, builds and checks an envelope,
 * clears a transaction left open, names sender and recipients one by one or in a pipelined group,
 * and then writes the text. FNeedsReset carries an unfinished transaction over to the next send.
 * TqmSmtp adds a stored sender, recipients and data, and recodes content the server does not take.
 */
#include "postgauge/mail/qmSmtp.h"

#include "postgauge/mail/qmEmailAddress.h"
#include "postgauge/mail/qmMailHeader.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/mail/qmMessageBodies.h"
#include "postgauge/mail/qmSasl.h"
#include "postgauge/net/qmHostResolver.h"
#include "postgauge/text/qmEncoder.h"

#include "postgauge/text/qmIdnTranslator.h"
#include "postgauge/text/qmUtils.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace qm {

namespace {

// The cast matters where char is signed: a byte from 80h up would be negative and pass the
// comparison. Empty text counts as ASCII.
bool IsAscii(std::string_view AText) {
    return std::all_of(AText.begin(), AText.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The address part of a full address: the domain in its IDN ASCII form, the
// local part as it stands (it needs SMTPUTF8 when it is not ASCII).
std::string SmtpPath(const std::string& AFullAddress) {
    // Checked whole: the address parser would quietly drop what follows a break.
    CheckCommandText(AFullAddress);
    std::string name;
    std::string email;
    SplitFullAddress(AFullAddress, name, email);
    // The last "@" separates the domain, because a quoted local part may hold one of its own.
    // Without any "@" there is no domain to encode and the parsed address goes back unchanged.
    const size_t at = email.rfind('@');
    if (at == std::string::npos)
        return email;
    return email.substr(0, at + 1) + TqmIdnTranslator::EncodeDomain(email.substr(at + 1));
}

// RFC 3461's xtext: "+", "=" and what is not printable ASCII as "+XX".
std::string XText(std::string_view AText) {
    static const char* cHex = "0123456789ABCDEF";
    std::string result;
    for (const char c : AText) {
        const auto byte = static_cast<unsigned char>(c);
        // The blank (32) and DEL (127) fall outside 33 to 126, and "+" must be escaped because it
        // starts an escape: "a b+c" becomes "a+20b+2Bc".
        if (byte < 33 || byte > 126 || c == '+' || c == '=') {
            result += '+';
            result += cHex[byte >> 4];
            result += cHex[byte & 15];
        } else {
            result += c;
        }
    }
    return result;
}

// The enhanced status code at the start of a reply line's text ("5.1.1"),
// when its class is the reply's own; empty otherwise.
std::string EnhancedCodeOf(const std::string& ALine) {
    // Nine characters is the shortest line with a code, as in "250 2.1.0": three digits, a
    // separator and five characters. The check also makes the fixed indexes below valid.
    if (ALine.size() < 9 || (ALine[3] != ' ' && ALine[3] != '-'))
        return {};
    const std::string_view text = std::string_view(ALine).substr(4);
    if (text[0] != ALine[0] || (text[0] != '2' && text[0] != '4' && text[0] != '5') ||
        text[1] != '.')
        return {};
    size_t i = 2;
    // Reads the two numbers after the class. Up to four digits are taken so that a fourth one
    // shows and is refused: "550 5.1.1 Unknown" gives "5.1.1", while "550 5.1.1234" gives an empty
    // result.
    for (int part = 0; part < 2; ++part) {
        const size_t start = i;
        while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9')
            ++i;
        if (i == start || i - start > 3)
            return {};
        if (part == 0) {
            if (i >= text.size() || text[i] != '.')
                return {};
            ++i;
        }
    }
    // The code must end at a blank or at the end of the line, so "5.1.1x" is ordinary text and not
    // a code.
    if (i < text.size() && text[i] != ' ')
        return {};
    return std::string(text.substr(0, i));
}

bool HasEightBit(const TStrings& ALines) {
    for (int i = 0; i < ALines.Count(); ++i)
        if (!IsAscii(ALines.Line(i)))
            return true;
    return false;
}

// Reads the rest of AStream and goes back to where it stood.
bool HasEightBit(TStream& AStream) {
    // The caller measures and sends the same stream from this position afterwards, so the look
    // ahead must not use it up.
    const int64_t position = AStream.Position();
    std::vector<char> buffer(64 << 10);
    bool found = false;
    for (int64_t count;
         !found && (count = AStream.Read(buffer.data(), int64_t(buffer.size()))) > 0;)
        found = !IsAscii(std::string_view(buffer.data(), size_t(count)));
    AStream.SetPosition(position);
    return found;
}

// ALine is a Content-Transfer-Encoding field (any case) of "binary".
bool IsBinaryEncodingField(std::string_view ALine) {
    constexpr std::string_view name = "content-transfer-encoding:";
    if (ALine.size() < name.size() || !StartsWithText(name, ALine.substr(0, name.size())))
        return false;
    std::string_view value = ALine.substr(name.size());
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t'))
        value.remove_prefix(1);
    constexpr std::string_view binary = "binary";
    if (value.size() < binary.size() || !StartsWithText(binary, value.substr(0, binary.size())))
        return false;
    value.remove_prefix(binary.size());
    // The word must end here: "binary; x" and "binary (note)" count, "binaryx" does not.
    return value.empty() || value[0] == ' ' || value[0] == '\t' || value[0] == '\r' ||
           value[0] == '\n' || value[0] == ';' || value[0] == '(';
}

bool DeclaresBinary(const TStrings& ALines) {
    for (int i = 0; i < ALines.Count(); ++i)
        if (IsBinaryEncodingField(ALines.Line(i)))
            return true;
    return false;
}

// The field may stand in any part's header: every line of the rest of
// AStream is looked at, and the stream goes back to where it stood.
bool DeclaresBinary(TStream& AStream) {
    const int64_t position = AStream.Position();
    std::vector<char> buffer(64 << 10);
    // Kept across blocks, so a field split between two reads is still recognized. CR and LF each
    // end a line; the empty line that a CRLF yields in between matches nothing.
    std::string line;
    bool found = false;
    // Only a field's start matters: a line is kept up to a length that holds one.
    constexpr size_t keep = 64;
    for (int64_t count;
         !found && (count = AStream.Read(buffer.data(), int64_t(buffer.size()))) > 0;)
        for (int64_t i = 0; i < count && !found; ++i) {
            const char c = buffer[size_t(i)];
            if (c == '\n' || c == '\r') {
                found = IsBinaryEncodingField(line);
                line.clear();
            } else if (line.size() < keep) {
                // What goes beyond the limit is dropped. The field name with its colon takes 26
                // characters and "binary" 6, which leaves 32 of the 64 for blanks and the
                // character that ends the word.
                line += c;
            }
        }
    // A last line without a line break has not been looked at in the loop.
    found = found || IsBinaryEncodingField(line);
    AStream.SetPosition(position);
    return found;
}

// The header is the lines before the first empty one.
bool HeaderHasEightBit(const TStrings& ALines) {
    for (int i = 0; i < ALines.Count() && !ALines[i].empty(); ++i)
        if (!IsAscii(ALines.Line(i)))
            return true;
    return false;
}

// The length is compared first because a prefix match alone would take "Topic" for "to".
bool IsAddressField(std::string_view AName) {
    for (const char* name : {"from", "to", "cc", "bcc", "reply-to", "sender", "resent-from",
                             "resent-to", "resent-cc", "resent-sender"})
        if (AName.size() == std::strlen(name) && StartsWithText(name, AName))
            return true;
    return false;
}

// ALine with every domain after an "@" that is not ASCII in its IDN form.
std::string WithAsciiDomains(const std::string& ALine) {
    std::string result;
    size_t from = 0;
    for (size_t at = ALine.find('@'); at != std::string::npos; at = ALine.find('@', from)) {
        size_t end = at + 1;
        while (end < ALine.size() && std::strchr(" \t>,;)\"", ALine[end]) == nullptr)
            ++end;
        const std::string_view domain = std::string_view(ALine).substr(at + 1, end - at - 1);
        result.append(ALine, from, at + 1 - from);
        if (IsAscii(domain))
            result.append(domain);
        else
            result += TqmIdnTranslator::EncodeDomain(domain);
        from = end;
    }
    return result + ALine.substr(from);
}

// Without an "@", rfind gives npos and the whole path is tested. An empty path, which stands for a
// refused recipient, counts as ASCII.
bool LocalPartIsAscii(const std::string& APath) {
    return IsAscii(std::string_view(APath).substr(0, APath.rfind('@')));
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The words of AText between runs of blanks.
std::vector<std::string> SplitWords(const std::string& AText) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < AText.size()) {
        while (i < AText.size() && AText[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < AText.size() && AText[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(AText.substr(start, i - start));
    }
    return words;
}

// The whole text must be a number: "12K" gives 0, and so does a value too large for the type,
// because stoll raises. ParseMaxMessageSize thereby treats an unreadable limit as no limit.
int64_t ToInt64Or0(const std::string& AText) {
    try {
        size_t used = 0;
        const long long value = std::stoll(AText, &used, 10);
        return used == AText.size() ? int64_t(value) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::string UpperCaseText(std::string AText) {
    for (char& c : AText)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return AText;
}

} // namespace

// TqmCustomSmtp ------------------------------------------------------------------

TqmCustomSmtp::TqmCustomSmtp(TComponent* AOwner) : TqmCustomMail(AOwner) {}

// Called in this destructor because virtual calls still reach this class's overrides here; once
// the body ends they go to the base class.
TqmCustomSmtp::~TqmCustomSmtp() {
    BeforeDestruction();
}

// Port 587, for mail submission, opens in plain text like the default port and turns to TLS by
// STARTTLS.
bool TqmCustomSmtp::IsExplicitTlsPort(int APort) const {
    return APort == GetDefaultPort() || APort == 587;
}

void TqmCustomSmtp::CleanUp() {
    FExtensions.Clear();
    FAuthMethods.Clear();
    FFailedRecipients.Clear();
    TqmCustomMail::CleanUp();
}

// The inherited reading wins when it finds a code. Otherwise a "-" in the fourth place means that
// the reply goes on and gives 0, while three digits alone, a bare "250", are accepted as a
// complete reply.
int TqmCustomSmtp::ParseResponseCode(const std::string& ALine) {
    if (const int code = TqmCustomMail::ParseResponseCode(ALine); code != 0)
        return code;
    if (ALine.size() >= 4 && ALine[3] == '-')
        return 0;
    if (ALine.size() < 3 || !IsDigit(ALine[0]) || !IsDigit(ALine[1]) || !IsDigit(ALine[2]))
        return 0;
    return (ALine[0] - '0') * 100 + (ALine[1] - '0') * 10 + (ALine[2] - '0');
}

// FLoggedIn turns true only at the end, after the whole login has succeeded.
// ReopenIfClosedByServer relies on it: a connection whose login failed is not opened again by a
// send.
void TqmCustomSmtp::Login() {
    FLoggedIn = false;
    // Every write is a whole command group or batch: held back for the
    // acknowledgement of the one before (Nagle), the end of a message would
    // wait out the peer's delayed acknowledgement.
    const int noDelay = 1;
    ::setsockopt(Connection().Socket().Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay,
                 sizeof noDelay);
    DoPhase(phGreeting);
    WaitResponse({220});
    if (FUseEHLO) {
        // A 530 is a server that wants STARTTLS before anything else.
        SendEhlo({250, 530});
        // What the server listed before TLS no longer holds, and many servers offer AUTH only once
        // encrypted. The second hello replaces the lists before Authenticate reads them, and it no
        // longer accepts a 530.
        if (ExplicitStartTls())
            SendEhlo({250});
        Authenticate();
    } else {
        // HELO brings no extension list: this path does not authenticate, and later commands carry
        // no extension parameters because HasExtension finds nothing.
        SendHelo({250, 530});
        if (ExplicitStartTls())
            SendHelo({250});
    }
    FLoggedIn = true;
}

// The handshake may start only after the 220, because until then the server still reads plain
// commands.
void TqmCustomSmtp::StartTls() {
    SendCommandSync("STARTTLS", {220});
    TqmCustomMail::StartTls();
}

// Drops what belonged to the former hello. A new hello also ends an open transaction on the
// server, so no RSET is owed, and left-over pipelined lines must not be read as answers to later
// commands.
void TqmCustomSmtp::ClearHelloState() {
    FNeedsReset = false;
    PipelinedLines().Clear();
    FExtensions.Clear();
    FAuthMethods.Clear();
    FFailedRecipients.Clear();
    FMaxMessageSize = 0;
}

void TqmCustomSmtp::SendEhlo(const TqmResponseCodes& ACodes) {
    ClearHelloState();
    SendCommandSync("EHLO %s", {GetHostName()}, ACodes);
    ParseExtensions();
    ParseAuthMethods();
    ParseMaxMessageSize();
}

void TqmCustomSmtp::SendHelo(const TqmResponseCodes& ACodes) {
    ClearHelloState();
    SendCommandSync("HELO %s", {GetHostName()}, ACodes);
    ParseMaxMessageSize();
}

void TqmCustomSmtp::ParseExtensions() {
    FExtensions.Clear();
    const TStrings& response = Response();
    // The first line is the server's own greeting and not an extension. From the others the code
    // and separator go: "250-SIZE 1000" is stored as "SIZE 1000".
    for (int i = 1; i < response.Count(); ++i) {
        const std::string& line = response[i];
        if (line.size() >= 4 && (line[3] == '-' || line[3] == ' '))
            FExtensions.Add(line.substr(4));
    }
}

void TqmCustomSmtp::ParseAuthMethods() {
    FAuthMethods.Clear();
    for (int i = 0; i < FExtensions.Count(); ++i) {
        const std::string& entry = FExtensions[i];
        // A server may list both "AUTH PLAIN" and "AUTH=PLAIN". The names start at index 5 in
        // either form and are merged into one list without repeats.
        if (entry.compare(0, 4, "AUTH") != 0)
            continue;
        // One separator follows AUTH: a blank, or "=" in the old form.
        for (const std::string& name : SplitWords(entry.size() > 5 ? entry.substr(5) : ""))
            if (FAuthMethods.IndexOf(name) < 0)
                FAuthMethods.Add(name);
    }
}

void TqmCustomSmtp::ParseMaxMessageSize() {
    FMaxMessageSize = 0;
    // Servers list SIZE wherever they like (Postfix and aiosmtpd put it in
    // the middle); the first line with a size counts.
    const TStrings& response = Response();
    for (int i = 0; i < response.Count(); ++i) {
        std::string line = UpperCaseText(TrimText(response[i]));
        // "250-SIZE n" carries its separator where "250 SIZE n" has a blank.
        if (line.size() > 3 && line[3] == '-')
            line[3] = ' ';
        const std::vector<std::string> words = SplitWords(line);
        // The code is the first word: "250-SIZE 1000" gives "250", "SIZE" and "1000", so the limit
        // is 1000. A SIZE without a number is passed over, and if no other follows the limit stays
        // 0, which means none is known.
        if (words.size() > 2 && words[1] == "SIZE") {
            FMaxMessageSize = ToInt64Or0(words[2]);
            return;
        }
    }
}

void TqmCustomSmtp::Authenticate() {
    // With no user name, password or authorization set, the session goes on without a login.
    if (UserName().empty() && Password().empty() && Authorization().empty())
        return;
    const bool saslOnly = UseSasl() && SaslOnly();
    // A server that lists no AUTH is used without a login even when credentials are set; only with
    // SaslOnly is that an error.
    if (FExtensions.Text().find("AUTH") == std::string::npos) {
        if (saslOnly)
            throw EqmSmtpError(SSaslLogonFailed, cSaslLogonFailed);
        return;
    }
    DoPhase(phAuthenticating);
    if (!UseSasl()) {
        AuthLogin();
        return;
    }
    // The name is empty when nothing offered fits, and CreateMechanism may also give nullptr. Both
    // end in the same error before an AUTH command goes out.
    const std::string name = ChooseMechanism(FAuthMethods);
    const std::unique_ptr<TqmSaslMechanism> mechanism =
        name.empty() ? nullptr : CreateMechanism(name);
    if (!mechanism)
        throw EqmSmtpError(SSaslLogonFailed, cSaslLogonFailed);
    // "334 " precedes each challenge.
    SaslExchange(*mechanism, {334}, {235}, 4, true);
}

void TqmCustomSmtp::AuthLogin() {
    TqmSaslLogin login(SaslCredentials());
    SaslExchange(login, {334}, {235}, 4, false);
}

// What one message needs from the server. PrepareEnvelope fills it, MailFromCommand and
// RecipientCommand read it.
struct TqmCustomSmtp::TEnvelope {
    std::string From;
    // In the order of the caller's list and with the same indexes. An empty entry keeps the place
    // of an address that was refused before sending.
    std::vector<std::string> Recipients;
    // The size of the message in bytes; at 0 the SIZE parameter is left out.
    int64_t Size = 0;
    bool EightBit = false;
    // A local part or the header is not ASCII, so the message needs SMTPUTF8.
    bool Utf8 = false;
    // A part declares Content-Transfer-Encoding: binary.
    bool Binary = false;
};

// The first word is compared whole or up to a "=": "SIZE 1000" answers to SIZE and "AUTH=LOGIN" to
// AUTH, but "SIZEX" does not answer to SIZE.
bool TqmCustomSmtp::HasExtension(const std::string& AKeyword) const {
    const std::string keyword = UpperCaseText(AKeyword);
    for (int i = 0; i < FExtensions.Count(); ++i) {
        const std::vector<std::string> words = SplitWords(UpperCaseText(FExtensions[i]));
        if (!words.empty() && (words[0] == keyword || words[0].rfind(keyword + "=", 0) == 0))
            return true;
    }
    return false;
}

// Records the enhanced code of the reply's last line, for refusals too: SendRecipients catches the
// error and RecipientReplied then reads the code. It is cleared first so that the code of an
// earlier reply does not stay when no line arrives.
void TqmCustomSmtp::WaitResponse(const TqmResponseCodes& ACodes) {
    FLastEnhancedCode.clear();
    try {
        TqmCustomMail::WaitResponse(ACodes);
    } catch (const EqmTcpClientError&) {
        if (Response().Count() > 0)
            FLastEnhancedCode = EnhancedCodeOf(Response()[Response().Count() - 1]);
        throw;
    }
    if (Response().Count() > 0)
        FLastEnhancedCode = EnhancedCodeOf(Response()[Response().Count() - 1]);
}

void TqmCustomSmtp::DoRecipientResult(const TqmRecipientResult& AResult) {
    if (OnRecipientResult)
        OnRecipientResult(this, AResult);
}

void TqmCustomSmtp::CheckDsnNotify() const {
    if (FDsnNotify.empty())
        return;
    const std::string notify = UpperCaseText(FDsnNotify);
    bool never = false;
    int count = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = notify.find(',', start);
        // With no comma left, the count is larger than the rest and substr cuts it to the end.
        // Blanks are not trimmed, and an empty word is invalid: "SUCCESS,DELAY" passes, while
        // "SUCCESS, DELAY" and "FAILURE," raise.
        const std::string word = notify.substr(start, comma - start);
        never = never || word == "NEVER";
        if (word != "NEVER" && word != "SUCCESS" && word != "FAILURE" && word != "DELAY")
            throw EqmSmtpError(SSmtpInvalidDsn, cSmtpInvalidDsn);
        ++count;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    // NEVER excludes the other words, so "NEVER,DELAY" raises although each word is valid by
    // itself.
    if (never && count > 1)
        throw EqmSmtpError(SSmtpInvalidDsn, cSmtpInvalidDsn);
}

TqmCustomSmtp::TEnvelope TqmCustomSmtp::PrepareEnvelope(const std::string& AFrom,
                                                        const TStrings& ALines, TStream* ABody,
                                                        const TStrings& ARecipients) {
    // All checks of the envelope run before MAIL is sent, so an error raised here leaves no
    // transaction open on the server.
    CheckDsnNotify();
    TEnvelope envelope;
    envelope.From = SmtpPath(AFrom);
    envelope.Utf8 = !LocalPartIsAscii(envelope.From);
    for (int i = 0; i < ARecipients.Count(); ++i) {
        // A recipient that would add a command of its own is refused here;
        // with SkipFailedRecipients the others still get the message.
        std::string path;
        try {
            path = SmtpPath(ARecipients[i]);
        } catch (const EqmTcpClientError&) {
            if (!FSkipFailedRecipients)
                throw;
        }
        // Added even when empty, so that the indexes match ARecipients. SendPipelinedEnvelope
        // sends no command for an empty path and reports that recipient as refused.
        envelope.Recipients.push_back(path);
        envelope.Utf8 = envelope.Utf8 || !LocalPartIsAscii(path);
    }
    // Lines in another character set are converted as they are written.
    const std::string charSet = UpperCaseText(CharSet());
    if (charSet.empty() || charSet == "UTF-8")
        envelope.Utf8 = envelope.Utf8 || HeaderHasEightBit(ALines);
    envelope.EightBit = HasEightBit(ALines) || (ABody && HasEightBit(*ABody));
    envelope.Binary = DeclaresBinary(ALines) || (ABody && DeclaresBinary(*ABody));
    envelope.Size = GetStringsSize(ALines);
    // Only what is left from the current position counts, since the stream's header may already
    // have been read into ALines.
    if (ABody)
        envelope.Size += std::max<int64_t>(ABody->Size() - ABody->Position(), 0);
    if (envelope.Utf8 && !HasExtension("SMTPUTF8"))
        throw EqmSmtpError(SSmtpUtf8Unsupported, cSmtpUtf8Unsupported);
    // Binary parts go byte-exact or not at all: any line-based path would
    // change them.
    if (envelope.Binary && !OffersBinaryMime())
        throw EqmSmtpError(SSmtpBinaryUnsupported, cSmtpBinaryUnsupported);
    // SMTPUTF8 and BINARYMIME already cover 8-bit content and were checked above, so only a
    // message that uses neither depends on 8BITMIME.
    if (envelope.EightBit && !envelope.Utf8 && !envelope.Binary && !HasExtension("8BITMIME"))
        throw EqmSmtpError(SSmtp8BitUnsupported, cSmtp8BitUnsupported);
    if (FMaxMessageSize > 0 && envelope.Size > FMaxMessageSize)
        throw EqmSmtpError(FormatCommand(SSmtpMessageTooLarge, {FMaxMessageSize}),
                           cSmtpMessageTooLarge);
    return envelope;
}

std::string TqmCustomSmtp::MailFromCommand(const TEnvelope& AEnvelope) const {
    std::string command = "MAIL FROM: <" + AEnvelope.From + ">";
    if (AEnvelope.Size > 0 && HasExtension("SIZE"))
        command += " SIZE=" + std::to_string(AEnvelope.Size);
    if (AEnvelope.Binary)
        command += " BODY=BINARYMIME";
    else if (AEnvelope.EightBit && HasExtension("8BITMIME"))
        command += " BODY=8BITMIME";
    if (AEnvelope.Utf8)
        command += " SMTPUTF8";
    if (HasExtension("DSN")) {
        if (FDsnReturn != drDefault)
            command += FDsnReturn == drFull ? " RET=FULL" : " RET=HDRS";
        if (!FDsnEnvelopeId.empty())
            command += " ENVID=" + XText(FDsnEnvelopeId);
    }
    return command;
}

std::string TqmCustomSmtp::RecipientCommand(const TEnvelope& AEnvelope, int AIndex) const {
    const std::string& path = AEnvelope.Recipients.at(size_t(AIndex));
    std::string command = "RCPT TO: <" + path + ">";
    const bool dsnAsked = !FDsnNotify.empty() || FDsnReturn != drDefault || !FDsnEnvelopeId.empty();
    if (dsnAsked && HasExtension("DSN")) {
        if (!FDsnNotify.empty())
            command += " NOTIFY=" + UpperCaseText(FDsnNotify);
        command += " ORCPT=rfc822;" + XText(path);
    }
    return command;
}

void TqmCustomSmtp::SendMailFrom(const std::string& AFrom) {
    // Only the sender is known here, so the command carries neither a size nor a body type.
    TEnvelope envelope;
    envelope.From = SmtpPath(AFrom);
    envelope.Utf8 = !LocalPartIsAscii(envelope.From);
    if (envelope.Utf8 && !HasExtension("SMTPUTF8"))
        throw EqmSmtpError(SSmtpUtf8Unsupported, cSmtpUtf8Unsupported);
    SendCommandSync(MailFromCommand(envelope), {250});
}

// Reports one recipient's outcome to the event and then, if it was refused and ACollect is set,
// adds it to the failed list. It must run before the next reply is read, because it takes the
// enhanced code from FLastEnhancedCode. SendRecipients passes ACollect as false when it raises the
// refusal itself.
void TqmCustomSmtp::RecipientReplied(const std::string& ARecipient, bool AAccepted, int ACode,
                                     const std::string& AText, bool ACollect) {
    TqmRecipientResult result;
    result.Address = ARecipient;
    result.Accepted = AAccepted;
    result.Code = ACode;
    result.EnhancedCode = FLastEnhancedCode;
    result.Text = AText;
    DoRecipientResult(result);
    if (!AAccepted && ACollect)
        FFailedRecipients.Add(
            std::make_unique<TqmFailedRecipient>(ARecipient, AText, ACode, FLastEnhancedCode));
}

void TqmCustomSmtp::SendRecipients(const TStrings& ARecipients) {
    FFailedRecipients.Clear();
    if (ARecipients.Count() == 0)
        throw EqmSmtpError(SSmtpRecipientsEmpty, cSmtpRecipientsEmpty);
    TEnvelope envelope;
    bool accepted = false;
    for (int i = 0; i < ARecipients.Count(); ++i) {
        const std::string& recipient = ARecipients[i];
        // Added before the address is parsed: if SmtpPath raises, the empty entry still keeps
        // index i valid for the recipients that follow.
        envelope.Recipients.emplace_back();
        try {
            envelope.Recipients.back() = SmtpPath(recipient);
            if (!LocalPartIsAscii(envelope.Recipients.back()) && !HasExtension("SMTPUTF8"))
                throw EqmSmtpError(SSmtpUtf8Unsupported, cSmtpUtf8Unsupported);
            // A 251 says that the server will forward the mail for a user who is not local, so it
            // counts as accepted.
            SendCommandSync(RecipientCommand(envelope, i), {250, 251});
        } catch (const EqmTcpClientError& error) {
            RecipientReplied(recipient, false, error.ErrorCode(), error.what(),
                             FSkipFailedRecipients);
            // Without FSkipFailedRecipients the first refusal ends the sending. With it the loop
            // goes on, and the call fails only when no recipient was accepted.
            if (!FSkipFailedRecipients)
                throw;
            continue;
        }
        RecipientReplied(recipient, true, LastResponseCode(), ResponseText(), false);
        accepted = true;
    }
    if (!accepted)
        throw EqmSmtpError(SSmtpRecipientsFailed, cSmtpRecipientsFailed);
}

// Takes the place of WaitResponse for a group of commands, so it sets the enhanced code and fires
// the event itself. A refusal comes back as a number for the caller to judge, because the replies
// to the rest of the group must still be read.
int TqmCustomSmtp::ReadPipelinedReply() {
    const int code = ReadPipelinedLines();
    TStrings& response = Response();
    FLastEnhancedCode = EnhancedCodeOf(response[response.Count() - 1]);
    DoReceiveResponse(response);
    return code;
}

void TqmCustomSmtp::ResetQuietly() {
    try {
        Reset();
    } catch (const EqmTcpClientError&) {
        // The error that ended the transaction is the one to report.
    }
}

void TqmCustomSmtp::SendPipelinedEnvelope(const TEnvelope& AEnvelope, const TStrings& ARecipients,
                                          bool AWithData) {
    // The group is MAIL, one RCPT for each usable address and perhaps DATA. The replies carry no
    // reference to their command, so the loop below must read them in exactly this order.
    std::vector<std::string> commands{MailFromCommand(AEnvelope)};
    for (int i = 0; i < ARecipients.Count(); ++i)
        if (!AEnvelope.Recipients[size_t(i)].empty())
            commands.push_back(RecipientCommand(AEnvelope, i));
    if (AWithData)
        commands.push_back("DATA");
    PipelinedLines().Clear();
    int mailCode = 0;
    std::string mailText;
    int refusedCode = 0;
    std::string refusedText;
    bool accepted = false;
    int dataCode = 0;
    std::string dataText;
    SetInProgress(true);
    try {
        SendCommands(commands);
        mailCode = ReadPipelinedReply();
        mailText = ResponseText();
        for (int i = 0; i < ARecipients.Count(); ++i) {
            // No command was sent for this recipient, so no reply may be read: it would be the
            // next recipient's, and all later ones would shift by one.
            if (AEnvelope.Recipients[size_t(i)].empty()) {
                FLastEnhancedCode.clear();
                RecipientReplied(ARecipients[i], false, cInvalidCommandText, SInvalidCommandText,
                                 true);
                continue;
            }
            const int code = ReadPipelinedReply();
            // Recipients of a refused sender only echo its refusal.
            if (mailCode != 250)
                continue;
            const bool ok = code == 250 || code == 251;
            RecipientReplied(ARecipients[i], ok, code, ResponseText(), FSkipFailedRecipients);
            accepted = accepted || ok;
            // Only the first refusal is kept, since it is the one raised at the end.
            if (!ok && refusedCode == 0) {
                refusedCode = code;
                refusedText = ResponseText();
            }
        }
        if (AWithData) {
            dataCode = ReadPipelinedReply();
            dataText = ResponseText();
        }
    } catch (...) {
        SetInProgress(false);
        throw;
    }
    SetInProgress(false);
    // With recipient replies 250, 550 and 250 the message goes on under FSkipFailedRecipients;
    // without it the transaction is reset and the 550 is raised.
    const bool proceed = mailCode == 250 && accepted && (refusedCode == 0 || FSkipFailedRecipients);
    if (!proceed) {
        if (dataCode == 354) {
            // The server waits for a message that must not go: only closing
            // ends the transaction without one.
            SetInProgress(true);
            Close();
            SetInProgress(false);
        } else {
            // Cleared because the RSET goes out right here; the next send would otherwise repeat
            // it.
            FNeedsReset = false;
            ResetQuietly();
        }
        // The sender's refusal comes first because it is the cause of the recipients' refusals.
        if (mailCode != 250)
            RaiseTcpClientError(mailText, mailCode);
        if (!accepted && FSkipFailedRecipients)
            throw EqmSmtpError(SSmtpRecipientsFailed, cSmtpRecipientsFailed);
        // Reached only without FSkipFailedRecipients; the first refused recipient's reply becomes
        // the error.
        RaiseTcpClientError(refusedText, refusedCode);
    }
    // The envelope stood but DATA was refused. FNeedsReset is still set by SendMailText, so the
    // next send starts with an RSET.
    if (AWithData && dataCode != 354)
        RaiseTcpClientError(dataText, dataCode);
}

void TqmCustomSmtp::SendData(const TStrings& ALines) {
    SendData(ALines, nullptr);
}

void TqmCustomSmtp::SendData(const TStrings& ALines, TStream* ARest) {
    // Checked before DATA goes out, because after a 354 the server waits for a message.
    if (ALines.Count() == 0 && (!ARest || ARest->Position() >= ARest->Size()))
        throw EqmSmtpError(SSmtpDataEmpty, cSmtpDataEmpty);
    SendCommandSync("DATA", {354});
    SendMessageText(ALines, ARest);
}

void TqmCustomSmtp::SendMessageText(const TStrings& ALines, TStream* ARest) {
    SendMultipleLinesSync(ALines, ARest, ".", {250, 354});
}

void TqmCustomSmtp::SendChunk(const TStrings& ALines, TStream* ARest) {
    // One chunk: the lines as they are, no dot-stuffing, no end line.
    SendCommand(FormatCommand("BDAT %d LAST", {BlockWireSize(ALines, ARest)}));
    SendMultipleLinesSync(ALines, ARest, "", {250});
}

// Both are needed: binary content may hold bare line breaks and lines of any length, which DATA
// cannot carry, so it has to go by BDAT.
bool TqmCustomSmtp::OffersBinaryMime() const {
    return HasExtension("CHUNKING") && HasExtension("BINARYMIME");
}

void TqmCustomSmtp::SendBinaryChunks(const TStrings& ALines, TStream* ARest) {
    const std::string head = ALines.Text();
    // The callback announces each chunk by its size, "BDAT 500", and marks the one that ends the
    // message, "BDAT 500 LAST".
    SendRawChunksSync(head, ARest, FChunkSize,
                      [](int64_t ASize, bool ALast) {
                          return FormatCommand(ALast ? "BDAT %d LAST" : "BDAT %d", {ASize});
                      },
                      {250});
}

void TqmCustomSmtp::FixHeader(TStrings& ALines) {
    TqmMailHeaderFieldList header("iso-8859-1", 76);
    header.Parse(0, ALines);
    if (!FMailAgent.empty())
        header.AddUniqueField("X-Mailer", FMailAgent);
    // An ID the message already has is kept. FLastMessageID takes the one that is in the header in
    // the end, whether found or generated.
    if (header.GetFieldIndex("Message-ID") < 0)
        header.AddUniqueField("Message-ID", GetMessageID());
    FLastMessageID = TrimText(header.GetFieldValueByName("Message-ID"));
    // Every Bcc goes: a second one left behind would show the blind copies.
    for (int index = header.GetFieldIndex("bcc"); index >= 0; index = header.GetFieldIndex("bcc")) {
        const int lines = ALines.Count();
        header.RemoveField(index);
        // If no line went away, the same field would be found again without end.
        if (ALines.Count() == lines)
            break;
    }
    // Domains go as IDN ASCII in the header as in the envelope: only a
    // local part or a text that is not ASCII needs SMTPUTF8.
    bool inAddressField = false;
    for (int i = 0; i < ALines.Count() && !ALines[i].empty(); ++i) {
        const std::string& line = ALines[i];
        // A line that starts with a blank or tab continues the field above, so it keeps that
        // field's state; a long folded To list is converted on all its lines.
        if (line[0] != ' ' && line[0] != '\t')
            inAddressField = IsAddressField(std::string_view(line).substr(0, line.find(':')));
        if (inAddressField && !IsAscii(line))
            ALines.SetStrings(i, WithAsciiDomains(line));
    }
}

void TqmCustomSmtp::SendMail(const std::string& AFrom, TStrings& ALines,
                             const TStrings& ARecipients) {
    SendMailText(AFrom, ALines, nullptr, ARecipients);
}

void TqmCustomSmtp::SendMailText(const std::string& AFrom, TStrings& ALines, TStream* ABody,
                                 const TStrings& ARecipients) {
    if (ALines.Count() == 0 && (!ABody || ABody->Position() >= ABody->Size()))
        throw EqmSmtpError(SSmtpDataEmpty, cSmtpDataEmpty);
    if (ARecipients.Count() == 0)
        throw EqmSmtpError(SSmtpRecipientsEmpty, cSmtpRecipientsEmpty);
    // Comes first because the checks below must use the extensions of the session that carries the
    // message, and a reopened connection may bring a new list.
    ReopenIfClosedByServer();
    // Runs before the envelope is prepared, so that size and 8-bit content are measured on the
    // header as it is sent. A header whose only non-ASCII text was in address domains then no
    // longer needs SMTPUTF8.
    FixHeader(ALines);
    const TEnvelope envelope = PrepareEnvelope(AFrom, ALines, ABody, ARecipients);
    FLastMessageSize = envelope.Size;
    DoPhase(phEnvelope);
    FFailedRecipients.Clear();
    // Ends a transaction that an earlier send left open. The flag is cleared before the command
    // and set again once this send begins its own; an error before the message text leaves it set
    // for the next send.
    if (std::exchange(FNeedsReset, false))
        Reset();
    FNeedsReset = true;
    // BDAT counts the bytes beforehand: only text that no character set converts.
    const bool chunking = envelope.Binary || (HasExtension("CHUNKING") && CharSet().empty());
    // DATA joins the group only when a refused recipient cannot stop the
    // message: once the server has said 354, it waits for one.
    const bool dataInGroup = HasExtension("PIPELINING") && FSkipFailedRecipients && !chunking;
    if (HasExtension("PIPELINING")) {
        SendPipelinedEnvelope(envelope, ARecipients, dataInGroup);
    } else {
        SendCommandSync(MailFromCommand(envelope), {250});
        // Parses the addresses again, so one that PrepareEnvelope refused is reported and
        // collected here.
        SendRecipients(ARecipients);
    }
    if (!chunking && !dataInGroup)
        SendCommandSync("DATA", {354});
    // The envelope is complete, and the server's reply to the message ends the transaction, so no
    // RSET is owed from here on.
    FNeedsReset = false;
    if (envelope.Binary)
        SendBinaryChunks(ALines, ABody);
    else if (chunking)
        SendChunk(ALines, ABody);
    else
        SendMessageText(ALines, ABody);
    // By now the message has gone to the accepted recipients: this error reports the ones left out
    // and does not mean that nothing was sent. Sending again to the whole list would deliver it
    // twice to the others.
    if (FFailedRecipients.Count() > 0)
        throw EqmSmtpError(SSmtpRecipientsFailed, cSmtpRecipientsFailed);
}

bool TqmCustomSmtp::ServerHasClosed() {
    if (!Active())
        return false;
    // The timeout of 0 makes poll return at once. POLLRDHUP tells that the peer has ended its
    // side; POLLHUP and POLLERR are reported without being asked for. Waiting data alone does not
    // count as closed.
    pollfd handle{Connection().Socket().Handle(), POLLRDHUP, 0};
    return ::poll(&handle, 1, 0) > 0 && (handle.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TqmCustomSmtp::ReopenIfClosedByServer() {
    // Nothing to do while an active connection is alive, or when an inactive one has no completed
    // login behind it. What remains is a session that was logged in and has since been lost.
    if (Active() ? !ServerHasClosed() : !FLoggedIn)
        return;
    // A farewell would only meet the closed socket.
    SetInProgress(true);
    try {
        Close();
    } catch (...) {
        SetInProgress(false);
        throw;
    }
    SetInProgress(false);
    Open();
}

void TqmCustomSmtp::Quit() {
    SendSilentCommand("QUIT", {221});
}

void TqmCustomSmtp::Reset() {
    SendCommandSync("RSET", {250});
}

void TqmCustomSmtp::Noop() {
    SendCommandSync("NOOP", {250});
}

std::string TqmCustomSmtp::GetMessageID() {
    return GenerateMessageID(GetHostName());
}

std::string TqmCustomSmtp::GetHostName() const {
    // A name of blanks only counts as unset. The result goes into EHLO or HELO and into generated
    // message IDs.
    if (!TrimText(FHostName).empty())
        return FHostName;
    return GetLocalHostName();
}

// TqmSmtp --------------------------------------------------------------------------

namespace {

// Quoted-printable for text, base64 for the rest.
TqmEncodeMethod SevenBitEncoding(const TqmMessageBody& ABody) {
    return dynamic_cast<const TqmTextBody*>(&ABody) ? cmQuotedPrintable : cmBase64;
}

// Declared ahead because the two functions call each other: a multipart body hands each part to
// Base64BinaryPartsOfEntity, which calls back with that part's header and body, one level deeper
// for each nested multipart.
std::string Base64BinaryParts(TStrings& AHeader, const std::string& ABody);

// An entity's text (header, empty line, body) with its binary parts in base64.
std::string Base64BinaryPartsOfEntity(const std::string& AEntity) {
    size_t headerEnd = std::string::npos;
    size_t bodyStart = 0;
    // An entity that starts with an empty line has no header, and its body follows at once.
    if (AEntity.starts_with("\r\n") || AEntity.starts_with("\n")) {
        headerEnd = 0;
        bodyStart = AEntity[0] == '\r' ? 2 : 1;
    } else {
        const size_t crlf = AEntity.find("\r\n\r\n");
        const size_t lf = AEntity.find("\n\n");
        // Whichever empty line comes first ends the header. npos is the largest value, so the
        // comparison also holds when there is no LF pair.
        if (crlf != std::string::npos && crlf < lf) {
            headerEnd = crlf;
            bodyStart = crlf + 4;
        } else if (lf != std::string::npos) {
            headerEnd = lf;
            bodyStart = lf + 2;
        }
    }
    if (headerEnd == std::string::npos)
        return AEntity;
    TStringList header;
    header.SetText(std::string_view(AEntity).substr(0, headerEnd));
    // Puts back the empty line that was cut off with the body; the loop below writes it out
    // between header and body.
    header.Add("");
    const std::string body = Base64BinaryParts(header, AEntity.substr(bodyStart));
    std::string text;
    for (int i = 0; i < header.Count(); ++i)
        text += header[i] + "\r\n";
    return text + body;
}

// Where the delimiter lines of a multipart body start, up to the closing one.
std::vector<size_t> DelimiterLines(const std::string& ABody, const std::string& ABoundary) {
    const std::string delimiter = "--" + ABoundary;
    std::vector<size_t> starts;
    for (size_t i = 0; (i = ABody.find(delimiter, i)) != std::string::npos; i += delimiter.size()) {
        const size_t after = i + delimiter.size();
        // The end of the body counts as a line break, so a delimiter that is the last text is
        // still found.
        const char next = after < ABody.size() ? ABody[after] : '\n';
        // A delimiter must start a line and must not be the start of a longer word: with the
        // boundary "abc", the line "--abcd" is not one.
        if ((i > 0 && ABody[i - 1] != '\n') || !std::strchr("\r\n \t-", next))
            continue;
        starts.push_back(i);
        // The closing delimiter is included as the end of the last part; what follows it is not
        // searched.
        if (ABody.compare(after, 2, "--") == 0)
            break;
    }
    return starts;
}

// ABody with its binary parts in base64; AHeader (its entity's header, up to
// the empty line) says Content-Transfer-Encoding: base64 when the entity was one.
std::string Base64BinaryParts(TStrings& AHeader, const std::string& ABody) {
    TqmHeaderFieldList fields;
    fields.Parse(0, AHeader);
    const int encoding = fields.GetFieldIndex("Content-Transfer-Encoding");
    if (encoding >= 0 &&
        IsBinaryEncodingField("content-transfer-encoding:" + fields.GetFieldValue(encoding))) {
        // The new field takes the place of the old one, so the order of the header's fields stays.
        const int line = fields.GetFieldStart(encoding);
        fields.DeleteFieldLines(encoding);
        fields.InsertField(line, "Content-Transfer-Encoding: base64", false);
        TqmEncoder encoder;
        encoder.SetEncodeMethod(cmBase64);
        // The line break after the text is the delimiter's, or the sender's.
        std::string encoded = encoder.EncodeString(ABody);
        while (encoded.ends_with("\r\n"))
            encoded.resize(encoded.size() - 2);
        return encoded;
    }
    const std::string type = fields.GetFieldValueByName("Content-Type");
    const std::string boundary = fields.GetItemValue(type, "boundary");
    // For a missing or blank Content-Type find_first_not_of gives npos, with which substr would
    // raise; the minimum turns it into an empty text.
    const size_t typeStart = std::min(type.find_first_not_of(" \t"), type.size());
    if (!StartsWithText("multipart/", std::string_view(type).substr(typeStart)) || boundary.empty())
        return ABody;
    const std::vector<size_t> starts = DelimiterLines(ABody, boundary);
    if (starts.empty())
        return ABody;
    std::string text = ABody.substr(0, starts[0]);
    // Each part lies between two neighbouring delimiters, so three delimiter lines make two parts.
    // Text before the first and from the last one on is copied unchanged.
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        const size_t lineEnd = std::min(ABody.find('\n', starts[k]), starts[k + 1] - 1) + 1;
        text += ABody.substr(starts[k], lineEnd - starts[k]);
        // The line break before a delimiter belongs to it.
        size_t partEnd = starts[k + 1];
        // With "AB", CR, LF before the next delimiter, partEnd moves back over LF and CR and the
        // part is "AB", in base64 "QUI=". The line break is copied after the part. The comparison
        // with lineEnd keeps an empty part from reaching into its delimiter line.
        if (partEnd > lineEnd && ABody[partEnd - 1] == '\n')
            --partEnd;
        if (partEnd > lineEnd && ABody[partEnd - 1] == '\r')
            --partEnd;
        text += Base64BinaryPartsOfEntity(ABody.substr(lineEnd, partEnd - lineEnd));
        text += ABody.substr(partEnd, starts[k + 1] - partEnd);
    }
    return text + ABody.substr(starts.back());
}

} // namespace

void TqmSmtp::SevenBitEncode(TqmMailMessage& AMessage) {
    TqmMessageBodies& bodies = AMessage.Bodies();
    // A single part takes the message's encoding.
    if (AMessage.Encoding() == cm8Bit)
        AMessage.SetEncoding(bodies.Count() > 0 ? SevenBitEncoding(bodies[0]) : cmQuotedPrintable);
    // Only parts set to cm8Bit change; any other encoding stays as it is.
    for (int i = 0; i < bodies.Count(); ++i)
        if (bodies[i].Encoding() == cm8Bit)
            bodies[i].SetEncoding(SevenBitEncoding(bodies[i]));
}

TqmSmtp::TqmSmtp(TComponent* AOwner) : TqmCustomSmtp(AOwner) {
    FMailToList.OnChange = [this](TStrings&) { Changed(); };
    FMailData.OnChange = [this](TStrings&) { Changed(); };
}

TqmSmtp::~TqmSmtp() {
    BeforeDestruction();
}

void TqmSmtp::CleanUp() {
    // The handlers go first, so that emptying the lists does not report changes on an object that
    // is being torn down.
    FMailToList.OnChange = nullptr;
    FMailData.OnChange = nullptr;
    FMailToList.Clear();
    FMailData.Clear();
    TqmCustomSmtp::CleanUp();
}

void TqmSmtp::Send(TqmMailMessage* AMessage) {
    // A copy, because the addresses taken from the message below must not stay in FMailToList for
    // the next send.
    TStringList recipients(FMailToList);
    std::string from = FMailFrom;
    // FMailData takes precedence over the message. With neither, SendMail raises the error for
    // empty data.
    if (FMailData.Count() > 0 || !AMessage) {
        SendMail(from, FMailData, recipients);
        return;
    }
    if (from.empty())
        from = AMessage->From().FullAddress();
    // The message's own lists are used only when no recipients were set. Blind copies belong in
    // the envelope although FixHeader removes their field from the header.
    if (recipients.Count() == 0) {
        AMessage->ToList().GetFullAddressList(recipients, false);
        AMessage->CCList().GetFullAddressList(recipients, false);
        AMessage->BCCList().GetFullAddressList(recipients, false);
    }
    // Set ahead of sending, so FixHeader finds this ID in the header and keeps it.
    AMessage->SetMessageID(GetMessageID());
    // The extensions are known only on an open connection. The recoding changes the parts'
    // encodings, so the source is fetched again for SendMail.
    if (Active() && !HasExtension("8BITMIME") && HasEightBit(AMessage->MessageSource()))
        SevenBitEncode(*AMessage);
    SendMail(from, AMessage->MessageSource(), recipients);
}

void TqmSmtp::SendStream(TStream& AMessage) {
    TStringList header;
    // Takes the header off the stream, which then stands at the body for the checks and the
    // sending below.
    ReadHeaderLines(AMessage, header);
    if (header.Count() == 0)
        throw EqmSmtpError(SSmtpDataEmpty, cSmtpDataEmpty);
    // Binary parts for a server without BINARYMIME go as base64, as 8-bit
    // ones go re-encoded to a 7-bit server; the message is held in memory.
    if (Active() && !OffersBinaryMime() && (DeclaresBinary(header) || DeclaresBinary(AMessage))) {
        std::string rest(size_t(std::max<int64_t>(AMessage.Size() - AMessage.Position(), 0)), '\0');
        // Cut to what was really read, so that a short read leaves no zero bytes at the end.
        rest.resize(size_t(AMessage.Read(rest.data(), int64_t(rest.size()))));
        // Also rewrites the encoding field in header, so it must run before SendMailText reads
        // that.
        TMemoryStream body(Base64BinaryParts(header, rest));
        SendMailText(FMailFrom, header, &body, FMailToList);
        return;
    }
    // In the usual case the body is not loaded here: the stream itself is passed on from its
    // current position.
    SendMailText(FMailFrom, header, &AMessage, FMailToList);
}

} // namespace qm
