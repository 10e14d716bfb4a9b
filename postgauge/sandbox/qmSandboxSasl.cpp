/*
 * Checks a client's login by the SASL mechanisms LOGIN, PLAIN and CRAM-MD5 and by APOP against the
 * one account given. RunSasl picks the mechanism, whose function talks to the client through the
 * AAsk callback alone: a base64 challenge goes out, the client's line comes back and Decode reads
 * it. A cancelled or unreadable answer ends the exchange at once; otherwise Judge makes the
 * result. NewChallenge supplies the text that CRAM-MD5 and APOP digests are built on.
 */
#include "postgauge/sandbox/qmSandboxSasl.h"

#include "postgauge/security/qmCryptHash.h"
#include "postgauge/security/qmCryptMac.h"
#include "postgauge/text/qmEncoder.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace qm {

namespace {

// CRYPTO_memcmp takes the same time wherever the texts differ, while == may stop at the first
// difference. The sizes are compared first because it reads a.size() bytes from both.
bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) ==
               std::toupper(static_cast<unsigned char>(y));
    });
}

// Used on the client's hex digests, so upper-case digits match too. The cast matters because
// tolower is undefined for negative char values.
std::string ToLower(std::string AText) {
    for (char& c : AText)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return AText;
}

std::string Base64(const std::string& AText) {
    return TqmEncoder::QuickEncodeString(AText, cmBase64);
}

// Strict decoding: a client's garbage is refused, never guessed at.
std::optional<std::string> FromBase64(const std::string& AText) {
    TqmEncoder encoder;
    encoder.SetEncodeMethod(cmBase64);
    encoder.SetErrorProcessing(epStop);
    try {
        return encoder.DecodeString(AText);
    } catch (const EqmEncoderError&) {
        return std::nullopt;
    }
}

// One answer of the client, decoded; "*" cancels.
struct TAnswer {
    TqmSaslResult Failure = srAccepted; // srAccepted: Text holds the answer
    std::string Text;
};

// Both special lines are tested before decoding, as neither is valid base64. srAccepted here means
// that the answer was readable, not that the login passed.
TAnswer Decode(const std::string& ALine) {
    if (ALine == "*")
        return {srCancelled, {}};
    // "=" is an empty initial response.
    if (ALine == "=")
        return {srAccepted, {}};
    auto text = FromBase64(ALine);
    if (!text)
        return {srMalformed, {}};
    return {srAccepted, *text};
}

TAnswer Ask(const TqmSaslAsk& AAsk, const std::string& AChallenge) {
    return Decode(AAsk(Base64(AChallenge)));
}

// The user name is returned with a refusal as well, so the caller can record who tried.
TqmSaslExchange Judge(const TqmSandboxAccount& AAccount, const std::string& AUserName,
                      bool AAccepted) {
    return {AAccepted && AAccount.Configured() ? srAccepted : srRefused, AUserName};
}

TqmSaslExchange RunLogin(const std::optional<std::string>& AInitial, const TqmSaslAsk& AAsk,
                         const TqmSandboxAccount& AAccount) {
    TAnswer user = AInitial ? Decode(*AInitial) : Ask(AAsk, "Username:");
    if (user.Failure != srAccepted)
        return {user.Failure, {}};
    // An initial response replaces the first prompt alone; the password is always asked for. When
    // that fails, the name already given is still returned.
    TAnswer password = Ask(AAsk, "Password:");
    if (password.Failure != srAccepted)
        return {password.Failure, user.Text};
    return Judge(AAccount, user.Text, AAccount.Accepts(user.Text, password.Text));
}

TqmSaslExchange RunPlain(const std::optional<std::string>& AInitial, const TqmSaslAsk& AAsk,
                         const TqmSandboxAccount& AAccount) {
    TAnswer answer = AInitial ? Decode(*AInitial) : Ask(AAsk, "");
    if (answer.Failure != srAccepted)
        return {answer.Failure, {}};
    // authzid NUL authcid NUL passwd
    const std::string& text = answer.Text;
    // For NUL "bob" NUL "pw", first is 0 and second is 4: the authorization is empty, the user
    // "bob", the password "pw". Fewer or more than two NULs make the answer malformed.
    size_t first = text.find('\0');
    size_t second = first == std::string::npos ? first : text.find('\0', first + 1);
    if (second == std::string::npos || text.find('\0', second + 1) != std::string::npos)
        return {srMalformed, {}};
    std::string authorization = text.substr(0, first);
    std::string user = text.substr(first + 1, second - first - 1);
    std::string password = text.substr(second + 1);
    // Acting for another identity is not something this account may do.
    bool sameIdentity = authorization.empty() || authorization == user;
    return Judge(AAccount, user, sameIdentity && AAccount.Accepts(user, password));
}

TqmSaslExchange RunCramMD5(const TqmSaslAsk& AAsk, const TqmSandboxAccount& AAccount) {
    std::string challenge = NewChallenge();
    TAnswer answer = Ask(AAsk, challenge);
    if (answer.Failure != srAccepted)
        return {answer.Failure, {}};
    // Split at the last space, since a user name may hold spaces but a hex digest does not.
    size_t space = answer.Text.rfind(' ');
    if (space == std::string::npos)
        return {srMalformed, {}};
    std::string user = answer.Text.substr(0, space);
    std::string digest = ToLower(answer.Text.substr(space + 1));
    std::string expected = GetHmacMD5Hex(challenge, AAccount.Password);
    // Without the test for an empty expected value, an answer ending in its space, and so with an
    // empty digest, could match it.
    bool accepted =
        SameText(user, AAccount.UserName) && !expected.empty() && SameText(digest, expected);
    return Judge(AAccount, user, accepted);
}

} // namespace

bool TqmSandboxAccount::Accepts(const std::string& AUserName, const std::string& APassword) const {
    // Both checks always run, so the time taken tells nothing about which failed.
    bool nameMatches = SameText(AUserName, UserName);
    bool passwordMatches = SameText(APassword, Password);
    // An account that is not configured accepts nobody, even when both texts match.
    return Configured() && nameMatches && passwordMatches;
}

TqmSaslExchange RunSasl(const std::string& AMechanism, const std::vector<std::string>& AOffered,
                        const std::optional<std::string>& AInitial, const TqmSaslAsk& AAsk,
                        const TqmSandboxAccount& AAccount) {
    // Checked before the names below, so a mechanism known here but not offered gives srUnknown:
    // LOGIN does when AOffered holds CRAM-MD5 and PLAIN.
    bool offered = std::any_of(AOffered.begin(), AOffered.end(), [&](const std::string& name) {
        return EqualsIgnoringCase(name, AMechanism);
    });
    if (!offered)
        return {srUnknown, {}};
    if (EqualsIgnoringCase(AMechanism, "LOGIN"))
        return RunLogin(AInitial, AAsk, AAccount);
    if (EqualsIgnoringCase(AMechanism, "PLAIN"))
        return RunPlain(AInitial, AAsk, AAccount);
    if (EqualsIgnoringCase(AMechanism, "CRAM-MD5")) {
        // CRAM-MD5 has no initial response.
        if (AInitial)
            return {srMalformed, {}};
        return RunCramMD5(AAsk, AAccount);
    }
    return {srUnknown, {}};
}

std::string NewChallenge() {
    unsigned char random[12] = {};
    RAND_bytes(random, sizeof(random));
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : random) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    // Process id, seconds and 24 hex digits. The angle brackets are part of the text: APOP and
    // CRAM-MD5 digests cover them too.
    return "<" + std::to_string(getpid()) + "." + std::to_string(time(nullptr)) + "." + hex +
           "@localhost>";
}

bool CheckApop(const std::string& ATimeStamp, const std::string& AUserName,
               const std::string& ADigest, const TqmSandboxAccount& AAccount) {
    std::string expected = GetMD5Hex(ATimeStamp + AAccount.Password);
    bool digestMatches = SameText(ToLower(ADigest), expected);
    return AAccount.Configured() && SameText(AUserName, AAccount.UserName) && digestMatches;
}

std::string LogSafe(const std::string& AText) {
    std::string safe = AText.substr(0, 64);
    for (char& c : safe)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return safe;
}

} // namespace qm
