/*
 * Runs an IMAP client session: it builds tagged commands, writes them with their literals, and
 * reads responses until the reply with the same tag is in. A complete response passes through
 * NextBufferedResponse, which first brings the session state up to date (capabilities, enabled
 * extensions, mailbox figures, COPYUID and APPENDUID results) and then serves the running
 * command's collector, the events and the IDLE handling. Commands that return lists of data set
 * that collector through CollectCommand; simple ones go through Command. OpenSession fixes the
 * order of a session: greeting, TLS, capabilities, login; the capabilities then decide how later
 * commands are worded. The free functions convert sets, dates, flags, mailbox names and body
 * structures to or from IMAP text and need no session.
 */
#include "postgauge/mail/qmImap.h"

#include "postgauge/core/qmStreams.h"
#include "postgauge/core/qmTicks.h"
#include "postgauge/core/qmVersion.h"
#include "postgauge/mail/qmMailHeader.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmSasl.h"
#include "postgauge/net/qmConnection.h"
#include "postgauge/security/qmSspiTls.h"
#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmTranslator.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace qm {

namespace {

// LITERAL- takes non-synchronising literals up to this size only.
constexpr size_t cLiteralMinusLimit = 4096;
constexpr const char* cCrlf = "\r\n";

// Tells whether c may stand in an unquoted word. Blanks, control characters, DEL and bytes from
// 0x80 up fail the range test, so 8-bit text does not become an atom even where the server takes
// it in quotes.
bool IsAtomChar(char c) {
    const uint8_t b = uint8_t(c);
    if (b <= 0x20 || b >= 0x7f)
        return false;
    switch (c) {
    case '(':
    case ')':
    case '{':
    case '%':
    case '*':
    case '"':
    case '\\':
    case ']':
        return false;
    default:
        return true;
    }
}

// Reads an atom of 1 to 18 digits and gives -1 for anything else: a list, an empty text, a sign, a
// longer number. The largest value let through, 999999999999999999, fits int64_t, so the loop
// cannot overflow. Callers take a negative result as "no number".
int64_t NumberOf(const TqmImapValue& AValue) {
    if (!AValue.IsAtom() || AValue.Text.empty() || AValue.Text.size() > 18)
        return -1;
    int64_t value = 0;
    for (const char c : AValue.Text) {
        if (!std::isdigit(uint8_t(c)))
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::vector<std::string> Texts(const std::vector<TqmImapValue>& AValues) {
    std::vector<std::string> texts;
    for (const TqmImapValue& value : AValues)
        texts.push_back(value.Text);
    return texts;
}

std::string UpperText(std::string AText) {
    // The cast is needed: toupper takes values of unsigned char, and a negative char from 8-bit
    // text would lie outside its range. Capabilities and enabled extensions are stored through
    // this function, so lookups put the wanted name in upper case too.
    for (char& c : AText)
        c = char(std::toupper(uint8_t(c)));
    return AText;
}

std::string LowerText(std::string AText) {
    for (char& c : AText)
        c = char(std::tolower(uint8_t(c)));
    return AText;
}

// (name value name value ...), or NIL.
std::vector<TqmImapField> FieldsOf(const TqmImapValue& AValue, bool ALowerNames) {
    // Items are taken two at a time; a name at the end without a value is dropped, and a value
    // without items gives an empty result. Only names are lowered, since values such as file names
    // must keep their case.
    std::vector<TqmImapField> fields;
    for (size_t i = 0; i + 1 < AValue.Items.size(); i += 2)
        fields.emplace_back(ALowerNames ? LowerText(AValue.Items[i].Text) : AValue.Items[i].Text,
                            AValue.Items[i + 1].Text);
    return fields;
}

std::string SaslBase64(const std::string& AData) {
    std::string text = TqmEncoder::QuickEncodeString(AData, cmBase64);
    // The base64 text may come in lines. In a SASL exchange a CR or LF inside it would end the
    // answer early, and the server would read the rest as something else.
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return text;
}

} // namespace

// Picks the plainest form that carries AValue: "INBOX" goes as an atom, "my box" and the empty
// text in quotes. CR and LF cannot stand in a quoted string and force a literal, as do 8-bit bytes
// unless A8Bit is set. A value over 1024 bytes is not sent as an atom.
TqmImapArgForm ImapArgForm(std::string_view AValue, bool A8Bit) {
    bool atom = !AValue.empty() && AValue.size() <= 1024;
    for (const char c : AValue) {
        if (c == '\r' || c == '\n' || (uint8_t(c) >= 0x80 && !A8Bit))
            return TqmImapArgForm::Literal;
        atom = atom && IsAtomChar(c);
    }
    // NIL as an atom would read as no value at all.
    if (atom && (AValue.size() != 3 || UpperText(std::string(AValue)) != "NIL"))
        return TqmImapArgForm::Atom;
    return TqmImapArgForm::Quoted;
}

// Puts a backslash before quotes and backslashes, so that a"b becomes "a\"b". Line breaks are not
// handled here: ImapArgForm sends such values as literals, and a caller that comes here directly
// has to pass a single line.
std::string ImapQuoted(std::string_view AValue) {
    std::string text = "\"";
    for (const char c : AValue) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + '"';
}

// Checks that numbers or "*" alternate with separators: "1:3,5" and "2:*" pass, while the empty
// text, "1," and ",1" raise. The set goes into the command unquoted, so a blank or a parenthesis
// let through would change the command. The argument itself is returned, so the reference lives no
// longer than it does.
const std::string& CheckImapSet(const std::string& AValue) {
    // number or "*", ranges with ":", joined by ","
    bool expectItem = true;
    for (const char c : AValue) {
        const bool item = std::isdigit(uint8_t(c)) || c == '*';
        if (!item && (expectItem || (c != ':' && c != ',')))
            RaiseTcpClientError(SInvalidCommandText, cInvalidCommandText);
        expectItem = !item;
    }
    if (expectItem)
        RaiseTcpClientError(SInvalidCommandText, cInvalidCommandText);
    return AValue;
}

// Sorts a copy, drops duplicates and folds neighbours into ranges: 5, 3, 4, 9, 4 becomes 3, 4, 5,
// 9 and then "3:5,9". No numbers give the empty text, which CheckImapSet refuses.
std::string ImapUidSet(std::vector<int64_t> AUids) {
    std::sort(AUids.begin(), AUids.end());
    AUids.erase(std::unique(AUids.begin(), AUids.end()), AUids.end());
    std::string text;
    for (size_t i = 0; i < AUids.size();) {
        size_t end = i;
        while (end + 1 < AUids.size() && AUids[end + 1] == AUids[end] + 1)
            ++end;
        if (!text.empty())
            text += ',';
        text += std::to_string(AUids[i]);
        if (end > i)
            text += ':' + std::to_string(AUids[end]);
        i = end + 1;
    }
    return text;
}

// Writes the flags in parentheses, "()" when there are none. The leading backslash of a system
// flag is no atom character, so it is cut off for the check only: "\Seen" is tested as "Seen" and
// written whole. A flag with a blank or parenthesis raises, since it would end the list or split
// in two.
std::string ImapFlagList(const std::vector<std::string>& AFlags) {
    std::string text = "(";
    for (const std::string& flag : AFlags) {
        const std::string_view name =
            flag.starts_with('\\') ? std::string_view(flag).substr(1) : std::string_view(flag);
        if (ImapArgForm(name, false) != TqmImapArgForm::Atom)
            RaiseTcpClientError(SInvalidCommandText, cInvalidCommandText);
        if (text.size() > 1)
            text += ' ';
        text += flag;
    }
    return text + ')';
}

namespace {

const char* const cMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

// Gives the form search keys take, such as "5-Mar-2024": no leading zero on the day, and the
// English month name whatever the locale.
std::string ImapDate(TDateTime ADate) {
    int year, month, day;
    DecodeDate(ADate, year, month, day);
    return std::to_string(day) + '-' + cMonths[(month - 1) % 12] + '-' + std::to_string(year);
}

std::vector<int64_t> ParseImapSet(std::string_view ASet) {
    // The cap counts the numbers gathered so far as well, so several ranges in one set cannot get
    // past it together. Without it a short text such as "1:999999999" would fill the memory.
    constexpr int64_t cMaxSetNumbers = int64_t(1) << 24;
    std::vector<int64_t> numbers;
    auto number = [&](std::string_view AText) {
        TqmImapValue value;
        value.Kind = TqmImapValueKind::Atom;
        value.Text = std::string(AText);
        const int64_t result = NumberOf(value);
        if (result < 0)
            RaiseTcpClientError(SImapSyntaxError, cImapSyntaxError);
        return result;
    };
    size_t start = 0;
    // The test is "<=" so that a trailing comma is noticed: "1," leaves start at 2, the size of
    // the text, the item there is empty, and number raises for it. An empty set skips the loop and
    // gives no numbers. "*" is refused as well, being no number.
    while (start <= ASet.size() && !ASet.empty()) {
        size_t end = ASet.find(',', start);
        if (end == std::string_view::npos)
            end = ASet.size();
        const std::string_view item = ASet.substr(start, end - start);
        const size_t colon = item.find(':');
        if (colon == std::string_view::npos) {
            numbers.push_back(number(item));
        } else {
            int64_t low = number(item.substr(0, colon));
            int64_t high = number(item.substr(colon + 1));
            // A range may be written in either order, so "5:3" is read as 3, 4, 5.
            if (low > high)
                std::swap(low, high);
            // A few bytes must not grow into more numbers than a mailbox holds.
            if (high - low >= cMaxSetNumbers - int64_t(numbers.size()))
                RaiseTcpClientError(SImapSyntaxError, cImapSyntaxError);
            for (int64_t n = low; n <= high; ++n)
                numbers.push_back(n);
        }
        start = end + 1;
    }
    return numbers;
}

std::string ImapDateTime(TDateTime ADate) {
    int year, month, day, hour, minute, second, msec;
    DecodeDate(ADate, year, month, day);
    DecodeTime(ADate, hour, minute, second, msec);
    // The offset is the one that holds at ADate, not now, so a date in summer keeps summer time.
    // The sign is written apart from the size, as division and remainder of a negative offset
    // would each bring their own: -330 minutes gives size 330 and the text "-0530".
    const int offset = LocalUtcOffsetMinutesAt(ADate);
    const int size = std::abs(offset);
    char text[64];
    std::snprintf(text, sizeof text, "\"%02d-%s-%04d %02d:%02d:%02d %c%02d%02d\"", day,
                  cMonths[(month - 1) % 12], year, hour, minute, second, offset < 0 ? '-' : '+',
                  size / 60, size % 60);
    return text;
}

namespace {

// Characters that stand for themselves in an encoded mailbox name. "&" is among them, but as it
// also opens a shifted run, EncodeImapMailboxName writes it as "&-".
bool IsDirectChar(char16_t c) {
    return c >= 0x20 && c <= 0x7e;
}

// Base64 of the UTF-16BE units, with "," for "/" and no padding.
std::string ShiftedRun(std::u16string_view AUnits) {
    // The bytes are laid out by hand, high byte first, so the result does not depend on the
    // machine's byte order. U+00E9 gives the bytes 00 E9, in base64 "AOk=", and without its
    // padding "AOk".
    std::string bytes;
    for (const char16_t unit : AUnits) {
        bytes += char(unit >> 8);
        bytes += char(unit & 0xff);
    }
    std::string text;
    for (const char c : TqmEncoder::QuickEncodeString(bytes, cmBase64)) {
        if (c == '/')
            text += ',';
        else if (c != '=' && c != '\r' && c != '\n')
            text += c;
    }
    return text;
}

// The units of a shifted run, or nullopt when it is not one.
std::optional<std::u16string> UnshiftedRun(std::string_view ARun) {
    // The reverse of ShiftedRun, but strict: a character outside the alphabet, an odd number of
    // bytes or an empty result gives nullopt, which makes DecodeImapMailboxName keep the name as
    // it came.
    std::string base64;
    for (const char c : ARun) {
        if (!std::isalnum(uint8_t(c)) && c != '+' && c != ',')
            return std::nullopt;
        base64 += c == ',' ? '/' : c;
    }
    // Puts back the padding that the encoded name leaves out, as in "AOk" to "AOk=", so that the
    // decoder gets whole groups of four.
    while (base64.size() % 4 != 0)
        base64 += '=';
    const std::string bytes = TqmEncoder::QuickDecodeString(base64, cmBase64);
    if (bytes.empty() || bytes.size() % 2 != 0)
        return std::nullopt;
    std::u16string units;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const char16_t unit = char16_t((uint8_t(bytes[i]) << 8) | uint8_t(bytes[i + 1]));
        // A printable ASCII character must not be shifted.
        if (IsDirectChar(unit))
            return std::nullopt;
        units += unit;
    }
    return units;
}

} // namespace

// Takes a UTF-8 name to IMAP's modified UTF-7. Neighbouring characters outside printable ASCII
// share one run, which opens with "&" and ends with "-": "Entwürfe" becomes "Entw&APw-rfe", and
// "R&D" becomes "R&-D". Working in UTF-16 units keeps both halves of a surrogate pair in the same
// run.
std::string EncodeImapMailboxName(std::string_view AName) {
    const std::u16string units = TqmTranslator::DecodeUtf8(AName);
    std::string text;
    size_t i = 0;
    while (i < units.size()) {
        if (IsDirectChar(units[i])) {
            text += char(units[i]);
            if (units[i] == '&')
                text += '-';
            ++i;
            continue;
        }
        size_t end = i;
        while (end < units.size() && !IsDirectChar(units[end]))
            ++end;
        text += '&' + ShiftedRun(std::u16string_view(units).substr(i, end - i)) + '-';
        i = end;
    }
    return text;
}

// Takes modified UTF-7 back to UTF-8. A name that does not follow the encoding, with 8-bit bytes,
// an "&" without "-" or a bad run, is returned whole and unchanged rather than half decoded, so
// that the caller still has the name the server sent.
std::string DecodeImapMailboxName(std::string_view AName) {
    std::u16string units;
    size_t i = 0;
    while (i < AName.size()) {
        const char c = AName[i];
        if (uint8_t(c) >= 0x80)
            return std::string(AName);
        if (c != '&') {
            units += char16_t(c);
            ++i;
            continue;
        }
        const size_t end = AName.find('-', i + 1);
        if (end == std::string_view::npos)
            return std::string(AName);
        if (end == i + 1) {
            units += u'&';
        } else {
            const std::optional<std::u16string> run =
                UnshiftedRun(AName.substr(i + 1, end - i - 1));
            if (!run)
                return std::string(AName);
            units += *run;
        }
        i = end + 1;
    }
    return TqmTranslator::EncodeUtf8(units);
}

TqmImap::TqmImap(TComponent* AOwner) : TqmCustomMail(AOwner) {}

TqmImap::~TqmImap() {
    // Called here, while the object is still a TqmImap: once this destructor has ended, virtual
    // calls no longer reach this class's overrides, and the members they use, such as FReader, are
    // gone.
    BeforeDestruction();
}

bool TqmImap::HasCapability(std::string_view AName) const {
    // The stored names are in upper case already, so only the wanted one is converted. The match
    // is on the whole name: "AUTH=PLAIN" is not found by "AUTH".
    const std::string name = UpperText(std::string(AName));
    for (const std::string& capability : FCapabilities)
        if (capability == name)
            return true;
    return false;
}

void TqmImap::CleanUp() {
    // The start of a response left over from a broken connection would otherwise be joined to the
    // first bytes of the next one.
    FReader.Clear();
    TqmCustomMail::CleanUp();
}

// Starts a session on a new connection. What an earlier session left is cleared first, because
// ReadGreeting may already fill the capabilities. Login comes after ExplicitStartTls, so that the
// password goes out after any switch to TLS, and the ID exchange comes last.
void TqmImap::OpenSession() {
    FReader.Clear();
    FReader.SetMaxResponseSize(MaxResponseSize());
    FCapabilities.clear();
    FEnabled.clear();
    FMailbox = {};
    FServerId.clear();
    FTagCount = 0;
    ReadGreeting();
    // The capabilities are asked for again once TLS is up.
    ExplicitStartTls();
    // The list may be there already, from a code in the greeting or from StartTls; asking again
    // would cost a round trip.
    if (FCapabilities.empty())
        Capability();
    if (!FPreAuth) {
        DoPhase(phAuthenticating);
        Login();
    }
    if (FSendClientId && HasCapability("ID")) {
        try {
            Id();
        } catch (const EqmImapError& e) {
            // The identification is a courtesy: a server that refuses it still serves.
            if (e.ErrorCode() != cImapNo && e.ErrorCode() != cImapBad)
                throw;
        }
    }
}

// Reads the first response of the session. A server that turns the client away with BYE makes
// TakeUntagged throw cImapBye; it is thrown again as cImapRefused, so that callers can tell a
// refused connection from a session that ended later. Any greeting but an untagged OK or PREAUTH
// counts as a refusal too.
void TqmImap::ReadGreeting() {
    DoPhase(phGreeting);
    TqmImapResponse greeting;
    try {
        RunReplyExchange([&] { greeting = ReadResponse(); });
    } catch (const EqmImapError& e) {
        if (e.ErrorCode() != cImapBye)
            throw;
        throw EqmImapError(e.what(), cImapRefused, e.Status(), e.ResponseCode());
    }
    if (greeting.Kind != TqmImapResponseKind::Untagged ||
        (greeting.Status != "OK" && greeting.Status != "PREAUTH"))
        throw EqmImapError(CutReplyText(greeting.Text), cImapRefused, greeting.Status,
                           greeting.Code);
    // PREAUTH means that the connection is logged in already; OpenSession then leaves out Login.
    FPreAuth = greeting.Status == "PREAUTH";
}

void TqmImap::StartTls() {
    Command({"STARTTLS"});
    // What came before the handshake cannot be trusted after it.
    FReader.Clear();
    TqmCustomMail::StartTls();
    // Capabilities named before the handshake came over a plain connection and may differ from
    // those offered under TLS, such as the login methods. They are dropped and asked for anew.
    FCapabilities.clear();
    Capability();
}

void TqmImap::Login() {
    // The plain LOGIN command is used when SASL was not asked for and the server does not forbid
    // it. With LOGINDISABLED the SASL way is tried even so, and if no mechanism can be had, the
    // error depends on which of the two conditions led here.
    if (!UseSasl() && !HasCapability("LOGINDISABLED")) {
        const std::string tag = NextTag();
        // The text handed to DoSendCommand in place of the real command, so that the user name and
        // password do not show up there.
        const std::string shown = tag + " LOGIN " + SSecretMask;
        Exchange(BuildCommand(tag, {"LOGIN"}, {UserName(), Password()}), tag, &shown);
    } else {
        TStringList offered;
        // Collects the names after "AUTH=", so "AUTH=PLAIN" offers "PLAIN" to ChooseMechanism.
        for (const std::string& capability : FCapabilities)
            if (capability.rfind("AUTH=", 0) == 0)
                offered.Add(capability.substr(5));
        const std::string name = ChooseMechanism(offered);
        const std::unique_ptr<TqmSaslMechanism> mechanism =
            name.empty() ? nullptr : CreateMechanism(name);
        if (!mechanism && !UseSasl())
            RaiseTcpClientError(SImapLoginDisabled, cImapLoginDisabled);
        if (!mechanism)
            RaiseTcpClientError(SSaslLogonFailed, cSaslLogonFailed);
        RunInProgress([&] { Authenticate(*mechanism); });
    }
    // The login may change what the server offers.
    if (FLastReply.Code != "CAPABILITY") {
        FCapabilities.clear();
        Capability();
    }
}

// Runs a SASL exchange: the command goes out, each continuation is answered by the mechanism, and
// the tagged reply ends it. Finish runs after CheckTagged, so a mechanism gets its last word only
// when the server has accepted the login.
void TqmImap::Authenticate(TqmSaslMechanism& AMechanism) {
    CheckConnected();
    const std::string tag = NextTag();
    const std::string command = tag + " AUTHENTICATE " + AMechanism.Name();
    std::optional<std::string> first = AMechanism.InitialResponse();
    // With SASL-IR the first answer travels on the command line and saves a round trip. Otherwise
    // it is kept in first and sent for the first continuation, without asking the mechanism to
    // respond to that one.
    if (first && HasCapability("SASL-IR")) {
        // An empty initial response is a lone "=".
        WriteRaw(command + " " + (first->empty() ? "=" : SaslBase64(*first)) + cCrlf);
        DoSendCommand(command + " " + SSecretMask + cCrlf);
        // Emptied because it has been sent; the loop below would otherwise send it again as the
        // answer to the first continuation.
        first.reset();
    } else {
        WriteRaw(command + cCrlf);
        DoSendCommand(command + cCrlf);
    }
    RunReplyExchange([&] {
        for (;;) {
            TqmImapResponse response = ReadResponse();
            if (response.Kind == TqmImapResponseKind::Tagged && response.Tag == tag) {
                FLastReply = std::move(response);
                return;
            }
            // Untagged responses may come in between. NextBufferedResponse has dealt with them
            // already, so they are passed over here.
            if (response.Kind != TqmImapResponseKind::Continuation)
                continue;
            std::string answer;
            if (first) {
                answer = std::move(*first);
                first.reset();
            } else {
                try {
                    answer =
                        AMechanism.Respond(TqmEncoder::QuickDecodeString(response.Text, cmBase64));
                } catch (const EqmSocketError&) {
                    // The server waits for an answer: "*" ends the exchange first.
                    WriteRaw(std::string("*") + cCrlf);
                    throw;
                }
            }
            WriteRaw(SaslBase64(answer) + cCrlf);
            DoSendCommand(std::string(SSecretMask) + cCrlf);
        }
    });
    CheckTagged(FLastReply);
    AMechanism.Finish();
}

std::string TqmImap::NextTag() {
    // The text has to be taken before the count goes up, since PeekTag shows the tag after the
    // current count: with a count of 0 it gives "A0001", and so does this call.
    const std::string tag = PeekTag();
    ++FTagCount;
    return tag;
}

// Names the tag the next command will get, without using it up. Search relies on this to know its
// tag before CollectCommand takes it.
std::string TqmImap::PeekTag() const {
    char tag[16];
    std::snprintf(tag, sizeof tag, "A%04u", FTagCount + 1);
    return tag;
}

TqmImap::TqmImapCommandText TqmImap::BuildCommand(const std::string& ATag,
                                                  const std::vector<std::string>& AAtoms,
                                                  const std::vector<std::string>& AArgs,
                                                  const std::vector<std::string>& ATrailing) const {
    // Puts the words in command order: fixed atoms, then arguments, then trailing atoms. Only the
    // arguments are marked for quoting; the atoms go into the line as they stand.
    std::vector<TqmImapWord> words;
    for (const std::string& atom : AAtoms)
        words.push_back({atom, false});
    for (const std::string& arg : AArgs)
        words.push_back({arg, true});
    for (const std::string& atom : ATrailing)
        words.push_back({atom, false});
    return BuildCommand(ATag, words);
}

// Joins the words into lines cut at each literal, so there is one more piece than literals. With
// the words LOGIN, joe and a three-byte password that needs a literal, the pieces are "A0003 LOGIN
// joe {3}" and an empty one, with the password as the literal between them. Unquoted words go
// through CheckCommandText, as nothing else would keep them within the line.
TqmImap::TqmImapCommandText TqmImap::BuildCommand(const std::string& ATag,
                                                  const std::vector<TqmImapWord>& AWords) const {
    TqmImapCommandText command;
    std::string piece = ATag;
    const bool utf8 = HasCapability("UTF8=ACCEPT") || HasCapability("IMAP4REV2");
    for (const TqmImapWord& word : AWords) {
        const std::string& arg = word.Text;
        if (!word.Arg) {
            CheckCommandText(arg);
            // A glued word follows without a blank. Grouped uses this for the ")" that closes a
            // search group.
            piece += (word.Glued ? "" : " ") + arg;
            continue;
        }
        switch (ImapArgForm(arg, utf8)) {
        case TqmImapArgForm::Atom:
            piece += ' ' + arg;
            break;
        case TqmImapArgForm::Quoted:
            piece += ' ' + ImapQuoted(arg);
            break;
        case TqmImapArgForm::Literal: {
            if (arg.find('\0') != std::string::npos)
                CheckCommandText(arg);
            const bool nonSync = FUseNonSyncLiterals &&
                                 (HasCapability("LITERAL+") ||
                                  (HasCapability("LITERAL-") && arg.size() <= cLiteralMinusLimit));
            // The size counts bytes, not characters. The "+" tells the server not to send a
            // continuation; the code that writes the pieces looks for that same "+" to decide
            // whether to wait for one.
            piece += " {" + std::to_string(arg.size()) + (nonSync ? "+}" : "}");
            command.Pieces.push_back(std::move(piece));
            command.Literals.push_back(arg);
            piece.clear();
            break;
        }
        }
    }
    // Added even when empty, after a literal that ends the command: InternalExchange writes its
    // CRLF, and that is what completes the command.
    command.Pieces.push_back(std::move(piece));
    return command;
}

void TqmImap::WriteRaw(std::string_view ABytes) {
    TqmTcpClientConnection& connection = Connection();
    connection.InitProgress(0, 0);
    WriteString(connection, std::string(ABytes), {});
}

// The earlier state is put back rather than set to false, because calls nest: Idle runs Noop
// inside its own step, and the end of that inner command must not mark the whole IDLE as finished.
void TqmImap::RunInProgress(const std::function<void()>& AStep) {
    // A Close while the command runs is a Stop.
    const bool outer = InProgress();
    SetInProgress(true);
    try {
        AStep();
    } catch (...) {
        SetInProgress(outer);
        throw;
    }
    SetInProgress(outer);
}

// Sends a built command and returns its tagged reply, or throws when that is not OK. The result
// refers to FLastReply, so the next command overwrites it; copy what is needed longer.
const TqmImapResponse& TqmImap::Exchange(const TqmImapCommandText& ACommand,
                                         const std::string& ATag, const std::string* AShown) {
    RunInProgress([&] { InternalExchange(ACommand, ATag, AShown); });
    return FLastReply;
}

// Writes the pieces and literals in turn and then waits for the tagged reply. The text for
// DoSendCommand holds the pieces but not the contents of literals; AShown replaces it altogether
// where even the pieces hold secrets.
void TqmImap::InternalExchange(const TqmImapCommandText& ACommand, const std::string& ATag,
                               const std::string* AShown) {
    CheckConnected();
    std::string shown;
    for (size_t i = 0; i < ACommand.Pieces.size(); ++i) {
        const std::string& piece = ACommand.Pieces[i];
        WriteRaw(piece + cCrlf);
        if (!AShown)
            shown += piece + cCrlf;
        // The last piece has no literal after it. Leaving here also keeps the look at the
        // second-last character below away from a last piece that may be empty.
        if (i >= ACommand.Literals.size())
            break;
        // A synchronising literal waits for "+"; a NO or BAD in its place refuses the command.
        if (piece[piece.size() - 2] != '+')
            WaitContinuation(ATag);
        WriteRaw(ACommand.Literals[i]);
    }
    DoSendCommand(AShown ? *AShown + cCrlf : shown);
    WaitTagged(ATag);
}

// Returns once the server asks for the literal or, in IDLE and APPEND, for what comes next. A
// tagged reply means that it will not: NO or BAD throws in CheckTagged, and an OK in this place is
// a syntax error, because the command is not complete yet.
void TqmImap::WaitContinuation(const std::string& ATag) {
    RunReplyExchange([&] {
        for (;;) {
            TqmImapResponse response = ReadResponse();
            if (response.Kind == TqmImapResponseKind::Continuation)
                return;
            if (response.Kind == TqmImapResponseKind::Tagged && response.Tag == ATag) {
                FLastReply = std::move(response);
                CheckTagged(FLastReply);
                RaiseTcpClientError(SImapSyntaxError, cImapSyntaxError);
            }
        }
    });
}

// Reads until the reply with ATag is in. Replies with another tag, such as a late one to a command
// given up after an error, are skipped and not mistaken for this one.
const TqmImapResponse& TqmImap::WaitTagged(const std::string& ATag) {
    RunReplyExchange([&] {
        for (;;) {
            TqmImapResponse response = ReadResponse();
            if (response.Kind == TqmImapResponseKind::Tagged && response.Tag == ATag) {
                FLastReply = std::move(response);
                return;
            }
        }
    });
    CheckTagged(FLastReply);
    return FLastReply;
}

TqmImapResponse TqmImap::ReadResponse() {
    // The buffer is asked first: one read may bring several responses, and waiting for more bytes
    // while a complete one lies there could block until the time-out.
    std::optional<TqmImapResponse> response = NextBufferedResponse();
    TMemoryStream data;
    while (!response) {
        data.Clear();
        ReadRawChunk(data);
        FReader.Feed(data.View());
        response = NextBufferedResponse();
    }
    return std::move(*response);
}

// The one place where responses leave the reader, so that their effects on the session are applied
// once, in the order they came, whoever waits for them. Continuations change no state. It can
// throw, as TakeUntagged does for a BYE.
std::optional<TqmImapResponse> TqmImap::NextBufferedResponse() {
    std::optional<TqmImapResponse> response = FReader.Next();
    if (!response)
        return response;
    if (response->Kind == TqmImapResponseKind::Untagged)
        TakeUntagged(*response);
    else if (response->Kind == TqmImapResponseKind::Tagged)
        TakeCode(*response);
    return response;
}

void TqmImap::TakeCode(const TqmImapResponse& AResponse) {
    const std::string& code = AResponse.Code;
    // Is -1 when the code has no argument or its first one is no number. The conditions below test
    // for that, so a malformed code leaves the old value in place.
    const int64_t number = AResponse.CodeArgs.empty() ? -1 : NumberOf(AResponse.CodeArgs[0]);
    if (code == "CAPABILITY") {
        // A new list replaces the old one instead of adding to it, so that what the server no
        // longer offers is forgotten.
        FCapabilities.clear();
        for (const TqmImapValue& value : AResponse.CodeArgs)
            FCapabilities.push_back(UpperText(value.Text));
    } else if (code == "UIDVALIDITY" && number >= 0) {
        FMailbox.UidValidity = number;
    } else if (code == "UIDNEXT" && number >= 0) {
        FMailbox.UidNext = number;
    } else if (code == "HIGHESTMODSEQ" && number >= 0) {
        FMailbox.HighestModSeq = number;
    } else if (code == "PERMANENTFLAGS" && !AResponse.CodeArgs.empty()) {
        FMailbox.PermanentFlags = Texts(AResponse.CodeArgs[0].Items);
    } else if (code == "READ-ONLY") {
        FMailbox.ReadOnly = true;
    } else if (code == "READ-WRITE") {
        FMailbox.ReadOnly = false;
    } else if (code == "COPYUID" && AResponse.CodeArgs.size() == 3 && number > 0) {
        // Kept as validity, source set and target set. Copy and Move empty FCopyUid before their
        // command and read it after, so the code counts whether it comes in the tagged reply or in
        // an untagged OK before it.
        FCopyUid = {number, AResponse.CodeArgs[1].Text, AResponse.CodeArgs[2].Text};
    } else if (code == "APPENDUID" && AResponse.CodeArgs.size() == 2 && number > 0) {
        FAppendUid = {number, std::max<int64_t>(NumberOf(AResponse.CodeArgs[1]), 0)};
    } else if (code == "ALERT") {
        DoAlert(AResponse.Text);
    }
}

// Applies an untagged response in a fixed order: session state, the running command's collector,
// the event, IDLE, and BYE last. Collectors and handlers therefore find the state already up to
// date, and a BYE is still reported to the event before the connection is dropped.
void TqmImap::TakeUntagged(const TqmImapResponse& AResponse) {
    if (AResponse.IsStatus()) {
        TakeCode(AResponse);
    } else {
        const std::string name = AResponse.Name();
        const int64_t number = AResponse.Number();
        if (name == "CAPABILITY") {
            FCapabilities.clear();
            // Starts at 1, as Data[0] holds the response's name.
            for (size_t i = 1; i < AResponse.Data.size(); ++i)
                FCapabilities.push_back(UpperText(AResponse.Data[i].Text));
        } else if (name == "ENABLED") {
            for (size_t i = 1; i < AResponse.Data.size(); ++i)
                FEnabled.push_back(UpperText(AResponse.Data[i].Text));
        } else if (name == "EXISTS" && number >= 0) {
            FMailbox.Exists = number;
        } else if (name == "RECENT" && number >= 0) {
            FMailbox.Recent = number;
        } else if (name == "EXPUNGE" && FMailbox.Exists > 0) {
            // Each EXPUNGE removes one message, and the server need not send a new EXISTS for it.
            // The count is kept in step here, and the test above stops it at zero.
            --FMailbox.Exists;
        } else if (name == "FLAGS" && AResponse.Data.size() > 1) {
            FMailbox.Flags = Texts(AResponse.Data[1].Items);
        } else if (name == "ID" && AResponse.Data.size() > 1) {
            FServerId = FieldsOf(AResponse.Data[1], false);
        }
    }
    if (FCollect && !AResponse.IsStatus() && AResponse.Name() == FCollectName)
        FCollect(AResponse);
    DoUntaggedResponse(AResponse);
    if (FIdling && !AResponse.IsStatus())
        NotifyIdle(AResponse);
    // A BYE ends the session whatever command waits: the reply never comes.
    if (AResponse.Status == "BYE" && !FLoggingOut) {
        FReader.Clear();
        DropConnection();
        throw EqmImapError(CutReplyText(AResponse.Text), cImapBye, AResponse.Status,
                           AResponse.Code);
    }
}

// Turns a tagged reply that is not OK into an exception: cImapNo for a command the server refused,
// cImapBad for any other status. OpenSession tells these two apart from other failures when the ID
// command is turned down.
void TqmImap::CheckTagged(const TqmImapResponse& AResponse) {
    if (AResponse.Status == "OK")
        return;
    throw EqmImapError(CutReplyText(AResponse.Text), AResponse.Status == "NO" ? cImapNo : cImapBad,
                       AResponse.Status, AResponse.Code);
}

void TqmImap::DoUntaggedResponse(const TqmImapResponse& AResponse) {
    if (OnUntaggedResponse)
        OnUntaggedResponse(this, AResponse);
}

void TqmImap::DoAlert(const std::string& AText) {
    if (OnAlert)
        OnAlert(this, AText);
}

bool TqmImap::DoIdleNotification(const TqmImapIdleNotification& ANotification) {
    bool end = false;
    if (OnIdleNotification)
        OnIdleNotification(this, ANotification, end);
    return end;
}

const TqmImapResponse& TqmImap::Command(const std::vector<std::string>& AAtoms,
                                        const std::vector<std::string>& AArgs,
                                        const std::vector<std::string>& ATrailing) {
    const std::string tag = NextTag();
    return Exchange(BuildCommand(tag, AAtoms, AArgs, ATrailing), tag);
}

// Runs a command whose data comes in untagged responses named AName, and calls ACollect for each
// of them while the reply is awaited. The collectors refer to local variables of the calling
// method, so FCollect has to be emptied on failure too: a later response would otherwise write
// into variables that are gone.
void TqmImap::CollectCommand(const std::string& AName,
                             const std::function<void(const TqmImapResponse&)>& ACollect,
                             const std::vector<TqmImapWord>& AWords) {
    FCollectName = AName;
    FCollect = ACollect;
    auto reset = [this] {
        FCollectName.clear();
        FCollect = nullptr;
    };
    try {
        const std::string tag = NextTag();
        Exchange(BuildCommand(tag, AWords), tag);
    } catch (...) {
        reset();
        throw;
    }
    reset();
}

bool TqmImapMailboxInfo::HasAttribute(std::string_view AAttribute) const {
    const std::string name = UpperText(std::string(AAttribute));
    // Attributes are kept as the server wrote them, so both sides are put in upper case for the
    // comparison.
    for (const std::string& attribute : Attributes)
        if (UpperText(attribute) == name)
            return true;
    return false;
}

std::string TqmImap::MailboxName(const TqmImapValue& AValue) const {
    // Once UTF8=ACCEPT is enabled, names travel as plain UTF-8. Decoding them then would spoil a
    // name that merely contains something like "&AOk-". MailboxArg makes the same choice for the
    // other direction.
    return IsEnabled("UTF8=ACCEPT") ? AValue.Text : DecodeImapMailboxName(AValue.Text);
}

// Shared by LIST and LSUB, whose responses have the same layout; AName is both the command and the
// name of the responses to collect. Reference and pattern go as arguments, so a pattern of "*" is
// sent in quotes, where it still works as a wildcard.
std::vector<TqmImapMailboxInfo> TqmImap::ListCommand(const char* AName,
                                                     const std::string& AReference,
                                                     const std::string& APattern,
                                                     const std::vector<std::string>& ATrailing) {
    std::vector<TqmImapMailboxInfo> mailboxes;
    auto collect = [&](const TqmImapResponse& AResponse) {
        // LIST (attributes) delimiter name [extended items]
        if (AResponse.Data.size() < 4 || !AResponse.Data[1].IsList() ||
            AResponse.Data[2].IsList() || AResponse.Data[3].IsList())
            RaiseTcpClientError(SImapSyntaxError, cImapSyntaxError);
        TqmImapMailboxInfo info;
        info.Attributes = Texts(AResponse.Data[1].Items);
        // NIL stands for a flat hierarchy without a delimiter; the field then keeps its initial
        // value.
        if (!AResponse.Data[2].IsNil() && !AResponse.Data[2].Text.empty())
            info.Delimiter = AResponse.Data[2].Text[0];
        info.Name = MailboxName(AResponse.Data[3]);
        mailboxes.push_back(std::move(info));
    };
    std::vector<TqmImapWord> words = {
        {AName, false}, {MailboxArg(AReference), true}, {MailboxArg(APattern), true}};
    for (const std::string& atom : ATrailing)
        words.push_back({atom, false});
    CollectCommand(AName, collect, words);
    return mailboxes;
}

std::vector<TqmImapMailboxInfo> TqmImap::List(const std::string& AReference,
                                              const std::string& APattern) {
    // Extended data is asked for only where the server knows it, as an older one would answer
    // RETURN with BAD. With both capabilities the command ends in RETURN (SUBSCRIBED CHILDREN
    // SPECIAL-USE).
    std::string options;
    if (HasCapability("LIST-EXTENDED") || HasCapability("IMAP4REV2"))
        options = "SUBSCRIBED CHILDREN";
    if (HasCapability("SPECIAL-USE"))
        options += options.empty() ? "SPECIAL-USE" : " SPECIAL-USE";
    if (options.empty())
        return ListCommand("LIST", AReference, APattern, {});
    return ListCommand("LIST", AReference, APattern, {"RETURN", "(" + options + ")"});
}

std::vector<TqmImapMailboxInfo> TqmImap::Lsub(const std::string& AReference,
                                              const std::string& APattern) {
    return ListCommand("LSUB", AReference, APattern, {});
}

void TqmImap::CreateMailbox(const std::string& AMailbox) {
    Command({"CREATE"}, {MailboxArg(AMailbox)});
}

void TqmImap::DeleteMailbox(const std::string& AMailbox) {
    Command({"DELETE"}, {MailboxArg(AMailbox)});
}

void TqmImap::RenameMailbox(const std::string& AMailbox, const std::string& ANewName) {
    Command({"RENAME"}, {MailboxArg(AMailbox), MailboxArg(ANewName)});
}

void TqmImap::Subscribe(const std::string& AMailbox) {
    Command({"SUBSCRIBE"}, {MailboxArg(AMailbox)});
}

void TqmImap::Unsubscribe(const std::string& AMailbox) {
    Command({"UNSUBSCRIBE"}, {MailboxArg(AMailbox)});
}

TqmImapStatus TqmImap::Status(const std::string& AMailbox) {
    TqmImapStatus status;
    auto collect = [&](const TqmImapResponse& AResponse) {
        // STATUS name (item number ...)
        if (AResponse.Data.size() < 3 || !AResponse.Data[2].IsList())
            RaiseTcpClientError(SImapSyntaxError, cImapSyntaxError);
        const std::vector<TqmImapValue>& items = AResponse.Data[2].Items;
        // Values are matched by name, so the server may send them in any order and add others,
        // which are passed over. An item left out keeps its initial value, and one that is no
        // number becomes -1.
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            const std::string item = UpperText(items[i].Text);
            const int64_t number = NumberOf(items[i + 1]);
            if (item == "MESSAGES")
                status.Messages = number;
            else if (item == "UIDNEXT")
                status.UidNext = number;
            else if (item == "UIDVALIDITY")
                status.UidValidity = number;
            else if (item == "UNSEEN")
                status.Unseen = number;
            else if (item == "SIZE")
                status.Size = number;
        }
    };
    const bool size = HasCapability("STATUS=SIZE") || HasCapability("IMAP4REV2");
    CollectCommand("STATUS", collect,
                   {{"STATUS", false},
                    {MailboxArg(AMailbox), true},
                    {size ? "(MESSAGES UIDNEXT UIDVALIDITY UNSEEN SIZE)"
                          : "(MESSAGES UIDNEXT UIDVALIDITY UNSEEN)",
                     false}});
    return status;
}

void TqmImap::Enable(const std::vector<std::string>& AExtensions) {
    std::vector<std::string> atoms = {"ENABLE"};
    // Names the server does not offer are left out silently, and with none left no command is
    // sent. A caller finds out through IsEnabled what really took effect, since FEnabled is filled
    // from the server's ENABLED response and not from this list.
    for (const std::string& extension : AExtensions)
        if (HasCapability(extension) && ImapArgForm(extension, false) == TqmImapArgForm::Atom)
            atoms.push_back(UpperText(extension));
    if (atoms.size() > 1)
        Command(atoms);
}

bool TqmImap::IsEnabled(std::string_view AName) const {
    // Asks about what the server confirmed in this session. Offering an extension, which
    // HasCapability tells, is not enough to use its changed syntax.
    const std::string name = UpperText(std::string(AName));
    for (const std::string& extension : FEnabled)
        if (extension == name)
            return true;
    return false;
}

std::string TqmImap::MailboxArg(const std::string& AMailbox) const {
    return IsEnabled("UTF8=ACCEPT") ? AMailbox : EncodeImapMailboxName(AMailbox);
}

void TqmImap::Capability() {
    Command({"CAPABILITY"});
}

void TqmImap::Noop() {
    Command({"NOOP"});
}

void TqmImap::Id() {
    // ID's fields are strings, never atoms.
    Command({"ID (\"name\" " + ImapQuoted("Post Gauge") + " \"version\" " +
             ImapQuoted(VersionText) + ")"});
}

// Turns EXISTS, EXPUNGE and FETCH into a notification and passes over the rest. It runs while a
// response is being taken in, so a handler's wish to end is only noted in FIdleEndAsked;
// WaitIdleResponses acts on it once the response is done.
void TqmImap::NotifyIdle(const TqmImapResponse& AResponse) {
    const std::string name = AResponse.Name();
    TqmImapIdleNotification notification;
    notification.Number = AResponse.Number();
    if (name == "EXISTS")
        notification.Kind = TqmImapIdleKind::Exists;
    else if (name == "EXPUNGE")
        notification.Kind = TqmImapIdleKind::Expunge;
    else if (name == "FETCH")
        notification.Kind = TqmImapIdleKind::Fetch;
    else
        return;
    if (notification.Number < 0)
        return;
    if (notification.Kind == TqmImapIdleKind::Fetch)
        notification.Fetch = ImapSummaryOf(AResponse);
    if (DoIdleNotification(notification))
        FIdleEndAsked = true;
}

// Waits for news until a handler asks to end. With the IDLE capability IdleOnce is repeated, each
// round renewing the command; without it NOOP is sent at intervals, which gives the server a
// chance to report changes. FIdling is set for the whole time, as it is what makes TakeUntagged
// call NotifyIdle.
void TqmImap::Idle() {
    CheckConnected();
    FIdleEndAsked = false;
    FIdling = true;
    try {
        RunInProgress([&] {
            if (HasCapability("IDLE")) {
                while (!IdleOnce()) {
                }
                return;
            }
            for (;;) {
                Noop();
                if (FIdleEndAsked || WaitIdleResponses({}, FIdlePollInterval))
                    return;
            }
        });
    } catch (...) {
        FIdling = false;
        throw;
    }
    FIdling = false;
}

// Runs one IDLE command, from its start to its tagged reply, and returns true when a handler has
// asked to end. False means that the renewal time is up or the server ended the command itself,
// and Idle then starts another.
bool TqmImap::IdleOnce() {
    const std::string tag = NextTag();
    WriteRaw(tag + " IDLE" + cCrlf);
    DoSendCommand(tag + " IDLE" + cCrlf);
    WaitContinuation(tag);
    // Set only after the continuation: from here on the server waits for DONE, and InternalClose
    // and EndIdleAfterFailure take a tag in this field as the sign that they have to send it.
    FIdleTag = tag;
    bool asked = false;
    try {
        asked = WaitIdleResponses(tag, FIdleRenewInterval);
    } catch (...) {
        EndIdleAfterFailure();
        throw;
    }
    // The server may end the IDLE itself; its reply is in.
    if (FIdleTag.empty())
        return asked;
    // Emptied before DONE is written, so that a close or failure while the reply is awaited does
    // not send a second DONE.
    FIdleTag.clear();
    WriteDone();
    WaitTagged(tag);
    return asked || FIdleEndAsked;
}

// Takes in responses until a handler asks to end (true), APeriod milliseconds have passed (false),
// or the reply with ATag shows that the server ended the IDLE. In the last case FIdleTag is
// emptied, which tells IdleOnce not to send DONE. Polling passes an empty tag, as no command is
// open then.
bool TqmImap::WaitIdleResponses(const std::string& ATag, int APeriod) {
    const uint32_t start = GetTickCount();
    for (;;) {
        if (FIdleEndAsked)
            return true;
        std::optional<TqmImapResponse> response = NextBufferedResponse();
        // The rest of a response that has begun is bounded as any reply.
        if (!response && FReader.HasPending())
            RunReplyExchange([&] { response = ReadResponse(); });
        if (response) {
            if (response->Kind == TqmImapResponseKind::Tagged && response->Tag == ATag) {
                FIdleTag.clear();
                FLastReply = std::move(*response);
                CheckTagged(FLastReply);
                return FIdleEndAsked;
            }
            continue;
        }
        // The remaining time is worked out anew on each pass, so frequent news cannot put off the
        // renewal: with a period of 1000 and 400 elapsed the next read waits at most 600. The test
        // before the subtraction keeps the unsigned result above zero.
        const uint32_t elapsed = TicksSince(start);
        if (elapsed >= uint32_t(APeriod))
            return false;
        ReadIdleBytes(int(uint32_t(APeriod) - elapsed));
    }
}

bool TqmImap::ReadIdleBytes(int AWaitMs) {
    // Waiting for news is no reply overdue: the time-out is the time left.
    TqmTcpClientConnection& connection = Connection();
    // The normal time-out is put back on both ways out. Left at the idle time, it would make later
    // commands wait far too long, or not long enough.
    const int timeOut = connection.TimeOut();
    connection.SetTimeOut(AWaitMs);
    TMemoryStream data;
    try {
        connection.ReadData(&data);
    } catch (const EqmSocketError& e) {
        connection.SetTimeOut(timeOut);
        // Silence on a connection that still stands is the normal case in IDLE, so it is no error.
        // A time-out that took the connection with it is passed on.
        if (e.ErrorCode() == cTimeoutError && connection.Active())
            return false;
        throw;
    }
    connection.SetTimeOut(timeOut);
    FReader.Feed(data.View());
    return data.Size() > 0;
}

void TqmImap::WriteDone() {
    const std::string done = std::string("DONE") + cCrlf;
    WriteRaw(done);
    DoSendCommand(done);
}

void TqmImap::EndIdleAfterFailure() {
    // Takes the tag and empties the field in one step, so that a close caused by the code below
    // finds no open IDLE. With no tag there is nothing to end: the server has already replied.
    const std::string tag = std::exchange(FIdleTag, {});
    if (tag.empty() || !Connection().Active())
        return;
    try {
        WriteDone();
        WaitTagged(tag);
    } catch (...) {
        // The session's state is unknown now: it must not serve another command.
        DropConnection();
    }
}

void TqmImap::InternalClose(bool ANotifyPeer) {
    // A Stop in the middle of IDLE: the server hears DONE before the connection goes.
    if (!FIdleTag.empty() && Connection().Active() && !Connection().IsClosedByPeer()) {
        // Emptied first, in case writing DONE fails and leads back into a close. Errors of that
        // write are swallowed, because the connection is going anyway and the closing below must
        // still run.
        FIdleTag.clear();
        try {
            WriteDone();
        } catch (const EqmSocketError&) {
        } catch (const EqmSSPIError&) {
        }
    }
    FIdleTag.clear();
    TqmCustomMail::InternalClose(ANotifyPeer);
}

void TqmImap::Select(const std::string& AMailbox, bool AReadOnly) {
    // Reset before the command, not after: the server's EXISTS, FLAGS, UIDVALIDITY and other
    // responses fill FMailbox while the command runs. ReadOnly starts with what was asked for, and
    // a READ-ONLY or READ-WRITE code from the server overrides it.
    FMailbox = {};
    FMailbox.Name = AMailbox;
    FMailbox.ReadOnly = AReadOnly;
    Command({AReadOnly ? "EXAMINE" : "SELECT"}, {MailboxArg(AMailbox)});
}

void TqmImap::Store(const std::string& AUids, TqmImapStoreMode AMode,
                    const std::vector<std::string>& AFlags, bool ASilent) {
    const char* item = AMode == TqmImapStoreMode::Add      ? "+FLAGS"
                       : AMode == TqmImapStoreMode::Remove ? "-FLAGS"
                                                           : "FLAGS";
    Command({NumberCommand("STORE"), CheckImapSet(AUids),
             std::string(item) + (ASilent ? ".SILENT" : ""), ImapFlagList(AFlags)});
}

TqmImapCopyResult TqmImap::Copy(const std::string& AUids, const std::string& AMailbox) {
    // Emptied so that a server that sends no COPYUID gives an empty result and not that of an
    // earlier copy.
    FCopyUid = {};
    Command({NumberCommand("COPY"), CheckImapSet(AUids)}, {MailboxArg(AMailbox)});
    return FCopyUid;
}

// Uses MOVE where the server has it. Otherwise it copies, marks the originals as deleted and
// removes them with UID EXPUNGE. The order matters: if the copy fails, its exception leaves the
// originals unmarked. Without UIDPLUS, or with sequence numbers in use, the originals stay in the
// mailbox marked \Deleted, because a plain EXPUNGE would also remove other messages so marked.
TqmImapCopyResult TqmImap::Move(const std::string& AUids, const std::string& AMailbox) {
    if (HasCapability("MOVE") || HasCapability("IMAP4REV2")) {
        FCopyUid = {};
        Command({NumberCommand("MOVE"), CheckImapSet(AUids)}, {MailboxArg(AMailbox)});
        return FCopyUid;
    }
    const TqmImapCopyResult result = Copy(AUids, AMailbox);
    Store(AUids, TqmImapStoreMode::Add, {"\\Deleted"});
    // Sequence numbers name no messages UID EXPUNGE could take.
    if (HasCapability("UIDPLUS") && FUseUid)
        UidExpunge(AUids);
    return result;
}

void TqmImap::Expunge() {
    Command({"EXPUNGE"});
}

void TqmImap::UidExpunge(const std::string& AUids) {
    Command({"UID EXPUNGE", CheckImapSet(AUids)});
}

// Sends exactly ASize bytes from the stream's position in chunks, so a large message is not held
// in memory whole: 150000 bytes go as 65536, 65536 and 18928. The server counts on the size
// announced, and any byte more or less would shift everything after it.
void TqmImap::WriteLiteral(TStream& AStream, int64_t ASize) {
    constexpr int64_t cChunk = 64 * 1024;
    TMemoryStream chunk;
    int64_t sent = 0;
    DoProgress(0, ASize);
    while (sent < ASize) {
        const int64_t count = std::min(cChunk, ASize - sent);
        chunk.SetSize(count);
        AStream.ReadBuffer(chunk.Memory(), count);
        chunk.SetPosition(0);
        Connection().WriteData(&chunk);
        sent += count;
        DoProgress(sent, ASize);
    }
}

TqmImapAppendResult TqmImap::Append(const std::string& AMailbox, TStream& AStream,
                                    const std::vector<std::string>& AFlags, TDateTime ADate) {
    DoPhase(phSendingData);
    // Counts from the stream's present position to its end; what lies before that is not sent.
    const int64_t size = AStream.Size() - AStream.Position();
    std::vector<std::string> trailing;
    if (!AFlags.empty())
        trailing.push_back(ImapFlagList(AFlags));
    if (ADate != 0)
        trailing.push_back(ImapDateTime(ADate));
    const bool nonSync =
        FUseNonSyncLiterals && (HasCapability("LITERAL+") ||
                                (HasCapability("LITERAL-") && size_t(size) <= cLiteralMinusLimit));
    // The message's own literal is announced by hand as the last trailing word and is not among
    // command.Literals, so that its bytes can come straight from the stream. That is why the loop
    // below handles the last piece apart.
    trailing.push_back("{" + std::to_string(size) + (nonSync ? "+}" : "}"));
    const std::string tag = NextTag();
    const TqmImapCommandText command =
        BuildCommand(tag, {"APPEND"}, {MailboxArg(AMailbox)}, trailing);
    // Emptied so that the result stays empty when the server sends no APPENDUID code.
    FAppendUid = {};
    RunInProgress([&] {
        CheckConnected();
        std::string shown;
        // The mailbox name may itself be a literal: every piece but the last ends with one.
        for (size_t i = 0; i < command.Pieces.size(); ++i) {
            WriteRaw(command.Pieces[i] + cCrlf);
            shown += command.Pieces[i] + cCrlf;
            const bool last = i + 1 == command.Pieces.size();
            const std::string& piece = command.Pieces[i];
            // Looks at the character before the closing brace: "{310+}" has a "+" there and needs
            // no wait, "{310}" has a digit and does. Each piece here ends with an announced size,
            // so the index is in range.
            if (piece[piece.size() - 2] != '+')
                WaitContinuation(tag);
            if (last) {
                WriteLiteral(AStream, size);
                WriteRaw(cCrlf);
            } else {
                WriteRaw(command.Literals[i]);
            }
        }
        DoSendCommand(shown);
        WaitTagged(tag);
    });
    return FAppendUid;
}

TqmImapAppendResult TqmImap::Append(const std::string& AMailbox, TqmMailMessage* AMessage,
                                    const std::vector<std::string>& AFlags, TDateTime ADate) {
    TMemoryStream source;
    if (AMessage)
        AMessage->MessageSource().SaveToStream(source);
    // Append sends from the stream's position, which after saving is at the end; without this the
    // message would go out empty.
    source.SetPosition(0);
    return Append(AMailbox, source, AFlags, ADate);
}

TqmImapSearch TqmImapSearch::Atom(std::string AAtom) {
    TqmImapSearch search;
    search.FWords.push_back({std::move(AAtom), false});
    search.FCount = 1;
    return search;
}

TqmImapSearch TqmImapSearch::Text(const char* AKey, const std::string& AText) {
    // The key and its text are two words but one criterion, so FCount stays 1 and Grouped adds no
    // parentheses.
    TqmImapSearch search = Atom(AKey);
    search.FWords.push_back({AText, true});
    return search;
}

TqmImapSearch TqmImapSearch::Since(TDateTime ADate) {
    return Text("SINCE", ImapDate(ADate));
}

TqmImapSearch TqmImapSearch::Before(TDateTime ADate) {
    return Text("BEFORE", ImapDate(ADate));
}

TqmImapSearch TqmImapSearch::Keyword(const std::string& AKeyword) {
    // A keyword is an atom; as an argument anything else would be a string.
    if (ImapArgForm(AKeyword, false) != TqmImapArgForm::Atom)
        RaiseTcpClientError(SInvalidCommandText, cInvalidCommandText);
    return Text("KEYWORD", AKeyword);
}

TqmImapSearch TqmImapSearch::Larger(int64_t ASize) {
    return Atom("LARGER " + std::to_string(std::max<int64_t>(ASize, 0)));
}

TqmImapSearch TqmImapSearch::Smaller(int64_t ASize) {
    return Atom("SMALLER " + std::to_string(std::max<int64_t>(ASize, 0)));
}

TqmImapSearch TqmImapSearch::Uids(const std::string& AUids) {
    return Atom("UID " + CheckImapSet(AUids));
}

// OR and NOT take single search keys, so several criteria joined by And have to go in parentheses
// to count as one. The "(" is put onto the first word, which is an unquoted key, and the ")" is
// glued to the last: two criteria become "(SEEN LARGER 100)".
std::vector<TqmImapWord> TqmImapSearch::Grouped() const {
    if (FCount <= 1)
        return FWords;
    std::vector<TqmImapWord> words = FWords;
    words.front().Text = "(" + words.front().Text;
    words.push_back({")", false, true});
    return words;
}

TqmImapSearch TqmImapSearch::Or(const TqmImapSearch& ALeft, const TqmImapSearch& ARight) {
    // Starting from Atom leaves FCount at 1: the OR with both its sides is one key again and can
    // be nested without more parentheses.
    TqmImapSearch search = Atom("OR");
    for (const TqmImapSearch* side : {&ALeft, &ARight}) {
        const std::vector<TqmImapWord> words = side->Grouped();
        search.FWords.insert(search.FWords.end(), words.begin(), words.end());
    }
    return search;
}

TqmImapSearch TqmImapSearch::Not(const TqmImapSearch& ACriterion) {
    TqmImapSearch search = Atom("NOT");
    const std::vector<TqmImapWord> words = ACriterion.Grouped();
    search.FWords.insert(search.FWords.end(), words.begin(), words.end());
    return search;
}

TqmImapSearch TqmImapSearch::And(const TqmImapSearch& AOther) const {
    // Search keys written one after another must all match, so joining the words is enough. The
    // counts are added up, which tells Grouped that parentheses are needed.
    TqmImapSearch search = *this;
    search.FWords.insert(search.FWords.end(), AOther.FWords.begin(), AOther.FWords.end());
    search.FCount += AOther.FCount;
    return search;
}

// Looks at the arguments only. Search uses the answer to announce CHARSET UTF-8, without which a
// server would not know how to read 8-bit text.
bool TqmImapSearch::NeedsUtf8() const {
    for (const TqmImapWord& word : FWords)
        if (word.Arg && std::any_of(word.Text.begin(), word.Text.end(),
                                    [](char c) { return uint8_t(c) >= 0x80; }))
            return true;
    return false;
}

// Returns the matching numbers in ascending order: UIDs when FUseUid is set, sequence numbers
// otherwise. With ESEARCH the server answers with a compact set that ParseImapSet expands; without
// it, with a plain list of numbers. No match gives an empty result, but criteria without a word
// raise before anything is sent.
std::vector<int64_t> TqmImap::Search(const TqmImapSearch& ACriteria) {
    if (ACriteria.Words().empty())
        RaiseTcpClientError(SInvalidCommandText, cInvalidCommandText);
    const bool esearch = HasCapability("ESEARCH") || HasCapability("IMAP4REV2");
    std::vector<TqmImapWord> words = {{NumberCommand("SEARCH"), false}};
    if (esearch)
        words.push_back({"RETURN (ALL)", false});
    // Under UTF8=ACCEPT the strings are UTF-8 already.
    if (ACriteria.NeedsUtf8() && !IsEnabled("UTF8=ACCEPT"))
        words.push_back({"CHARSET UTF-8", false});
    words.insert(words.end(), ACriteria.Words().begin(), ACriteria.Words().end());
    std::vector<int64_t> uids;
    // The tag CollectCommand gives the command, for the ESEARCH correlator.
    const std::string tag = PeekTag();
    auto collect = [&](const TqmImapResponse& AResponse) {
        if (!esearch) {
            for (size_t i = 1; i < AResponse.Data.size(); ++i)
                uids.push_back(NumberOf(AResponse.Data[i]));
            return;
        }
        // ESEARCH (TAG "A0002") UID ALL 1:3,5 -- another command's result has another tag.
        size_t i = 1;
        if (i < AResponse.Data.size() && AResponse.Data[i].IsList()) {
            const std::vector<TqmImapValue>& correlator = AResponse.Data[i].Items;
            if (correlator.size() != 2 || correlator[1].Text != tag)
                return;
            ++i;
        }
        // Walks over the other items, such as UID, until ALL and takes the value after it. A
        // search without a match has no ALL at all, so nothing is added.
        for (; i + 1 < AResponse.Data.size(); ++i)
            if (AResponse.Data[i].Is("ALL")) {
                const std::vector<int64_t> found = ParseImapSet(AResponse.Data[i + 1].Text);
                uids.insert(uids.end(), found.begin(), found.end());
            }
    };
    CollectCommand(esearch ? "ESEARCH" : "SEARCH", collect, words);
    // NumberOf gives -1 for what is no number, and one such value makes the whole answer unusable:
    // it raises instead of returning a list with holes.
    if (std::find(uids.begin(), uids.end(), -1) != uids.end())
        RaiseTcpClientError(SImapSyntaxError, cImapSyntaxError);
    std::sort(uids.begin(), uids.end());
    return uids;
}

namespace {

std::string HeaderText(const TqmImapValue& AValue) {
    return DecodeEncodedWords(AValue.Text, "utf-8");
}

// ((name adl mailbox host) ...); a group's start (host NIL) and end (mailbox
// NIL too) carry no address of their own.
std::vector<TqmImapAddress> AddressesOf(const TqmImapValue& AValue) {
    std::vector<TqmImapAddress> addresses;
    for (const TqmImapValue& item : AValue.Items) {
        if (!item.IsList() || item.Items.size() != 4 || item.Items[3].IsNil())
            continue;
        const std::string mailbox = item.Items[2].Text;
        const std::string host = item.Items[3].Text;
        addresses.push_back(
            {HeaderText(item.Items[0]), host.empty() ? mailbox : mailbox + '@' + host});
    }
    return addresses;
}

TqmImapEnvelope EnvelopeOf(const TqmImapValue& AValue) {
    TqmImapEnvelope envelope;
    const std::vector<TqmImapValue>& items = AValue.Items;
    if (!AValue.IsList() || items.size() < 10)
        return envelope;
    envelope.Date = items[0].Text;
    envelope.Subject = HeaderText(items[1]);
    // The order is that of the fields in an ENVELOPE, items 2 to 7, and the loop depends on it:
    // items[2] fills From and items[7] fills Bcc.
    std::vector<TqmImapAddress>* lists[] = {&envelope.From, &envelope.Sender, &envelope.ReplyTo,
                                            &envelope.To,   &envelope.Cc,     &envelope.Bcc};
    for (size_t i = 0; i < 6; ++i)
        *lists[i] = AddressesOf(items[2 + i]);
    envelope.InReplyTo = items[8].Text;
    envelope.MessageId = items[9].Text;
    return envelope;
}

// The extension data after a part's fields: disposition, language, location.
void TakeBodyExtension(TqmImapBodyPart& APart, const std::vector<TqmImapValue>& AItems,
                       size_t AFrom) {
    // AFrom is the place of the disposition; language and location follow it. A server may stop
    // after any of these, so each is checked against the size, and what is missing leaves its
    // field empty.
    if (AFrom < AItems.size() && AItems[AFrom].IsList() && !AItems[AFrom].Items.empty()) {
        const std::vector<TqmImapValue>& disposition = AItems[AFrom].Items;
        APart.Disposition = LowerText(disposition[0].Text);
        if (disposition.size() > 1)
            APart.DispositionParameters = FieldsOf(disposition[1], true);
    }
    if (AFrom + 1 < AItems.size()) {
        const TqmImapValue& language = AItems[AFrom + 1];
        if (language.IsList())
            APart.Languages = Texts(language.Items);
        else if (!language.IsNil())
            APart.Languages = {language.Text};
    }
    if (AFrom + 2 < AItems.size())
        APart.Location = AItems[AFrom + 2].Text;
}

std::string JoinSection(const std::string& AParent, size_t AIndex) {
    return AParent.empty() ? std::to_string(AIndex) : AParent + '.' + std::to_string(AIndex);
}

// Declared ahead because the functions call each other: a multipart reads its parts, and an
// enclosed message its body, through BodyPartOf again.
TqmImapBodyPart BodyPartOf(const TqmImapValue& AValue, int ADepth);

// A part nested deeper than this is not read: a server must not run the stack out.
constexpr int cMaxBodyDepth = 64;

TqmImapBodyPart MultipartOf(const std::vector<TqmImapValue>& AItems, int ADepth) {
    TqmImapBodyPart part;
    part.Type = "multipart";
    size_t i = 0;
    // The parts are the leading lists, and the first item that is no list is the subtype. With two
    // parts i stops at 2, so the parameters are item 3 and the extension data starts at item 4.
    for (; i < AItems.size() && AItems[i].IsList(); ++i)
        part.Parts.push_back(BodyPartOf(AItems[i], ADepth + 1));
    if (i < AItems.size())
        part.SubType = LowerText(AItems[i].Text);
    if (i + 1 < AItems.size())
        part.Parameters = FieldsOf(AItems[i + 1], true);
    TakeBodyExtension(part, AItems, i + 2);
    return part;
}

// type subtype (params) id description encoding size [envelope body] [lines] md5 extension...
TqmImapBodyPart SinglePartOf(const std::vector<TqmImapValue>& AItems, int ADepth) {
    TqmImapBodyPart part;
    // Seven fields are the least a part can have. With fewer, the part keeps an empty Type, and
    // Find and Leaves pass it over.
    if (AItems.size() < 7)
        return part;
    part.Type = LowerText(AItems[0].Text);
    part.SubType = LowerText(AItems[1].Text);
    part.Parameters = FieldsOf(AItems[2], true);
    part.Id = AItems[3].Text;
    part.Description = HeaderText(AItems[4]);
    part.Encoding = LowerText(AItems[5].Text);
    part.Size = NumberOf(AItems[6]);
    // Tracks where the extension data begins, which depends on the type: item 7 in general, 8 for
    // text, which has a line count first, and 10 for an enclosed message with its envelope, body
    // and line count. The MD5 stands there, so the disposition is one further on.
    size_t next = 7;
    if (part.Type == "message" && (part.SubType == "rfc822" || part.SubType == "global") &&
        AItems.size() >= 10 && AItems[7].IsList() && AItems[8].IsList()) {
        part.Envelope = EnvelopeOf(AItems[7]);
        part.Parts.push_back(BodyPartOf(AItems[8], ADepth + 1));
        part.Lines = NumberOf(AItems[9]);
        next = 10;
    } else if (part.Type == "text" && AItems.size() > 7) {
        part.Lines = NumberOf(AItems[7]);
        next = 8;
    }
    // The MD5 comes first among the extension data of a single part.
    TakeBodyExtension(part, AItems, next + 1);
    return part;
}

// Tells the two layouts apart by the first item: a list is the first part of a multipart, a string
// is the type of a single part. Anything unreadable or nested too deep gives an empty part instead
// of an error, so the rest of the structure stays usable.
TqmImapBodyPart BodyPartOf(const TqmImapValue& AValue, int ADepth) {
    if (!AValue.IsList() || AValue.Items.empty() || ADepth > cMaxBodyDepth)
        return {};
    if (AValue.Items[0].IsList())
        return MultipartOf(AValue.Items, ADepth);
    return SinglePartOf(AValue.Items, ADepth);
}

// A multipart's parts are numbered from its own section; the body a
// message/rfc822 part encloses is numbered from the message part's section.
void NumberSections(TqmImapBodyPart& APart, const std::string& ASection) {
    // With a multipart as the whole message, its section is empty and its parts are "1" and "2".
    // If "2" is an enclosed message that is itself a multipart, that multipart has section "2" too
    // and its parts are "2.1" and "2.2"; a simple enclosed body is "2.1".
    APart.Section = ASection;
    if (APart.IsMultipart()) {
        for (size_t i = 0; i < APart.Parts.size(); ++i)
            NumberSections(APart.Parts[i], JoinSection(ASection, i + 1));
    } else if (APart.Parts.size() == 1) {
        TqmImapBodyPart& enclosed = APart.Parts[0];
        NumberSections(enclosed, enclosed.IsMultipart() ? ASection : JoinSection(ASection, 1));
    }
}

// A parameter's value decoded as a header field's would be: encoded words,
// or RFC 2231 values with their continuations.
std::string DecodedParameter(const std::vector<TqmImapField>& AFields, const std::string& AName) {
    // Builds a header value the field decoder can read, with "x" in the place of the main value: a
    // file name gives x; filename="a.txt". All fields go in, since a long value may be spread over
    // several parameters.
    std::string value = "x";
    for (const TqmImapField& field : AFields)
        value += "; " + field.first + '=' + ImapQuoted(field.second);
    TqmMailHeaderFieldList fields("utf-8");
    // The extended form with "*" is tried first, as it carries the character set; the plain name
    // serves when that gives nothing.
    std::string decoded = fields.DecodeFieldItem(value, AName + '*');
    return decoded.empty() ? fields.DecodeFieldItem(value, AName) : decoded;
}

TDateTime InternalDateOf(const std::string& AText) {
    // "17-Jul-1996 02:44:25 -0700" reads as a mail date once the dashes are blanks.
    std::string text = AText;
    const size_t blank = text.find(' ');
    std::replace(text.begin(), text.begin() + std::min(blank, text.size()), '-', ' ');
    try {
        TDateTime local = 0, zone = 0;
        MailTimeToDateTime(text, local, zone);
        return local;
    } catch (const std::exception&) {
        // A date that cannot be read becomes 0, so that one bad field does not cost the whole
        // summary.
        return 0;
    }
}

} // namespace

TqmImapBodyPart ImapBodyStructureOf(const TqmImapValue& AValue) {
    TqmImapBodyPart body = BodyPartOf(AValue, 0);
    // A message that is no multipart is its own part 1.
    NumberSections(body, body.IsMultipart() ? std::string() : std::string("1"));
    return body;
}

std::string TqmImapBodyPart::Parameter(std::string_view AName) const {
    const std::string name = LowerText(std::string(AName));
    for (const TqmImapField& field : Parameters)
        if (field.first == name)
            return field.second;
    return {};
}

// The name given with the disposition comes first; the type's "name" parameter, which older mail
// programs use, is the fallback.
std::string TqmImapBodyPart::FileName() const {
    const std::string name = DecodedParameter(DispositionParameters, "filename");
    return name.empty() ? DecodedParameter(Parameters, "name") : name;
}

// Looks at the part itself before its children. That settles the case where an enclosed message
// and the multipart inside it share a section: the message part is returned. The pointer leads
// into this tree and is valid only as long as the tree is unchanged.
const TqmImapBodyPart* TqmImapBodyPart::Find(std::string_view ASection) const {
    if (Section == ASection && !Type.empty())
        return this;
    for (const TqmImapBodyPart& part : Parts)
        if (const TqmImapBodyPart* found = part.Find(ASection))
            return found;
    return nullptr;
}

// Lists the parts that are no multipart, in the order of the message. An enclosed message is
// listed itself, followed by the leaves inside it. As with Find, the pointers lead into this tree.
std::vector<const TqmImapBodyPart*> TqmImapBodyPart::Leaves() const {
    std::vector<const TqmImapBodyPart*> leaves;
    if (!IsMultipart() && !Type.empty())
        leaves.push_back(this);
    for (const TqmImapBodyPart& part : Parts) {
        const std::vector<const TqmImapBodyPart*> inner = part.Leaves();
        leaves.insert(leaves.end(), inner.begin(), inner.end());
    }
    return leaves;
}

// Reads the name and value pairs of one FETCH response. Items that are missing leave their fields
// at the initial values, which lets it serve both the full answer to FetchSummaries and a short
// flag update during IDLE.
TqmImapSummary ImapSummaryOf(const TqmImapResponse& AFetch) {
    TqmImapSummary summary;
    summary.SequenceNumber = std::max<int64_t>(AFetch.Number(), 0);
    if (AFetch.Data.size() < 3 || !AFetch.Data[2].IsList())
        return summary;
    const std::vector<TqmImapValue>& items = AFetch.Data[2].Items;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        const TqmImapValue& name = items[i];
        const TqmImapValue& value = items[i + 1];
        if (name.Is("UID"))
            summary.Uid = std::max<int64_t>(NumberOf(value), 0);
        else if (name.Is("FLAGS"))
            summary.Flags = Texts(value.Items);
        else if (name.Is("INTERNALDATE"))
            summary.InternalDate = InternalDateOf(value.Text);
        else if (name.Is("RFC822.SIZE"))
            summary.Size = NumberOf(value);
        else if (name.Is("ENVELOPE"))
            summary.Envelope = EnvelopeOf(value);
        else if (name.Is("BODYSTRUCTURE"))
            summary.BodyStructure = ImapBodyStructureOf(value);
        else if (name.Is("MODSEQ") && value.IsList() && !value.Items.empty())
            summary.ModSeq = std::max<int64_t>(NumberOf(value.Items[0]), 0);
    }
    return summary;
}

// Returns the summaries in the order the server sends them. Numbers without a message simply have
// no entry, so the result may be shorter than the set and must be matched by Uid, not by position.
std::vector<TqmImapSummary> TqmImap::FetchSummaries(const std::string& AUids) {
    std::vector<TqmImapSummary> summaries;
    auto collect = [&](const TqmImapResponse& AResponse) {
        TqmImapSummary summary = ImapSummaryOf(AResponse);
        // A FETCH that only reports changed flags of another message is no summary.
        if (summary.Uid > 0 && summary.Size >= 0)
            summaries.push_back(std::move(summary));
    };
    const char* items = IsEnabled("CONDSTORE")
                            ? "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE MODSEQ)"
                            : "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";
    CollectCommand("FETCH", collect,
                   {{NumberCommand("FETCH"), false}, {CheckImapSet(AUids), false}, {items, false}});
    return summaries;
}

std::vector<TqmImapSummary> TqmImap::FetchSummariesInBatches(std::vector<int64_t> AUids) {
    // In order, each batch is a few runs.
    std::sort(AUids.begin(), AUids.end());
    AUids.erase(std::unique(AUids.begin(), AUids.end()), AUids.end());
    std::vector<TqmImapSummary> summaries;
    // The loop steps by this, so it has to be above zero. With 3 and the numbers 9, 1, 2, 3, 4 the
    // commands ask for "1:3" and then for "4,9". Batches keep command lines and replies to a
    // bounded size.
    const size_t batch = size_t(FSummaryBatchSize);
    for (size_t i = 0; i < AUids.size(); i += batch) {
        const std::vector<int64_t> part(AUids.begin() + i,
                                        AUids.begin() + std::min(AUids.size(), i + batch));
        std::vector<TqmImapSummary> found = FetchSummaries(ImapUidSet(part));
        std::move(found.begin(), found.end(), std::back_inserter(summaries));
    }
    return summaries;
}

std::string TqmImap::NumberCommand(const char* ACommand) const {
    return FUseUid ? std::string("UID ") + ACommand : std::string(ACommand);
}

// Fetches one section and passes its bytes to ASink as they arrive, so a large body need not fit
// in memory. The reader's two callbacks stream the body literal, while collect handles bodies that
// come in another form. Returns false when the server sent no such section, as for a number
// without a message. BODY.PEEK leaves the \Seen flag alone.
bool TqmImap::FetchSection(int64_t ANumber, const std::string& ASection, const std::string& ARange,
                           const std::function<void(const char*, size_t)>& ASink) {
    // The section goes into the command as it stands: only an atom may.
    if (!ASection.empty() && ImapArgForm(ASection, false) != TqmImapArgForm::Atom)
        RaiseTcpClientError(SInvalidCommandText, cInvalidCommandText);
    DoPhase(phRetrieving);
    // The reply names the range by its start only: "BODY[2]<0>".
    const std::string origin = ARange.empty() ? "" : ARange.substr(0, ARange.find('.')) + '>';
    const std::string item = "BODY[" + UpperText(ASection) + "]" + origin;
    // How the response text looks just before the size of the wanted literal, such as "BODY[2] {".
    // Other literals of the same response, or of one that comes unasked, do not match and stay in
    // the response.
    const std::string section = item + " {";
    bool found = false;
    // Progress against the body literal's size: RFC822.SIZE for the whole message.
    int64_t total = 0;
    int64_t done = 0;
    FReader.StreamLiteral = [&](std::string_view AText, int64_t ASize) {
        // Compares the text that ends at the last "{" with section. In "* 12 FETCH (UID 7 BODY[2]
        // {300}" the brace is at 26 and section has 9 characters, so the comparison starts at 26 +
        // 1 - 9 = 18, where BODY begins. The test before it keeps that start from going below
        // zero.
        const size_t open = AText.rfind('{');
        const bool body =
            open >= section.size() - 1 &&
            UpperText(std::string(AText.substr(open + 1 - section.size(), section.size()))) ==
                section &&
            AText.find(" FETCH ") != std::string_view::npos;
        found = found || body;
        if (body) {
            total = ASize;
            done = 0;
            DoProgress(0, total);
        }
        return body;
    };
    FReader.OnLiteralData = [&](const char* AData, size_t ACount) {
        ASink(AData, ACount);
        done += int64_t(ACount);
        DoProgress(done, total);
    };
    // An empty literal, a quoted string or NIL stays in the response.
    auto collect = [&](const TqmImapResponse& AResponse) {
        if (AResponse.Data.size() < 3 || !AResponse.Data[2].IsList())
            return;
        const std::vector<TqmImapValue>& items = AResponse.Data[2].Items;
        for (size_t i = 0; i + 1 < items.size(); i += 2) {
            // A streamed value has reached ASink already; passing it on again here would double
            // the data.
            if (!items[i].Is(item) || items[i + 1].Streamed)
                continue;
            found = true;
            const std::string& text = items[i + 1].Text;
            DoProgress(0, int64_t(text.size()));
            if (!text.empty())
                ASink(text.data(), text.size());
            DoProgress(int64_t(text.size()), int64_t(text.size()));
        }
    };
    // The callbacks refer to local variables of this call and to ASink, so they must be gone
    // before it returns or throws; the next command's literals would otherwise go through them.
    auto reset = [this] {
        FReader.StreamLiteral = nullptr;
        FReader.OnLiteralData = nullptr;
    };
    try {
        CollectCommand("FETCH", collect,
                       {{NumberCommand("FETCH"), false},
                        {std::to_string(ANumber), false},
                        {"(UID BODY.PEEK[" + UpperText(ASection) + "]" + ARange + ")", false}});
    } catch (...) {
        reset();
        throw;
    }
    reset();
    return found;
}

bool TqmImap::RetrieveToStream(int64_t AUid, TStream& AStream, const std::string& ASection) {
    return FetchSection(AUid, ASection, {}, [&](const char* AData, size_t ACount) {
        AStream.WriteBuffer(AData, int64_t(ACount));
    });
}

bool TqmImap::RetrieveRange(int64_t AUid, TStream& AStream, const std::string& ASection,
                            int64_t AStart, int64_t ALength) {
    // Without a length the range runs to the end of any section there can be.
    const int64_t length = ALength < 0 ? int64_t(4294967295) : ALength;
    // A start of 100 and a length of 50 give "<100.50>", and FetchSection then looks for the
    // origin "<100>" in the reply. A negative start counts as 0.
    const std::string range =
        "<" + std::to_string(std::max<int64_t>(AStart, 0)) + '.' + std::to_string(length) + '>';
    return FetchSection(AUid, ASection, range, [&](const char* AData, size_t ACount) {
        AStream.WriteBuffer(AData, int64_t(ACount));
    });
}

namespace {

// Decodes base64 or quoted-printable as the pieces arrive, each piece cut
// where the encoding can be cut: whole groups of four, whole lines.
class TTransferDecoder {
public:
    TTransferDecoder(TqmEncodeMethod AMethod, TStream& ATarget)
        : FMethod(AMethod), FTarget(ATarget) {}

    void Take(const char* AData, size_t ACount) {
        if (FMethod == cmBase64) {
            for (size_t i = 0; i < ACount; ++i)
                if (std::isalnum(uint8_t(AData[i])) || AData[i] == '+' || AData[i] == '/' ||
                    AData[i] == '=')
                    FPending += AData[i];
            // Line breaks have been dropped above, so four characters are three bytes whatever the
            // cut: with 10 pending, 8 are decoded and 2 wait for the next piece.
            Write(FPending.size() / 4 * 4);
        } else {
            FPending.append(AData, ACount);
            // Quoted-printable can be cut after a line break, since neither "=3D" nor a soft break
            // "=" reaches past it. Without one in the data so far, all of it is kept.
            const size_t end = FPending.rfind('\n');
            if (end != std::string::npos)
                Write(end + 1);
        }
    }

    // Has to be called after the last piece, or a last line without a break, or an incomplete
    // group of four, would be lost.
    void Finish() { Write(FPending.size()); }

private:
    // Decodes the first ACount pending characters, writes them out and removes them, so that
    // FPending holds just the part that could not be cut yet.
    void Write(size_t ACount) {
        if (ACount == 0)
            return;
        const std::string bytes =
            TqmEncoder::QuickDecodeString(FPending.substr(0, ACount), FMethod);
        FTarget.WriteBuffer(bytes.data(), int64_t(bytes.size()));
        FPending.erase(0, ACount);
    }

    TqmEncodeMethod FMethod;
    // Not owned: the stream has to outlive the decoder.
    TStream& FTarget;
    std::string FPending;
};

} // namespace

// Writes one part's content, decoded when ADecode is set and the part is in base64 or
// quoted-printable. Other encodings, and parts fetched as they are, go to the stream directly.
bool TqmImap::RetrievePart(int64_t AUid, const TqmImapBodyPart& APart, TStream& AStream,
                           bool ADecode) {
    const TqmEncodeMethod method = !ADecode                               ? cmNone
                                   : APart.Encoding == "base64"           ? cmBase64
                                   : APart.Encoding == "quoted-printable" ? cmQuotedPrintable
                                                                          : cmNone;
    // A top-level multipart is the whole message: its section is the text after the header.
    const std::string section = APart.Section.empty() ? "TEXT" : APart.Section;
    if (method == cmNone)
        return RetrieveToStream(AUid, AStream, section);
    TTransferDecoder decoder(method, AStream);
    const bool found = FetchSection(
        AUid, section, {}, [&](const char* AData, size_t ACount) { decoder.Take(AData, ACount); });
    decoder.Finish();
    return found;
}

// Fetches the whole message, reads it into lines and sets it as AMessage's source. When the server
// sends none, it returns false and leaves AMessage untouched. A null AMessage still gets the
// answer whether the message is there.
bool TqmImap::Retrieve(int64_t AUid, TqmMailMessage* AMessage) {
    TMemoryStream source;
    if (!RetrieveToStream(AUid, source))
        return false;
    if (AMessage) {
        source.SetPosition(0);
        TStringList lines;
        lines.LoadFromStream(source);
        AMessage->SetMessageSource(lines);
    }
    return true;
}

void TqmImap::Logout() {
    CheckConnected();
    // The server answers LOGOUT with BYE before its tagged reply. This flag keeps TakeUntagged
    // from treating that BYE as a lost session, dropping the connection and throwing.
    FLoggingOut = true;
    try {
        Command({"LOGOUT"});
    } catch (const EqmSocketError&) {
        // The peer may already be gone; a farewell reports nothing.
    } catch (const EqmSSPIError&) {
    }
    FLoggingOut = false;
}

} // namespace qm
