/*
 * Implements the client side of NTLMv2 behind SSPI-shaped calls. TqmNtAuthSspi::NextToken drives
 * it: a buffer with nothing left to read acquires credentials and yields the negotiate message,
 * and a buffer holding the server's challenge yields the authenticate message. Credentials come
 * from a TqmAuthIdentity or, without one, from a password file. The context keeps the negotiate
 * message between the two steps, because the integrity code of the last message covers all three
 * messages byte for byte. Message integers are little-endian, and variable-length values sit in a
 * payload addressed by offsets.
 */
#include "postgauge/security/qmSspiAuth.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <wctype.h>

#include "postgauge/security/qmCryptHash.h"
#include "postgauge/security/qmCryptMac.h"

namespace qm {

namespace {

// The closing zero belongs to the signature; all eight bytes are written and compared.
constexpr uint8_t Signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t NegotiateType = 1;
constexpr uint32_t ChallengeType = 2;
constexpr uint32_t AuthenticateType = 3;

constexpr uint16_t MsvAvEOL = 0;
constexpr uint16_t MsvAvFlags = 6;
constexpr uint16_t MsvAvTimestamp = 7;
constexpr uint32_t MicProvided = 0x2;

// The flags of the challenge the client may keep in its answer.
constexpr uint32_t AcceptedServerFlags = NtlmClientFlags | NTLMSSP_TARGET_TYPE_DOMAIN |
                                         NTLMSSP_TARGET_TYPE_SERVER | NTLMSSP_NEGOTIATE_TARGET_INFO;

// Where the empty version field and the message integrity code sit.
constexpr size_t AuthenticateHeaderSize = 72;
constexpr size_t MicSize = 16;

// The low byte goes first whatever the host's byte order: 0x1234 is appended as 34 12.
void PutLE16(TqmByteArray& out, uint16_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void PutLE32(TqmByteArray& out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

void PutLE64(TqmByteArray& out, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

void Append(TqmByteArray& out, const uint8_t* data, size_t count) {
    out.insert(out.end(), data, data + count);
}

void Append(TqmByteArray& out, const TqmByteArray& data) {
    out.insert(out.end(), data.begin(), data.end());
}

// There is no range check here; the caller must have made sure that at + 1 is inside the array.
uint16_t ReadLE16(const TqmByteArray& in, size_t at) {
    return uint16_t(in[at] | in[at + 1] << 8);
}

uint32_t ReadLE32(const TqmByteArray& in, size_t at) {
    return uint32_t(ReadLE16(in, at)) | uint32_t(ReadLE16(in, at + 2)) << 16;
}

// Works on UTF-16 code units, so a character outside the basic plane is written as its two
// surrogates. No terminating zero is added.
TqmByteArray Utf16Le(std::u16string_view text) {
    TqmByteArray out;
    out.reserve(text.size() * 2);
    for (char16_t unit : text)
        PutLE16(out, uint16_t(unit));
    return out;
}

TqmByteArray Utf16Le(const std::string& text) {
    return Utf16Le(TqmTranslator::StringToWideString(text));
}

// Upper case by Unicode rules: the "C" locale would leave non-ASCII letters alone.
std::u16string UpperCase(std::u16string text) {
    // Created once and kept for the life of the process. Where the system has no C.UTF-8 locale,
    // the conversion falls back to the current locale. Each unit is mapped on its own, so the
    // length of the text does not change.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    for (char16_t& unit : text)
        unit = char16_t(unicode != locale_t(nullptr) ? towupper_l(wint_t(unit), unicode)
                                                     : std::towupper(wint_t(unit)));
    return text;
}

// Texts of the authenticate message in the negotiated character set.
TqmByteArray NtlmText(const std::string& text, bool unicode) {
    // Without Unicode the bytes of the string go out unconverted.
    return unicode ? Utf16Le(text) : TqmByteArray(text.begin(), text.end());
}

TqmByteArray HmacMd5(const TqmByteArray& key, const TqmByteArray& data) {
    TqmHmacMd5 mac;
    mac.Init(key);
    mac.Update(data);
    TqmByteArray digest;
    mac.Done(digest);
    return digest;
}

TqmByteArray Concat(const uint8_t* a, size_t aCount, const TqmByteArray& b) {
    TqmByteArray out(a, a + aCount);
    Append(out, b);
    return out;
}

// The AV pairs the client sends back: the server's, with the integrity flag
// added when the server gave a time stamp (a MIC is sent then).
bool ClientTargetInfo(const TqmByteArray& serverInfo, TqmByteArray& clientInfo,
                      const uint8_t*& serverTimeStamp) {
    clientInfo.clear();
    serverTimeStamp = nullptr;
    size_t at = 0;
    bool flagsSeen = false;
    size_t flagsAt = 0;
    // Each pair is a 16-bit id, a 16-bit length and the value. A list that simply stops without an
    // end pair is accepted, but a value reaching beyond the array makes the whole list invalid.
    while (at + 4 <= serverInfo.size()) {
        uint16_t id = ReadLE16(serverInfo, at);
        uint16_t length = ReadLE16(serverInfo, at + 2);
        if (at + 4 + length > serverInfo.size())
            return false;
        if (id == MsvAvEOL)
            break;
        // This points into serverInfo itself, so it can be used only while the caller's array
        // lives unchanged.
        if (id == MsvAvTimestamp && length == 8)
            serverTimeStamp = serverInfo.data() + at + 4;
        if (id == MsvAvFlags && length == 4) {
            flagsSeen = true;
            // The pair is appended just below, so its value will start four bytes after the
            // present end. An offset is kept because later appends may move the array's storage.
            flagsAt = clientInfo.size() + 4;
        }
        Append(clientInfo, serverInfo.data() + at, 4 + size_t(length));
        at += 4 + size_t(length);
    }
    if (serverTimeStamp != nullptr) {
        if (flagsSeen) {
            // The server's other flag bits survive: a value of 1 becomes 3.
            uint32_t flags = ReadLE32(clientInfo, flagsAt) | MicProvided;
            for (int i = 0; i < 4; ++i)
                clientInfo[flagsAt + i] = uint8_t(flags >> (8 * i));
        } else {
            // The server sent no flags pair, so a new one follows the copied pairs: 06 00 04 00 02
            // 00 00 00.
            PutLE16(clientInfo, MsvAvFlags);
            PutLE16(clientInfo, 4);
            PutLE32(clientInfo, MicProvided);
        }
    }
    // The loop stops before copying the server's end pair, so the list is closed here in every
    // case. An empty server list thus becomes four zero bytes.
    PutLE16(clientInfo, MsvAvEOL);
    PutLE16(clientInfo, 0);
    return true;
}

// Security buffer fields (length, maximum length, offset) of a message with the
// payload in field order after the fixed part.
class TMessageBuilder {
public:
    explicit TMessageBuilder(size_t fixedSize) : FPayloadOffset(fixedSize) {}

    // The descriptor goes to header and the bytes to the payload, so the order of the calls fixes
    // the payload layout. With a fixed part of 72 bytes, a first value of 10 bytes gets offset 72
    // and the next value offset 82. An empty value still gets a valid offset, with length 0.
    void AddField(TqmByteArray& header, const TqmByteArray& value) {
        PutLE16(header, uint16_t(value.size()));
        PutLE16(header, uint16_t(value.size()));
        PutLE32(header, uint32_t(FPayloadOffset + FPayload.size()));
        Append(FPayload, value);
    }
    const TqmByteArray& Payload() const { return FPayload; }

private:
    size_t FPayloadOffset;
    TqmByteArray FPayload;
};

uint64_t FileTimeNow() {
    using namespace std::chrono;
    constexpr uint64_t EpochDifference = 116444736000000000ULL; // 1601 to 1970 in 100 ns
    auto since1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // File times count 100 ns steps from 1601, hence the division by 100. One second after the
    // start of 1970 gives 116444736010000000.
    return EpochDifference + uint64_t(since1970 / 100);
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string LocalWorkstation() {
    // The last byte is withheld from gethostname and stays zero, so the name is terminated even if
    // it was cut.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    std::string host(name);
    // Keeps only the first label: "build7.lan" becomes "BUILD7". Without a dot, find returns npos
    // and substr keeps the whole name.
    host = host.substr(0, host.find('.'));
    for (char& c : host)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return host;
}

// "The logged-on user": the first DOMAIN:USER:PASSWORD line of the file named
// by NTLM_USER_FILE. Like other password files it must not be readable by
// group or others.
bool ReadUserFile(TqmNtlmCredentials& credentials) {
    const char* fileName = std::getenv("NTLM_USER_FILE");
    if (fileName == nullptr || *fileName == 0)
        return false;
    struct stat info {};
    // Only a regular file without group or other permission bits is accepted: mode 0600 passes,
    // 0640 does not.
    if (stat(fileName, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) != 0)
        return false;
    std::ifstream file(fileName);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Lines with fewer than two colons or an empty user are skipped, while an empty domain is
        // allowed. Everything after the second colon is the password, so "CORP:user1:a:b" gives
        // the password "a:b".
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos || second == first + 1)
            continue;
        credentials.Domain = line.substr(0, first);
        credentials.User = line.substr(first + 1, second - first - 1);
        credentials.Password = line.substr(second + 1);
        return true;
    }
    return false;
}

std::string IdentityText(const char* text, uint32_t length) {
    return text == nullptr ? std::string() : std::string(text, length);
}

// AcquireCredentialsHandleA of the NTLM package.
SECURITY_STATUS AcquireCredentialsHandleA(const std::string& packageName, uint32_t credentialUse,
                                          const SEC_WINNT_AUTH_IDENTITY_A* identity,
                                          std::unique_ptr<TqmNtlmCredentials>& credentials) {
    // The old handle goes first, so that after any failure the handle is null and
    // InitializeSecurityContextA refuses it.
    credentials.reset();
    if (!SameText(packageName, "NTLM"))
        return SEC_E_SECPKG_NOT_FOUND;
    if ((credentialUse & SECPKG_CRED_OUTBOUND) == 0)
        return SEC_E_UNSUPPORTED_FUNCTION;
    auto result = std::make_unique<TqmNtlmCredentials>();
    // A given identity is used even if its fields are empty; the user file is read only when there
    // is no identity at all.
    if (identity != nullptr) {
        result->User = IdentityText(identity->User, identity->UserLength);
        result->Domain = IdentityText(identity->Domain, identity->DomainLength);
        result->Password = IdentityText(identity->Password, identity->PasswordLength);
    } else if (!ReadUserFile(*result)) {
        return SSPI_ERR_ACQUIRE_CREDENTIALS;
    }
    result->Workstation = LocalWorkstation();
    credentials = std::move(result);
    return SEC_E_OK;
}

// InitializeSecurityContextA of the NTLM package: the negotiate message first,
// then the authenticate message for the server's challenge.
SECURITY_STATUS InitializeSecurityContextA(const TqmNtlmCredentials* credentials,
                                           std::unique_ptr<TqmNtlmContext>& context,
                                           const TqmByteArray* input, TqmByteArray& output) {
    // A failing call therefore leaves no output from an earlier step behind.
    output.clear();
    if (credentials == nullptr)
        return SEC_E_INVALID_HANDLE;
    // No input means a new exchange, and any earlier context is replaced. The negotiate message is
    // stored as sent, since the integrity code is later computed over those exact bytes.
    if (input == nullptr) {
        context = std::make_unique<TqmNtlmContext>();
        context->NegotiateMessage = NtlmNegotiateMessage();
        output = context->NegotiateMessage;
        return SEC_I_CONTINUE_NEEDED;
    }
    if (!context)
        return SEC_E_INVALID_HANDLE;
    // A context answers one challenge only; another one needs a new exchange.
    if (context->Complete)
        return SEC_E_OUT_OF_SEQUENCE;
    TqmNtlmChallenge challenge;
    if (!ParseNtlmChallenge(*input, challenge))
        return SEC_E_INVALID_TOKEN;
    TqmNtlmAuthInput auth;
    auth.User = credentials->User;
    auth.Domain = credentials->Domain;
    auth.Password = credentials->Password;
    auth.Workstation = credentials->Workstation;
    auth.TimeStamp = FileTimeNow();
    auth.NegotiateMessage = context->NegotiateMessage;
    // Both values are drawn anew for each answer. The session key is used only if the server
    // negotiated key exchange.
    if (RAND_bytes(auth.ClientChallenge, sizeof auth.ClientChallenge) != 1 ||
        RAND_bytes(auth.ExportedSessionKey, sizeof auth.ExportedSessionKey) != 1)
        return SEC_E_INTERNAL_ERROR;
    output = NtlmAuthenticateMessage(challenge, auth);
    // An empty message means that the target information of the challenge was malformed.
    if (output.empty())
        return SEC_E_INVALID_TOKEN;
    context->Complete = true;
    return SEC_E_OK;
}

} // namespace

// ---------------------------------------------------------------------------

TqmAuthIdentity::TqmAuthIdentity(const std::string& userName, const std::string& password)
    : FPassword(password) {
    // The first backslash separates domain and user; a slash counts only when there is no
    // backslash. "CORP/user1" gives domain CORP and user user1, while "user1@corp" stays whole as
    // the user name.
    size_t split = userName.find('\\');
    if (split == std::string::npos)
        split = userName.find('/');
    if (split == std::string::npos) {
        FUser = userName;
    } else {
        FDomain = userName.substr(0, split);
        FUser = userName.substr(split + 1);
    }
    // Puts FIdentity into its empty state, with the ANSI flag set.
    ClearIdentity();
}

// Releases the copies and resets the structure that points to them together, so that no pointer
// into freed memory remains in FIdentity. The user, domain and password themselves are kept, and
// GetIdentity can build the structure again.
void TqmAuthIdentity::ClearIdentity() {
    FUserCopy.reset();
    FDomainCopy.reset();
    FPasswordCopy.reset();
    FIdentity = SEC_WINNT_AUTH_IDENTITY_A{};
    FIdentity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
}

// The result belongs to this object. Its pointers hold until the next GetIdentity or ClearIdentity
// call, or until the object is destroyed.
SEC_WINNT_AUTH_IDENTITY_A* TqmAuthIdentity::GetIdentity() {
    ClearIdentity();
    auto copy = [](const std::string& text, std::unique_ptr<char[]>& holder, const char*& pointer,
                   uint32_t& length) {
        // An empty text leaves a null pointer and length 0, which IdentityText turns back into an
        // empty string.
        if (text.empty())
            return;
        holder = std::make_unique<char[]>(text.size() + 1);
        std::memcpy(holder.get(), text.c_str(), text.size() + 1);
        pointer = holder.get();
        // The length leaves out the terminating zero that was copied along.
        length = uint32_t(text.size());
    };
    copy(FUser, FUserCopy, FIdentity.User, FIdentity.UserLength);
    copy(FDomain, FDomainCopy, FIdentity.Domain, FIdentity.DomainLength);
    copy(FPassword, FPasswordCopy, FIdentity.Password, FIdentity.PasswordLength);
    return &FIdentity;
}

// ---------------------------------------------------------------------------

TqmByteArray NtlmNegotiateMessage(uint32_t flags) {
    TqmByteArray message(Signature, Signature + 8);
    PutLE32(message, NegotiateType);
    PutLE32(message, flags);
    // The fixed part is 40 bytes: signature 8, type 4, flags 4, two descriptors of 8 and the
    // version of 8. Both fields are empty, so no payload has to be appended.
    TMessageBuilder builder(40);
    builder.AddField(message, {}); // domain
    builder.AddField(message, {}); // workstation
    PutLE64(message, 0);           // version
    return message;
}

bool ParseNtlmChallenge(const TqmByteArray& message, TqmNtlmChallenge& challenge) {
    // 32 bytes reach just to the end of the server challenge at offset 24, so the fixed reads
    // below stay inside the message.
    if (message.size() < 32 || std::memcmp(message.data(), Signature, 8) != 0 ||
        ReadLE32(message, 8) != ChallengeType)
        return false;
    challenge = TqmNtlmChallenge{};
    challenge.Flags = ReadLE32(message, 20);
    std::memcpy(challenge.ServerChallenge, message.data() + 24, 8);
    // The target information descriptor occupies bytes 40 to 47. In a shorter message the flag is
    // ignored and TargetInfo stays empty.
    if ((challenge.Flags & NTLMSSP_NEGOTIATE_TARGET_INFO) != 0 && message.size() >= 48) {
        size_t length = ReadLE16(message, 40);
        size_t offset = ReadLE32(message, 44);
        // The offset is tested first, so the subtraction cannot wrap. In a message of 100 bytes,
        // offset 90 leaves room for a length of at most 10.
        if (offset > message.size() || length > message.size() - offset)
            return false;
        challenge.TargetInfo.assign(message.begin() + long(offset),
                                    message.begin() + long(offset + length));
    }
    // The complete bytes are kept because the integrity code covers the challenge as received.
    challenge.Message = message;
    return true;
}

// The key is an HMAC-MD5 over user and domain, keyed with the MD4 hash of the UTF-16 password.
// Only the user is put in upper case; the domain goes in as given, so a different spelling of its
// case gives a different key.
TqmByteArray NtlmOwfV2(const std::string& password, const std::string& user,
                       const std::string& domain) {
    TqmMd4 md4;
    md4.Init();
    md4.Update(Utf16Le(password));
    TqmByteArray passwordHash;
    md4.Done(passwordHash);
    TqmByteArray identity = Utf16Le(UpperCase(TqmTranslator::StringToWideString(user)));
    Append(identity, Utf16Le(domain));
    return HmacMd5(passwordHash, identity);
}

TqmByteArray NtlmV2Response(const TqmByteArray& responseKey, const uint8_t serverChallenge[8],
                            const uint8_t clientChallenge[8], uint64_t timeStamp,
                            const TqmByteArray& targetInfo) {
    // The blob is 8 bytes of version and reserved zeros, the time, the client challenge, 4 zero
    // bytes, the target information and 4 more zero bytes. With target information of 4 bytes it
    // is 36 bytes long, and the response 52.
    TqmByteArray blob = {1, 1, 0, 0, 0, 0, 0, 0};
    PutLE64(blob, timeStamp);
    Append(blob, clientChallenge, 8);
    PutLE32(blob, 0);
    Append(blob, targetInfo);
    PutLE32(blob, 0);
    // The server challenge enters the code but is not sent back; the response is the 16-byte code
    // followed by the blob.
    TqmByteArray response = HmacMd5(responseKey, Concat(serverChallenge, 8, blob));
    Append(response, blob);
    return response;
}

TqmByteArray Rc4(const TqmByteArray& key, const TqmByteArray& data) {
    uint8_t state[256];
    for (int i = 0; i < 256; ++i)
        state[i] = uint8_t(i);
    // An empty key skips the key schedule, which would otherwise take a remainder by zero.
    if (!key.empty())
        for (int i = 0, j = 0; i < 256; ++i) {
            j = (j + state[i] + key[size_t(i) % key.size()]) & 0xFF;
            std::swap(state[i], state[j]);
        }
    TqmByteArray out(data.size());
    for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
        i = (i + 1) & 0xFF;
        j = (j + state[i]) & 0xFF;
        std::swap(state[i], state[j]);
        out[n] = data[n] ^ state[(state[i] + state[j]) & 0xFF];
    }
    return out;
}

// Runs in a fixed order: target information and time, flags, keys and responses, then the message
// layout, and the integrity code last because it covers the finished message. Returns an empty
// array when the server's target information cannot be parsed.
TqmByteArray NtlmAuthenticateMessage(const TqmNtlmChallenge& challenge,
                                     const TqmNtlmAuthInput& input) {
    TqmByteArray targetInfo;
    const uint8_t* serverTimeStamp;
    if (!ClientTargetInfo(challenge.TargetInfo, targetInfo, serverTimeStamp))
        return {};
    uint64_t timeStamp = input.TimeStamp;
    // The server's time stamp takes the place of the local clock. It is little-endian, so the
    // bytes are read from the last to the first.
    if (serverTimeStamp != nullptr) {
        timeStamp = 0;
        for (int i = 7; i >= 0; --i)
            timeStamp = timeStamp << 8 | serverTimeStamp[i];
    }
    bool withMic = serverTimeStamp != nullptr;

    // Bits outside the accepted set are dropped, so the answer claims nothing the client does not
    // handle. If the server left both character sets on, Unicode wins and the OEM bit is cleared.
    uint32_t flags = challenge.Flags & AcceptedServerFlags;
    bool unicode = (flags & NTLMSSP_NEGOTIATE_UNICODE) != 0;
    if (unicode)
        flags &= ~NTLMSSP_NEGOTIATE_OEM;

    TqmByteArray responseKey = NtlmOwfV2(input.Password, input.User, input.Domain);
    TqmByteArray ntResponse = NtlmV2Response(responseKey, challenge.ServerChallenge,
                                             input.ClientChallenge, timeStamp, targetInfo);
    // The first 16 bytes of the response are its code, from which the session key is derived.
    TqmByteArray proof(ntResponse.begin(), ntResponse.begin() + 16);
    // With a server time stamp the LM response is all zeros.
    TqmByteArray lmResponse(24, 0);
    if (!withMic) {
        // A 16-byte code and the 8-byte client challenge make 24 bytes, the same length as the
        // all-zero form.
        lmResponse = HmacMd5(
            responseKey, Concat(challenge.ServerChallenge, 8,
                                TqmByteArray(input.ClientChallenge, input.ClientChallenge + 8)));
        Append(lmResponse, input.ClientChallenge, 8);
    }
    TqmByteArray keyExchangeKey = HmacMd5(responseKey, proof);
    TqmByteArray exportedKey = keyExchangeKey;
    TqmByteArray encryptedKey;
    // With key exchange, the random key becomes the session key and travels encrypted under the
    // derived one. Otherwise the derived key is used directly and the session key field stays
    // empty.
    if ((flags & NTLMSSP_NEGOTIATE_KEY_EXCH) != 0) {
        exportedKey.assign(input.ExportedSessionKey, input.ExportedSessionKey + 16);
        encryptedKey = Rc4(keyExchangeKey, exportedKey);
    }

    TqmByteArray message(Signature, Signature + 8);
    PutLE32(message, AuthenticateType);
    // The fixed part is 8 + 4 + 6 * 8 + 4 + 8 = 72 bytes, and the integrity code makes it 88. The
    // offsets depend on this size, so it must match what is written before the payload.
    TMessageBuilder builder(AuthenticateHeaderSize + (withMic ? MicSize : 0));
    // Payload order: domain, user, workstation, LM, NT, session key; the fields
    // stand in the message's own order.
    TqmByteArray domainField, userField, workstationField, lmField, ntField, keyField;
    builder.AddField(domainField, NtlmText(input.Domain, unicode));
    builder.AddField(userField, NtlmText(input.User, unicode));
    builder.AddField(workstationField, NtlmText(input.Workstation, unicode));
    builder.AddField(lmField, lmResponse);
    builder.AddField(ntField, ntResponse);
    builder.AddField(keyField, encryptedKey);
    for (const TqmByteArray* field :
         {&lmField, &ntField, &domainField, &userField, &workstationField, &keyField})
        Append(message, *field);
    PutLE32(message, flags);
    PutLE64(message, 0); // version
    size_t micAt = message.size();
    // The place is filled with zeros first, since the code is computed over the message with this
    // field zeroed.
    if (withMic)
        message.resize(message.size() + MicSize, 0);
    Append(message, builder.Payload());
    if (withMic) {
        // The three messages are joined in the order they were exchanged, and the result is then
        // written over the zeros.
        TqmByteArray signedData = input.NegotiateMessage;
        Append(signedData, challenge.Message);
        Append(signedData, message);
        TqmByteArray mic = HmacMd5(exportedKey, signedData);
        std::memcpy(message.data() + micAt, mic.data(), MicSize);
    }
    return message;
}

// ---------------------------------------------------------------------------

void TqmNtAuthSspi::ReleaseHandles() {
    FCtxtHandle.reset();
    FCredHandle.reset();
}

void TqmNtAuthSspi::AcquireCredentials(const std::string& packageName, uint32_t credentialUse,
                                       TqmAuthIdentity* identity) {
    // Called for its effect: it initializes the library or raises an error before any credentials
    // are touched.
    GetFunctionTable();
    SECURITY_STATUS status = AcquireCredentialsHandleA(
        packageName, credentialUse, identity != nullptr ? identity->GetIdentity() : nullptr,
        FCredHandle);
    // Done before the status is checked, so the copies are released on failure as well.
    if (identity != nullptr)
        identity->ClearIdentity();
    if (status != SEC_E_OK)
        RaiseSspiError(status);
}

// The unread part of the buffer decides the step: nothing left starts a new exchange, anything
// else is taken as the server's token. On return the buffer holds the reply, and true means that
// no further server token is expected.
bool TqmNtAuthSspi::NextToken(const std::string& packageName, TMemoryStream& buffer,
                              TqmAuthIdentity* identity, const std::string& targetName) {
    (void)targetName; // NTLM binds no target name into its messages here
    int64_t available = buffer.Size() - buffer.Position();
    TqmByteArray input;
    if (available < 1) {
        ReleaseHandles();
        AcquireCredentials(packageName, SECPKG_CRED_OUTBOUND, identity);
    } else {
        input.resize(size_t(available));
        buffer.ReadBuffer(input.data(), available);
    }
    TqmByteArray output;
    SECURITY_STATUS status = InitializeSecurityContextA(FCredHandle.get(), FCtxtHandle,
                                                        available < 1 ? nullptr : &input, output);
    // Must be worked out before the statuses are folded together below; afterwards
    // SEC_I_COMPLETE_AND_CONTINUE, which is not complete, would look like SEC_E_OK.
    bool complete = status == SEC_E_OK || status == SEC_I_COMPLETE_NEEDED;
    if (status == SEC_I_COMPLETE_AND_CONTINUE || status == SEC_I_COMPLETE_NEEDED)
        status = SEC_E_OK; // the package finishes its tokens itself
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
        RaiseSspiError(status);
    // The reply replaces the consumed token, and the position returns to 0 so that the caller can
    // read it from the start. Without output the buffer is left as it is.
    if (!output.empty()) {
        buffer.Clear();
        buffer.WriteBuffer(output.data(), int64_t(output.size()));
        buffer.SetPosition(0);
    }
    return complete;
}

} // namespace qm
