/*
 * Picks a SASL mechanism from a server's list and works out the client's side of its exchange. A
 * name from ChooseSaslMechanism goes to CreateSaslMechanism, whose object then answers through
 * InitialResponse and, for each server challenge, Respond. Challenges and answers are raw bytes
 * here; base64 is applied just to values inside SCRAM messages, not to whole messages. SCRAM keeps
 * its step, nonce and expected server signature between calls, so its calls must follow the
 * exchange's order and end with Finish. The OAuth mechanisms keep the server's error text in
 * FFailure, and NTLM keeps its security context in TState.
 */
#include "postgauge/mail/qmSasl.h"

#include "postgauge/core/qmStreams.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/net/qmTcpClient.h"
#include "postgauge/security/qmCryptHash.h"
#include "postgauge/security/qmCryptMac.h"
#include "postgauge/security/qmSspi.h"
#include "postgauge/security/qmSspiAuth.h"
#include "postgauge/text/qmEncoder.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qm {

namespace {

std::string UpperCase(std::string AText) {
    // The cast matters: std::toupper is undefined for a negative value, which a char above 0x7F
    // may be.
    for (char& c : AText)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return AText;
}

std::string BytesText(const TqmByteArray& ABytes) {
    return std::string(ABytes.begin(), ABytes.end());
}

// Copies every byte, zero bytes included, because the length comes from the view and not from a
// terminator.
TqmByteArray TextBytes(std::string_view AText) {
    return TqmByteArray(AText.begin(), AText.end());
}

// UTF-8 ------------------------------------------------------------------------

// The code point at AIndex, moving AIndex past it; -1 for bytes that are not UTF-8.
long NextCodePoint(std::string_view AText, size_t& AIndex) {
    const uint8_t lead = uint8_t(AText[AIndex]);
    // The lead byte gives the sequence length. Stray continuation bytes (0x80 to 0xBF) and the
    // leads 0xC0 and 0xC1, which could only start overlong forms, get length 0 and are refused.
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    // The bound is checked before the loop reads the following bytes, so a sequence cut off at the
    // end of the text yields -1.
    if (length == 0 || lead > 0xF4 || AIndex + length > AText.size())
        return -1;
    // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 A9 that leaves 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    long point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = uint8_t(AText[AIndex + i]);
        if ((next & 0xC0) != 0x80)
            return -1;
        point = (point << 6) | (next & 0x3F);
    }
    // The least code point each length may carry, indexed by length; entry 0 is filler. E0 80 80
    // decodes to 0, below 0x800, and is refused as overlong. Surrogates pass here and are caught
    // by IsProhibited.
    static constexpr long cLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < cLeast[length] || point > 0x10FFFF)
        return -1;
    // AIndex moves only on success; after -1 it still points at the lead byte.
    AIndex += length;
    return point;
}

// Both ends of a range count as inside, so a single code point is written as a pair of equal
// values.
bool InRanges(long APoint, std::initializer_list<std::pair<long, long>> ARanges) {
    return std::any_of(ARanges.begin(), ARanges.end(), [&](const auto& range) {
        return APoint >= range.first && APoint <= range.second;
    });
}

// Table B.1 of RFC 3454.
bool MapsToNothing(long APoint) {
    // Some of these points are in the other tables too, so the result depends on the order in
    // which SaslPrep asks: U+200B is taken as a space first, while U+FEFF is dropped here before
    // it could be prohibited.
    return InRanges(APoint, {{0x00AD, 0x00AD},
                             {0x034F, 0x034F},
                             {0x1806, 0x1806},
                             {0x180B, 0x180D},
                             {0x200B, 0x200D},
                             {0x2060, 0x2060},
                             {0xFE00, 0xFE0F},
                             {0xFEFF, 0xFEFF}});
}

// Table C.1.2.
bool IsNonAsciiSpace(long APoint) {
    return InRanges(APoint, {{0x00A0, 0x00A0},
                             {0x1680, 0x1680},
                             {0x2000, 0x200B},
                             {0x202F, 0x202F},
                             {0x205F, 0x205F},
                             {0x3000, 0x3000}});
}

// Tables C.2.1 to C.9 (C.1.2 is mapped to a blank before this is asked).
bool IsProhibited(long APoint) {
    // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF: masking the
    // latter with 0xFFFE gives 0xFFFE.
    if ((APoint & 0xFFFE) == 0xFFFE)
        return true;
    return InRanges(APoint, {{0x0000, 0x001F},   {0x007F, 0x009F},   {0x0340, 0x0341},
                             {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x180E, 0x180E},
                             {0x200C, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2063},
                             {0x206A, 0x206F},   {0x2FF0, 0x2FFB},   {0xD800, 0xDFFF},
                             {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
                             {0xFFF9, 0xFFFD},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
                             {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD}});
}

// SCRAM -------------------------------------------------------------------------

std::unique_ptr<TqmMac> CreateMac(TqmScramHash AHash) {
    // Any value other than shSha1 means SHA-256, here and in Digest. Both must choose alike, since
    // one exchange mixes their results.
    if (AHash == shSha1)
        return std::make_unique<TqmHmacSha1>();
    return std::make_unique<TqmHmacSha256>();
}

// The HMAC of AText under AKey in one call; SaltedPassword drives its own TqmMac instead, so that
// the key is set up once for all rounds.
TqmByteArray Hmac(TqmScramHash AHash, const TqmByteArray& AKey, std::string_view AText) {
    std::unique_ptr<TqmMac> mac = CreateMac(AHash);
    mac->Init(AKey);
    mac->Update(TextBytes(AText));
    TqmByteArray digest;
    mac->Done(digest);
    return digest;
}

TqmByteArray Digest(TqmScramHash AHash, const TqmByteArray& AData) {
    std::unique_ptr<TqmHash> hash;
    if (AHash == shSha1)
        hash = std::make_unique<TqmSha1>();
    else
        hash = std::make_unique<TqmSha256>();
    hash->Init();
    hash->Update(AData);
    TqmByteArray digest;
    hash->Done(digest);
    return digest;
}

// Hi() of RFC 5802: PBKDF2 with the HMAC as its function and one block.
TqmByteArray SaltedPassword(TqmScramHash AHash, const std::string& APassword,
                            const std::string& ASalt, int AIterations) {
    std::unique_ptr<TqmMac> mac = CreateMac(AHash);
    mac->Init(TextBytes(APassword));
    mac->Update(TextBytes(ASalt));
    // The block number follows the salt in the first round only. One block is enough, because the
    // key wanted is exactly as long as the digest.
    mac->Update(uint32_t(1));
    TqmByteArray u;
    mac->Done(u);
    TqmByteArray result = u;
    // The first round is already done above, so a count of 4096 runs this loop 4095 times. Init is
    // not repeated: the loop relies on Done leaving the MAC ready for a new message under the same
    // key.
    for (int i = 1; i < AIterations; ++i) {
        mac->Update(u);
        mac->Done(u);
        for (size_t j = 0; j < result.size(); ++j)
            result[j] ^= u[j];
    }
    return result;
}

// The value of "AKey=" among the comma-separated attributes of AMessage.
std::optional<std::string> ScramAttribute(const std::string& AMessage, char AKey) {
    size_t start = 0;
    // The bound is inclusive, so a message ending in a comma gets one last empty attribute, which
    // matches nothing; start then passes the size and the loop ends.
    while (start <= AMessage.size()) {
        size_t end = AMessage.find(',', start);
        if (end == std::string::npos)
            end = AMessage.size();
        // Only the "=" after the key is looked at, so base64 padding within a value survives:
        // "s=QUI=" gives "QUI=". "s=" alone gives an empty string, which differs from a missing
        // attribute.
        if (end - start >= 2 && AMessage[start] == AKey && AMessage[start + 1] == '=')
            return AMessage.substr(start + 2, end - start - 2);
        start = end + 1;
    }
    return std::nullopt;
}

// A saslname: "=" and "," written as =3D and =2C.
std::string ScramName(const std::string& AName) {
    // Commas separate SCRAM attributes, so a raw one in the name would start a new attribute.
    // "a=b,c" becomes "a=3Db=2Cc".
    std::string result;
    for (const char c : AName) {
        if (c == '=')
            result += "=3D";
        else if (c == ',')
            result += "=2C";
        else
            result += c;
    }
    return result;
}

// 18 bytes divide evenly by 3, so the base64 form is 24 characters without padding, and its
// alphabet has no comma to break the attribute list. When no random bytes can be had, the login
// ends with an error instead of going on with a predictable nonce.
std::string RandomNonce() {
    unsigned char bytes[18];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        RaiseTcpClientError(SSaslBadChallenge, cSaslBadChallenge);
    return TqmEncoder::QuickEncodeString(std::string(reinterpret_cast<char*>(bytes), sizeof bytes),
                                         cmBase64);
}

std::string Base64(const TqmByteArray& ABytes) {
    return TqmEncoder::QuickEncodeString(BytesText(ABytes), cmBase64);
}

[[noreturn]] void RaiseBadChallenge() {
    RaiseTcpClientError(SSaslBadChallenge, cSaslBadChallenge);
}

// The string value of "AKey" in a flat JSON object; empty when it has none.
std::string JsonStringValue(const std::string& AJson, const std::string& AKey) {
    // The quotes are part of the search, so looking for "status" does not stop inside "substatus".
    const std::string quoted = "\"" + AKey + "\"";
    size_t at = AJson.find(quoted);
    if (at == std::string::npos)
        return {};
    at = AJson.find_first_not_of(" \t\r\n", at + quoted.size());
    if (at == std::string::npos || AJson[at] != ':')
        return {};
    at = AJson.find_first_not_of(" \t\r\n", at + 1);
    // Only string values are read: "status":"401" gives 401, while an unquoted 401 gives an empty
    // result.
    if (at == std::string::npos || AJson[at] != '"')
        return {};
    std::string value;
    for (size_t i = at + 1; i < AJson.size() && AJson[i] != '"'; ++i) {
        // The character after a backslash is taken as it stands, so an escaped quote joins the
        // value instead of ending it.
        if (AJson[i] == '\\' && i + 1 < AJson.size())
            ++i;
        value += AJson[i];
    }
    return value;
}

// What an OAuth error JSON tells: its status and scope.
std::string OAuthFailure(const std::string& AJson) {
    // Both fields are optional. With status 401 and scope mail the text is "status 401, scope
    // mail"; with neither it is empty.
    const std::string status = JsonStringValue(AJson, "status");
    const std::string scope = JsonStringValue(AJson, "scope");
    std::string text;
    if (!status.empty())
        text = "status " + status;
    if (!scope.empty())
        text += (text.empty() ? "" : ", ") + std::string("scope ") + scope;
    return text;
}

} // namespace

// PLAIN, LOGIN, CRAM-MD5 ----------------------------------------------------------

std::optional<std::string> TqmSaslPlain::InitialResponse() {
    // An empty authorization identity, the user name and the password, parted by zero bytes. The
    // first zero is built with a count, because a "\0" literal converted to a string would be
    // empty.
    return std::string(1, '\0') + SaslPrep(FCredentials.UserName) + '\0' +
           SaslPrep(FCredentials.Password);
}

std::string TqmSaslPlain::Respond(const std::string&) {
    // Serves a server that asks for the credentials with a challenge instead of taking them with
    // the command.
    return *InitialResponse();
}

std::string TqmSaslLogin::Respond(const std::string&) {
    // The prompts are not read: the first is answered with the user name, each later one with the
    // password.
    return FStep++ == 0 ? FCredentials.UserName : FCredentials.Password;
}

std::string TqmSaslCramMd5::Respond(const std::string& AChallenge) {
    // The challenge is the HMAC's text and the password its key, so it must arrive already
    // decoded, exactly as the server made it.
    return FCredentials.UserName + " " + GetHmacMD5Hex(AChallenge, FCredentials.Password);
}

// SCRAM --------------------------------------------------------------------------

TqmSaslScram::TqmSaslScram(TqmScramHash AHash, TqmSaslCredentials ACredentials)
    : FHash(AHash), FCredentials(std::move(ACredentials)) {}

std::string TqmSaslScram::Name() const {
    return FHash == shSha1 ? "SCRAM-SHA-1" : "SCRAM-SHA-256";
}

std::optional<std::string> TqmSaslScram::InitialResponse() {
    // A nonce already set is kept, so a repeated call yields the same first message. ClientFinal
    // needs both the nonce and FClientFirstBare as they were sent.
    if (FClientNonce.empty())
        FClientNonce = RandomNonce();
    FClientFirstBare = "n=" + ScramName(SaslPrep(FCredentials.UserName)) + ",r=" + FClientNonce;
    FStep = 1;
    // The "n,," header states that no channel binding is used. It is left out of FClientFirstBare,
    // because the signed text starts after it.
    return "n,," + FClientFirstBare;
}

std::string TqmSaslScram::Respond(const std::string& AChallenge) {
    switch (FStep) {
    case 0: // the server asked for the first message itself
        return *InitialResponse();
    case 1:
        // The step advances before the work, so a challenge that raised cannot be followed by a
        // second try at the same step.
        FStep = 2;
        return ClientFinal(AChallenge);
    case 2:
        FStep = 3;
        CheckServerFinal(AChallenge);
        return {};
    default:
        RaiseBadChallenge();
    }
}

std::string TqmSaslScram::ClientFinal(const std::string& AServerFirst) {
    const std::optional<std::string> nonce = ScramAttribute(AServerFirst, 'r');
    const std::optional<std::string> salt = ScramAttribute(AServerFirst, 's');
    const std::optional<std::string> count = ScramAttribute(AServerFirst, 'i');
    // An "m" attribute announces a mandatory extension, which must end the exchange when not
    // understood. The server's nonce must begin with the client's and add to it; otherwise the
    // reply does not belong to this exchange.
    if (ScramAttribute(AServerFirst, 'm') || !nonce || !salt || !count ||
        nonce->size() <= FClientNonce.size() ||
        nonce->compare(0, FClientNonce.size(), FClientNonce) != 0)
        RaiseBadChallenge();
    int iterations = 0;
    try {
        size_t used = 0;
        // std::stoi stops at the first non-digit, so the used length is compared: "4096x" uses 4
        // of 5 characters and counts as 0. Text without a number, or one too large for int, throws
        // and also leaves 0, which is refused below.
        iterations = std::stoi(*count, &used);
        if (used != count->size())
            iterations = 0;
    } catch (const std::exception&) {
    }
    if (iterations <= 0)
        RaiseBadChallenge();
    const std::string saltBytes = TqmEncoder::QuickDecodeString(*salt, cmBase64);
    const TqmByteArray salted =
        SaltedPassword(FHash, SaslPrep(FCredentials.Password), saltBytes, iterations);
    const TqmByteArray clientKey = Hmac(FHash, salted, "Client Key");
    const TqmByteArray storedKey = Digest(FHash, clientKey);
    // The c= value repeats the header InitialResponse put before the bare message; a change to
    // that header needs a matching one here.
    const std::string withoutProof = "c=biws,r=" + *nonce;
    // Both sides sign this text, so the three messages must go in byte for byte as exchanged, the
    // server's extra attributes included.
    const std::string authMessage = FClientFirstBare + "," + AServerFirst + "," + withoutProof;
    TqmByteArray proof = Hmac(FHash, storedKey, authMessage);
    // The proof is the client key XORed with a signature made from its hash. A server holding only
    // the stored key can undo the XOR, hash the result and compare.
    for (size_t i = 0; i < proof.size(); ++i)
        proof[i] ^= clientKey[i];
    const TqmByteArray serverKey = Hmac(FHash, salted, "Server Key");
    // Kept for CheckServerFinal: only a party that has the server key can produce the same
    // signature.
    FServerSignature = BytesText(Hmac(FHash, serverKey, authMessage));
    return withoutProof + ",p=" + Base64(proof);
}

void TqmSaslScram::CheckServerFinal(const std::string& AServerFinal) {
    const std::optional<std::string> verifier = ScramAttribute(AServerFinal, 'v');
    // A final message that reports an error instead of a signature has no "v" and ends here too.
    if (!verifier)
        RaiseTcpClientError(SSaslServerUnverified, cSaslServerUnverified);
    const std::string signature = TqmEncoder::QuickDecodeString(*verifier, cmBase64);
    // The sizes are compared first, because CRYPTO_memcmp reads the same number of bytes from both
    // sides. Its running time does not depend on where they differ.
    if (FServerSignature.empty() || signature.size() != FServerSignature.size() ||
        CRYPTO_memcmp(signature.data(), FServerSignature.data(), signature.size()) != 0)
        RaiseTcpClientError(SSaslServerUnverified, cSaslServerUnverified);
    FVerified = true;
}

// Call it once the server reports success. FVerified is set by CheckServerFinal, so the server's
// final message must have gone through Respond before.
void TqmSaslScram::Finish() {
    // A success without the server's proof may come from a server that never
    // knew the password.
    if (!FVerified)
        RaiseTcpClientError(SSaslServerUnverified, cSaslServerUnverified);
}

// OAuth ----------------------------------------------------------------------------

std::optional<std::string> TqmSaslOAuthBearer::InitialResponse() {
    const std::string& token = FCredentials.Token;
    // A token that already carries its scheme is not given a second one.
    const std::string auth = StartsWithText("bearer ", token) ? token : "Bearer " + token;
    std::string text = "n,";
    // The name is escaped as in SCRAM, since this header is comma-separated too. Without a user
    // name the header is just "n,,".
    if (!FCredentials.UserName.empty())
        text += "a=" + ScramName(FCredentials.UserName);
    text += ",\x01";
    if (!FCredentials.Host.empty())
        text += "host=" + FCredentials.Host + "\x01";
    if (FCredentials.Port > 0)
        text += "port=" + std::to_string(FCredentials.Port) + "\x01";
    return text + "auth=" + auth + "\x01\x01";
}

std::string TqmSaslOAuthBearer::Respond(const std::string& AChallenge) {
    // A challenge here is the server's error report, not a request for more data; its status and
    // scope are kept for the caller's message.
    FFailure = OAuthFailure(AChallenge);
    // The server answers its error only after this.
    return "\x01";
}

std::string XOAuth2Response(const std::string& AUserName, const std::string& AToken) {
    // XOAUTH2 servers read "auth=Bearer <token>"; a bare token gets its scheme,
    // a value that carries one already stays as it is.
    const std::string auth = StartsWithText("bearer ", AToken) ? AToken : "Bearer " + AToken;
    // "\x01" and "auth=" are separate literals on purpose: a hex escape takes in every hex digit
    // that follows, so "\x01auth" would swallow the "a".
    return "user=" + AUserName + "\x01" + "auth=" + auth + "\x01\x01";
}

std::optional<std::string> TqmSaslXOAuth2::InitialResponse() {
    return XOAuth2Response(FCredentials.UserName, FCredentials.Token);
}

std::string TqmSaslXOAuth2::Respond(const std::string& AChallenge) {
    FFailure = OAuthFailure(AChallenge);
    // The empty answer acknowledges the error report, so that the server can close the exchange
    // with its final refusal.
    return {};
}

// NTLM ------------------------------------------------------------------------------

struct TqmSaslNtlm::TState {
    // Holds the security context across calls, so one object serves one login.
    TqmNtAuthClientSspi Sspi;
    // Without a user name the security layer finds the credentials itself.
    std::unique_ptr<TqmAuthIdentity> Identity;
    std::string Target;
    bool Done = false;
};

TqmSaslNtlm::TqmSaslNtlm(TqmSaslCredentials ACredentials) : FState(std::make_unique<TState>()) {
    if (!ACredentials.UserName.empty())
        FState->Identity =
            std::make_unique<TqmAuthIdentity>(ACredentials.UserName, ACredentials.Password);
    FState->Target = ACredentials.Host;
}

// Defined here because TState is complete only in this file, and destroying it needs the full
// type.
TqmSaslNtlm::~TqmSaslNtlm() = default;

std::string TqmSaslNtlm::Respond(const std::string& AChallenge) {
    // Once the security layer has reported the exchange as finished, a further challenge is
    // refused.
    if (FState->Done)
        RaiseBadChallenge();
    TMemoryStream token;
    token.WriteString(AChallenge);
    // Writing leaves the position at the end; NextToken has to read the challenge from the start.
    // The same stream then holds the answer.
    token.SetPosition(0);
    FState->Done = FState->Sspi.NextToken("NTLM", token, FState->Identity.get(), FState->Target);
    return std::string(reinterpret_cast<const char*>(token.Memory()), size_t(token.Size()));
}

// SaslPrep and the choice -------------------------------------------------------

std::string SaslPrep(std::string_view AText) {
    std::string result;
    result.reserve(AText.size());
    for (size_t i = 0; i < AText.size();) {
        const size_t start = i;
        const long point = NextCodePoint(AText, i);
        // Text that is not UTF-8 is returned whole and unchanged, dropping what was prepared so
        // far, so a password in another encoding goes out as typed.
        if (point < 0)
            return std::string(AText);
        // The three tests overlap, so their order decides: spaces become a blank, then ignorable
        // points vanish, and only what is left can be prohibited. A soft hyphen in "pass-word"
        // disappears, giving "password".
        if (IsNonAsciiSpace(point)) {
            result += ' ';
            continue;
        }
        if (MapsToNothing(point))
            continue;
        if (IsProhibited(point))
            RaiseTcpClientError(SSaslProhibitedText, cSaslProhibitedText);
        // The original bytes are copied, so a code point needs no encoding back to UTF-8.
        result.append(AText.substr(start, i - start));
    }
    return result;
}

std::string ChooseSaslMechanism(const TStrings& AOffered, const TqmSaslChoice& AChoice) {
    auto offered = [&](const std::string& AName) {
        // AName must already be in upper case; only the server's entry is converted.
        for (int i = 0; i < AOffered.Count(); ++i)
            if (UpperCase(AOffered[i]) == AName)
                return true;
        return false;
    };
    if (!AChoice.Mechanism.empty()) {
        const std::string wanted = UpperCase(AChoice.Mechanism);
        // A mechanism named by the caller is used or nothing is: an empty result means it was not
        // offered, and no other is tried in its place.
        return offered(wanted) ? wanted : std::string();
    }
    std::vector<std::string> order;
    // Strongest first, with the token mechanisms ahead of all when there is a token. Offered PLAIN
    // and CRAM-MD5 without a token, the choice is CRAM-MD5; offered PLAIN alone, it is empty
    // unless PlainTextAllowed is set.
    if (AChoice.HasToken)
        order = {"OAUTHBEARER", "XOAUTH2"};
    for (const char* name : {"SCRAM-SHA-256", "SCRAM-SHA-1", "CRAM-MD5", "NTLM"})
        order.push_back(name);
    if (AChoice.PlainTextAllowed)
        order.insert(order.end(), {"PLAIN", "LOGIN"});
    for (const std::string& name : order)
        if (offered(name))
            return name;
    return {};
}

std::unique_ptr<TqmSaslMechanism> CreateSaslMechanism(const std::string& AName,
                                                      const TqmSaslCredentials& ACredentials) {
    const std::string name = UpperCase(AName);
    if (name == "PLAIN")
        return std::make_unique<TqmSaslPlain>(ACredentials);
    if (name == "LOGIN")
        return std::make_unique<TqmSaslLogin>(ACredentials);
    if (name == "CRAM-MD5")
        return std::make_unique<TqmSaslCramMd5>(ACredentials);
    if (name == "SCRAM-SHA-1")
        return std::make_unique<TqmSaslScram>(shSha1, ACredentials);
    if (name == "SCRAM-SHA-256")
        return std::make_unique<TqmSaslScram>(shSha256, ACredentials);
    if (name == "NTLM")
        return std::make_unique<TqmSaslNtlm>(ACredentials);
    if (name == "OAUTHBEARER")
        return std::make_unique<TqmSaslOAuthBearer>(ACredentials);
    if (name == "XOAUTH2")
        return std::make_unique<TqmSaslXOAuth2>(ACredentials);
    // Callers must check for null: ChooseSaslMechanism passes on any offered name the caller asked
    // for, even one that has no class here. A mechanism added to its order needs a branch above.
    return nullptr;
}

} // namespace qm
