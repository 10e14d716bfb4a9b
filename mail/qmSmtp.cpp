/*
 * Runs an SMTP session: greeting, EHLO or HELO, an optional switch to TLS, login, then the
 * envelope and data of each mail. SendEhlo fills the lists of extensions and login methods that
 * Authenticate chooses from, and both hello commands discard what an earlier hello left. Every way
 * of sending ends in SendMailText, which mends the header, sends sender and recipients and then
 * the data. TqmSmtp adds stored addresses and text on top and works out from them, or from a
 * message object, what to hand down. Refused recipients collect in a list that is emptied at each
 * hello and before each mail's recipients.
 */
#include "mail/qmSmtp.h"

#include "mail/qmEmailAddress.h"
#include "mail/qmMailHeader.h"
#include "mail/qmMailMessage.h"
#include "mail/qmMailUtils.h"
#include "net/qmHostResolver.h"
#include "security/qmCryptMac.h"
#include "text/qmEncoder.h"

#include <cctype>

namespace {

std::string Base64Line(const std::string& AText) {
    return TqmEncoder::QuickEncodeString(AText, cmBase64);
}

std::string Base64Decode(const std::string& AText) {
    return TqmEncoder::QuickDecodeString(AText, cmBase64);
}

// The address part of a full address, in its IDN ASCII form.
std::string SmtpPath(const std::string& AFullAddress) {
    // Checked whole: the address parser would quietly drop what follows a break.
    CheckCommandText(AFullAddress);
    std::string name;
    std::string email;
    SplitFullAddress(AFullAddress, name, email);
    return GetIdnEmail(email);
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

// The text must be a number to its last character: "12x" gives 0, as do an empty text and a value
// out of range, for which stoll throws.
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
    // The cast is needed because toupper is undefined for negative values other than EOF, which
    // bytes from 0x80 up become where char is signed.
    for (char& c : AText)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return AText;
}

} // namespace

// TqmCustomSmtp ------------------------------------------------------------------

TqmCustomSmtp::TqmCustomSmtp(TComponent* AOwner) : TqmCustomMail(AOwner) {}

TqmCustomSmtp::~TqmCustomSmtp() {
    BeforeDestruction();
}

bool TqmCustomSmtp::IsExplicitTlsPort(int APort) const {
    return APort == GetDefaultPort() || APort == 587;
}

void TqmCustomSmtp::CleanUp() {
    FExtensions.Clear();
    FAuthMethods.Clear();
    FFailedRecipients.Clear();
    TqmCustomMail::CleanUp();
}

int TqmCustomSmtp::ParseResponseCode(const std::string& ALine) {
    if (const int code = TqmCustomMail::ParseResponseCode(ALine); code != 0)
        return code;
    // "250-SIZE" is a line with more to follow and yields no code; "250 OK" ends the reply and
    // gives 2 * 100 + 5 * 10 + 0 = 250. A bare "250" counts as an ending too.
    if (ALine.size() >= 4 && ALine[3] == '-')
        return 0;
    if (ALine.size() < 3 || !IsDigit(ALine[0]) || !IsDigit(ALine[1]) || !IsDigit(ALine[2]))
        return 0;
    return (ALine[0] - '0') * 100 + (ALine[1] - '0') * 10 + (ALine[2] - '0');
}

void TqmCustomSmtp::Login() {
    DoPhase(phGreeting);
    WaitResponse({220});
    if (FUseEHLO) {
        // A 530 is a server that wants STARTTLS before anything else.
        SendEhlo({250, 530});
        // After the switch to TLS the server has to be asked again: what it listed before came
        // over the plain connection, and the new hello replaces it. This time a 530 is no longer
        // accepted.
        if (ExplicitStartTls())
            SendEhlo({250});
        Authenticate();
    } else {
        // HELO brings no list of extensions, so this branch does not log in, even when a user name
        // is set.
        SendHelo({250, 530});
        if (ExplicitStartTls())
            SendHelo({250});
    }
}

void TqmCustomSmtp::StartTls() {
    SendCommandSync("STARTTLS", {220});
    TqmCustomMail::StartTls();
}

void TqmCustomSmtp::ClearHelloState() {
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
    // Starts at 1 because the first line of the reply holds the server's own greeting, not an
    // extension. "250-SIZE 1000" is stored as "SIZE 1000".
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
        // "250-SIZE 1000" becomes the words "250", "SIZE" and "1000". A SIZE without a number has
        // two words and is passed over; if no line fits, the limit stays 0.
        if (words.size() > 2 && words[1] == "SIZE") {
            FMaxMessageSize = ToInt64Or0(words[2]);
            return;
        }
    }
}

void TqmCustomSmtp::Authenticate() {
    // Without any credentials the session goes on unauthenticated, whatever the server offers.
    if (UserName().empty() && Password().empty() && Authorization().empty())
        return;
    const bool saslOnly = UseSasl() && SaslOnly();
    // A server that does not announce AUTH is used without a login, unless the settings insist on
    // SASL; then the session fails here.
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
    auto offers = [this](const char* AName) { return FAuthMethods.IndexOf(AName) >= 0; };
    // The token is used just when one is set and the server lists a matching method. Otherwise the
    // choice goes to NTLM, then CRAM-MD5, and last to plain LOGIN, which SaslOnly forbids.
    if (!Authorization().empty() && (offers("XOAUTH2") || offers("OAUTHBEARER")))
        AuthXOAuth2();
    else if (offers("NTLM"))
        AuthNtlm();
    else if (offers("CRAM-MD5"))
        AuthCramMD5();
    else if (SaslOnly())
        throw EqmSmtpError(SSaslLogonFailed, cSaslLogonFailed);
    else
        AuthLogin();
}

void TqmCustomSmtp::AuthLogin() {
    // Each 334 asks for the next part, so user name and password go out as separate base64 lines
    // in this order; 235 confirms the login.
    SendCommandSync("AUTH %s", {"LOGIN"}, {334});
    SendSecretCommandSync(Base64Line(UserName()), SSecretMask, {334});
    SendSecretCommandSync(Base64Line(Password()), SSecretMask, {235});
}

void TqmCustomSmtp::AuthCramMD5() {
    SendCommandSync("AUTH %s", {"CRAM-MD5"}, {334});
    const std::string reply = ResponseText();
    // The challenge follows "334 ", hence the four characters dropped; a shorter reply gives an
    // empty challenge.
    const std::string challenge = Base64Decode(reply.size() > 4 ? reply.substr(4) : "");
    const std::string digest = GetHmacMD5Hex(challenge, Password());
    SendSecretCommandSync(Base64Line(UserName() + " " + digest), SSecretMask, {235});
}

void TqmCustomSmtp::AuthNtlm() {
    SendCommandSync("AUTH NTLM", {334});
    // "334 " precedes each challenge.
    NtlmExchange({334}, {235}, 4);
}

void TqmCustomSmtp::AuthXOAuth2() {
    // The token travels in the same line as the command, so the whole line is sent as a secret,
    // with a masked text beside it.
    SendSecretCommandSync(FormatCommand("AUTH %s %s", {"XOAUTH2", GetOAuthToken()}),
                          std::string("AUTH XOAUTH2 ") + SSecretMask, {235, 334});
    // A 334 carries the server's error; the empty answer brings its final reply,
    // which no code accepts.
    if (LastResponseCode() != 235)
        SendCommandSync("", {0});
}

void TqmCustomSmtp::SendMailFrom(const std::string& AFrom) {
    SendCommandSync("MAIL FROM: <%s>", {SmtpPath(AFrom)}, {250});
}

void TqmCustomSmtp::SendRecipients(const TStrings& ARecipients) {
    // Emptied per mail, so that SendMailText judges this mail's recipients and not those of the
    // one before.
    FFailedRecipients.Clear();
    if (ARecipients.Count() == 0)
        throw EqmSmtpError(SSmtpRecipientsEmpty, cSmtpRecipientsEmpty);
    bool accepted = false;
    for (int i = 0; i < ARecipients.Count(); ++i) {
        const std::string& recipient = ARecipients[i];
        try {
            SendCommandSync("RCPT TO: <%s>", {SmtpPath(recipient)}, {250});
            accepted = true;
        } catch (const EqmTcpClientError& error) {
            // Without FSkipFailedRecipients the first refusal ends the mail before DATA. With it
            // the refusal is noted with its text and code, and the next recipient is tried.
            if (!FSkipFailedRecipients)
                throw;
            FFailedRecipients.Add(
                std::make_unique<TqmFailedRecipient>(recipient, error.what(), error.ErrorCode()));
        }
    }
    // With every recipient refused there is nobody to send to, so DATA must not be started. One
    // accepted out of two is enough to go on.
    if (!accepted)
        throw EqmSmtpError(SSmtpRecipientsFailed, cSmtpRecipientsFailed);
}

void TqmCustomSmtp::SendData(const TStrings& ALines) {
    SendData(ALines, nullptr);
}

void TqmCustomSmtp::SendData(const TStrings& ALines, TStream* ARest) {
    // Checked before DATA goes out, since the server would then be waiting for text. The stream
    // counts from its current position: one already read to its end is as empty as none.
    if (ALines.Count() == 0 && (!ARest || ARest->Position() >= ARest->Size()))
        throw EqmSmtpError(SSmtpDataEmpty, cSmtpDataEmpty);
    SendCommandSync("DATA", {354});
    SendMultipleLinesSync(ALines, ARest, ".", {250, 354});
}

// Edits the caller's lines in place. An existing Message-ID is kept, while X-Mailer is set
// whenever FMailAgent is not empty.
void TqmCustomSmtp::FixHeader(TStrings& ALines) {
    TqmMailHeaderFieldList header("iso-8859-1", 76);
    header.Parse(0, ALines);
    if (!FMailAgent.empty())
        header.AddUniqueField("X-Mailer", FMailAgent);
    if (header.GetFieldIndex("Message-ID") < 0)
        header.AddUniqueField("Message-ID", GetMessageID());
    // Every Bcc goes: a second one left behind would show the blind copies.
    for (int index = header.GetFieldIndex("bcc"); index >= 0; index = header.GetFieldIndex("bcc")) {
        const int lines = ALines.Count();
        header.RemoveField(index);
        // If a removal takes no line away, the same field would be found again without end, so the
        // loop gives up.
        if (ALines.Count() == lines)
            break;
    }
}

void TqmCustomSmtp::SendMail(const std::string& AFrom, TStrings& ALines,
                             const TStrings& ARecipients) {
    SendMailText(AFrom, ALines, nullptr, ARecipients);
}

void TqmCustomSmtp::SendMailText(const std::string& AFrom, TStrings& ALines, TStream* ABody,
                                 const TStrings& ARecipients) {
    // The header must be complete, and free of Bcc fields, before any of it is sent; the
    // recipients come from ARecipients, so removing those fields loses no one.
    FixHeader(ALines);
    DoPhase(phEnvelope);
    SendMailFrom(AFrom);
    SendRecipients(ARecipients);
    if (ABody)
        SendData(ALines, ABody);
    else
        SendData(ALines);
    // Raised after the data was accepted: the mail has already gone to the other recipients. A
    // caller that simply repeats the call sends it to them twice; FFailedRecipients tells who is
    // left.
    if (FFailedRecipients.Count() > 0)
        throw EqmSmtpError(SSmtpRecipientsFailed, cSmtpRecipientsFailed);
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
    // A name of blanks counts as unset and gives way to the local host name. The result goes into
    // EHLO, HELO and the message IDs.
    if (!TrimText(FHostName).empty())
        return FHostName;
    return GetLocalHostName();
}

// TqmSmtp --------------------------------------------------------------------------

TqmSmtp::TqmSmtp(TComponent* AOwner) : TqmCustomSmtp(AOwner) {
    FMailToList.OnChange = [this](TStrings&) { Changed(); };
    FMailData.OnChange = [this](TStrings&) { Changed(); };
}

TqmSmtp::~TqmSmtp() {
    // Virtual calls made from here still reach TqmSmtp's overrides while its lists exist. The base
    // destructor calls BeforeDestruction again, so it has to bear repeated calls.
    BeforeDestruction();
}

void TqmSmtp::CleanUp() {
    // The handlers are detached first, so that clearing the lists does not call Changed.
    FMailToList.OnChange = nullptr;
    FMailData.OnChange = nullptr;
    FMailToList.Clear();
    FMailData.Clear();
    TqmCustomSmtp::CleanUp();
}

void TqmSmtp::Send(TqmMailMessage* AMessage) {
    // A copy, because the message's addresses may be added below and must not stay in FMailToList
    // for the next mail.
    TStringList recipients(FMailToList);
    std::string from = FMailFrom;
    // Stored mail data takes precedence over AMessage, which is then ignored; a null AMessage also
    // leads here, and with no data at all SendData raises.
    if (FMailData.Count() > 0 || !AMessage) {
        SendMail(from, FMailData, recipients);
        return;
    }
    if (from.empty())
        from = AMessage->From().FullAddress();
    // The message's own addresses count just when no recipients were set. They are collected
    // before SendMail, whose FixHeader takes the Bcc fields out of the message's source.
    if (recipients.Count() == 0) {
        AMessage->ToList().GetFullAddressList(recipients, false);
        AMessage->CCList().GetFullAddressList(recipients, false);
        AMessage->BCCList().GetFullAddressList(recipients, false);
    }
    // Each call gives the message a new ID, so sending the same object twice produces two
    // different ones.
    AMessage->SetMessageID(GetMessageID());
    SendMail(from, AMessage->MessageSource(), recipients);
}

void TqmSmtp::SendStream(TStream& AMessage) {
    TStringList header;
    ReadHeaderLines(AMessage, header);
    if (header.Count() == 0)
        throw EqmSmtpError(SSmtpDataEmpty, cSmtpDataEmpty);
    // The header lines have been taken from the stream, and the rest of it goes out as the body.
    // Sender and recipients come from the properties alone: addresses in the header are not used,
    // and an empty FMailToList raises.
    SendMailText(FMailFrom, header, &AMessage, FMailToList);
}
