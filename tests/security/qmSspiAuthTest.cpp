/*
 * Tests the NTLM client from single messages up to complete exchanges. The helpers at the top
 * build a server challenge and read fields out of the client's answer. The answers are compared
 * with published vectors, with a Python reference implementation and with Samba's ntlm_auth as a
 * live server; the last two are left out where the tools are not installed. An exchange calls
 * NextToken twice on one stream, first empty and then holding the challenge, and each call
 * replaces the content with the client's message. Without an identity the credentials come from
 * the file named by NTLM_USER_FILE.
 */
#include "postgauge/security/qmSspiAuth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "postgauge/security/qmCryptHash.h"

using namespace qm;

namespace {

// Takes two digits per byte; a single digit left at the end is ignored.
TqmByteArray FromHex(const std::string& hex) {
    TqmByteArray out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const TqmByteArray& bytes) {
    return DigestToLowerHex(bytes);
}

// Writes the low byte first, so 0x0102 becomes 02 01. Bits above the sixteenth are dropped.
void PutLE16(TqmByteArray& out, size_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void PutLE32(TqmByteArray& out, uint32_t value) {
    PutLE16(out, value & 0xFFFF);
    PutLE16(out, value >> 16);
}

// Puts a zero byte after each character, so "U" becomes 55 00. This equals UTF-16 for ASCII text
// alone.
TqmByteArray Utf16(const std::string& ascii) {
    TqmByteArray out;
    for (char c : ascii)
        PutLE16(out, uint8_t(c));
    return out;
}

// An entry is the id, the length of the value in bytes and the value: "Domain" in UTF-16 takes 4 +
// 12 = 16 bytes.
void AddAvPair(TqmByteArray& info, uint16_t id, const TqmByteArray& value) {
    PutLE16(info, id);
    PutLE16(info, value.size());
    info.insert(info.end(), value.begin(), value.end());
}

// A server's challenge message with NetBIOS domain "Domain" and computer "Server"
// and, when timeStamp is not 0, a time stamp.
TqmByteArray ChallengeMessage(uint32_t flags, const std::string& serverChallenge,
                              uint64_t timeStamp = 0) {
    // The info block is built first because the header needs its size.
    TqmByteArray info;
    AddAvPair(info, 2, Utf16("Domain"));
    AddAvPair(info, 1, Utf16("Server"));
    if (timeStamp != 0) {
        // The time stamp is stored as eight bytes, lowest first.
        TqmByteArray stamp;
        for (int i = 0; i < 8; ++i)
            stamp.push_back(uint8_t(timeStamp >> (8 * i)));
        AddAvPair(info, 7, stamp);
    }
    // The entry with id 0 and no value ends the list.
    AddAvPair(info, 0, {});
    TqmByteArray targetName = Utf16("Server");
    TqmByteArray message = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    PutLE32(message, 2);
    PutLE16(message, targetName.size());
    PutLE16(message, targetName.size());
    // The header is 56 bytes long, so the target name, which is the first data after it, starts at
    // 56.
    PutLE32(message, 56);
    // The info block is present in each message built here, so its flag is added whatever the
    // caller passes.
    PutLE32(message, flags | NTLMSSP_NEGOTIATE_TARGET_INFO);
    // Must be 16 hex digits, that is 8 bytes; another length would shift the fields that follow.
    TqmByteArray challenge = FromHex(serverChallenge);
    message.insert(message.end(), challenge.begin(), challenge.end());
    // Eight reserved bytes bring the message to 40, where the length of the info block is stored.
    message.resize(message.size() + 8, 0);
    PutLE16(message, info.size());
    PutLE16(message, info.size());
    // The info block follows the name: 56 + 12 = 68.
    PutLE32(message, uint32_t(56 + targetName.size()));
    message.resize(56, 0); // version
    message.insert(message.end(), targetName.begin(), targetName.end());
    message.insert(message.end(), info.begin(), info.end());
    return message;
}

// A security buffer field (length, maximum, offset) of a message.
TqmByteArray Field(const TqmByteArray& message, size_t at) {
    // Reads the length and the low two bytes of the offset, which is enough for messages below 64
    // KB. The maximum at at + 2 is skipped. The message must contain both the field and the data
    // it points to.
    size_t length = message[at] | message[at + 1] << 8;
    size_t offset = message[at + 4] | message[at + 5] << 8;
    return TqmByteArray(message.begin() + long(offset), message.begin() + long(offset + length));
}

// Positions of the buffer fields in the authenticate message. They start after the 8-byte
// signature and the 4-byte type, and each takes 8 bytes. The field at 44, between user and key, is
// not read here.
constexpr size_t LmField = 12, NtField = 20, DomainField = 28, UserField = 36, KeyField = 52;

// The test vectors for NTLMv2 of MS-NLMP section 4.2.4.
TEST(qmSspiAuth, NtlmV2PublishedVectors) {
    EXPECT_EQ(Hex(NtlmOwfV2("Password", "User", "Domain")), "0cf446880e611facb7821b2f543912ed");

    TqmNtlmChallenge challenge;
    const uint32_t flags = NTLMSSP_NEGOTIATE_KEY_EXCH | NTLMSSP_NEGOTIATE_56 |
                           NTLMSSP_NEGOTIATE_128 | NTLMSSP_TARGET_TYPE_SERVER |
                           NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_NTLM |
                           NTLMSSP_NEGOTIATE_OEM | NTLMSSP_NEGOTIATE_UNICODE;
    ASSERT_TRUE(ParseNtlmChallenge(ChallengeMessage(flags, "0123456789abcdef"), challenge));
    TqmNtlmAuthInput input;
    input.User = "User";
    input.Domain = "Domain";
    input.Password = "Password";
    input.Workstation = "COMPUTER";
    // Both values are fixed so that the resulting message can be compared with published bytes.
    std::fill(std::begin(input.ClientChallenge), std::end(input.ClientChallenge), 0xaa);
    std::fill(std::begin(input.ExportedSessionKey), std::end(input.ExportedSessionKey), 0x55);
    TqmByteArray message = NtlmAuthenticateMessage(challenge, input);

    // The LM answer is a 16-byte proof followed by the 8-byte client challenge, seen here as the
    // run of aa.
    EXPECT_EQ(Hex(Field(message, LmField)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    TqmByteArray nt = Field(message, NtField);
    // The NT answer is longer than this; the 16-byte proof at its start is what gets compared.
    EXPECT_EQ(Hex(TqmByteArray(nt.begin(), nt.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
    // Holds the exported session key in encrypted form, which is sent because the flags ask for
    // key exchange.
    EXPECT_EQ(Hex(Field(message, KeyField)), "c5dad2544fc9799094ce1ce90bc9d03e");
    EXPECT_EQ(Field(message, DomainField), Utf16("Domain"));
    EXPECT_EQ(Field(message, UserField), Utf16("User"));
}

bool HaveReference() {
    // Looks for the interpreter first, so no shell is started without it. The import must then
    // succeed, which shows as exit status 0.
    return access("/usr/bin/python3", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import ntlm_auth' 2>/dev/null") == 0;
}

// OpenSSL 3 keeps MD4, which the reference needs, in its legacy provider.
std::string LegacyOpenSslConfig() {
    // The static makes the lambda run once per process; later calls return the same path. If no
    // directory can be made, the file goes straight into /tmp.
    static const std::string path = [] {
        char dir[] = "/tmp/qm-ntlm-XXXXXX";
        std::string made = mkdtemp(dir) != nullptr ? dir : "/tmp";
        std::string file = made + "/openssl.cnf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a Python process reads it.
        std::ofstream(file) << "openssl_conf = openssl_init\n[openssl_init]\n"
                               "providers = provider_sect\n[provider_sect]\n"
                               "default = default_sect\nlegacy = legacy_sect\n"
                               "[default_sect]\nactivate = 1\n[legacy_sect]\nactivate = 1\n";
        return file;
    }();
    return path;
}

// Returns what the script prints, without the line end. The arguments pass through a shell, so the
// caller quotes what needs it. If the command cannot be started the result is empty and the
// comparison in the test fails.
std::string Reference(const std::string& arguments) {
    std::string command = "OPENSSL_CONF=" + LegacyOpenSslConfig() + " /usr/bin/python3 " +
                          QM_SOURCE_DIR "/tests/security/qmSspiAuthReference.py " + arguments;
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
        output.pop_back();
    return output;
}

// Keeps characters such as # from the shell and turns an empty text into '', so that an empty
// domain or password still counts as an argument. The text itself must not contain a single quote.
std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

TEST(qmSspiAuth, AuthenticateMessageEqualsReferenceImplementation) {
    if (!HaveReference())
        GTEST_SKIP() << "python3-ntlm-auth is not installed";
    // Servers that offer Unicode also set OEM here: the reference removes the OEM
    // flag from its answer without looking whether it was set.
    const uint32_t common = NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_ALWAYS_SIGN |
                            NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_REQUEST_TARGET |
                            NTLMSSP_TARGET_TYPE_DOMAIN;
    // The cases differ in what changes the shape of the answer: time stamp, key exchange, Unicode
    // or OEM texts, and names outside ASCII.
    const struct {
        const char* Name;
        uint32_t Flags;
        uint64_t ServerTimeStamp;
        std::string User, Domain, Password;
    } cases[] = {
        {"time stamp, MIC and key exchange",
         common | NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM | NTLMSSP_NEGOTIATE_KEY_EXCH |
             NTLMSSP_NEGOTIATE_128,
         0x01d9b2c3d4e5f607ULL, "alice", "EXAMPLE", "Secret#1"},
        {"no time stamp, no key exchange",
         common | NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM, 0, "Bob", "corp", "pässword"},
        {"non-ASCII user name", common | NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM, 0,
         "jürgen.öberg", "Straße", "ключ"},
        {"OEM texts and an empty domain", common | NTLMSSP_NEGOTIATE_OEM, 0, "carol", "", ""},
    };
    for (const auto& c : cases) {
        TqmNtlmChallenge challenge;
        ASSERT_TRUE(ParseNtlmChallenge(
            ChallengeMessage(c.Flags, "8899aabbccddeeff", c.ServerTimeStamp), challenge));
        TqmNtlmAuthInput input;
        input.User = c.User;
        input.Domain = c.Domain;
        input.Password = c.Password;
        input.Workstation = "WS01";
        // Client challenge, session key and time stamp are fixed and given to both sides;
        // otherwise the two messages could not be equal.
        TqmByteArray clientChallenge = FromHex("0102030405060708");
        TqmByteArray sessionKey = FromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
        std::copy(clientChallenge.begin(), clientChallenge.end(), input.ClientChallenge);
        std::copy(sessionKey.begin(), sessionKey.end(), input.ExportedSessionKey);
        input.TimeStamp = 0x01d9000011112222ULL;
        // The reference needs the first message as well, because the MIC is computed over all
        // three messages.
        input.NegotiateMessage = NtlmNegotiateMessage();
        std::string expected = Reference(
            "compute " + Hex(input.NegotiateMessage) + " " + Hex(challenge.Message) + " " +
            Quoted(c.User) + " " + Quoted(c.Password) + " " + Quoted(c.Domain) +
            " WS01 0102030405060708 " + std::to_string(input.TimeStamp) + " " + Hex(sessionKey));
        // Compares the complete message, so a difference in flags, offsets or field order fails as
        // well as a wrong proof.
        EXPECT_EQ(Hex(NtlmAuthenticateMessage(challenge, input)), expected) << c.Name;
    }
}

// Keeps the three messages as hex, ready for the command line of the reference. The two flags
// start as the opposite of what a good exchange returns.
struct TExchange {
    std::string Negotiate;
    std::string Challenge;
    std::string Authenticate;
    bool FirstComplete = true;
    bool SecondComplete = false;
};

// Runs the client calling order: an empty stream first, then the challenge.
TExchange RunExchange(TqmNtAuthClientSspi& sspi, TqmAuthIdentity* identity) {
    TExchange result;
    TMemoryStream stream;
    // The empty stream asks for the first message, which NextToken leaves in the same stream. The
    // identity may be null, which means the logged-on user.
    result.FirstComplete = sspi.NextToken("NTLM", stream, identity, "mail.example.org");
    TqmByteArray negotiate(stream.Memory(), stream.Memory() + stream.Size());
    result.Negotiate = Hex(negotiate);
    TqmByteArray challenge =
        ChallengeMessage(NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM |
                             NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_KEY_EXCH |
                             NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY,
                         "1122334455667788", 0x01d9b2c3d4e5f607ULL);
    result.Challenge = Hex(challenge);
    // The stream still holds the negotiate message, which must go before the challenge is written.
    stream.Clear();
    stream.WriteBuffer(challenge.data(), int64_t(challenge.size()));
    // Writing leaves the position at the end; it goes back to 0 so that the challenge is read from
    // its start.
    stream.SetPosition(0);
    result.SecondComplete = sspi.NextToken("NTLM", stream, identity, "mail.example.org");
    // The answer must be left rewound, so that a caller can read and send it at once.
    EXPECT_EQ(stream.Position(), 0);
    result.Authenticate = Hex(TqmByteArray(stream.Memory(), stream.Memory() + stream.Size()));
    return result;
}

TEST(qmSspiAuth, NextTokenRunsTheExchange) {
    TqmNtAuthClientSspi sspi;
    TqmAuthIdentity identity("EXAMPLE\\alice", "Secret#1");
    TExchange exchange = RunExchange(sspi, &identity);
    EXPECT_FALSE(exchange.FirstComplete);
    EXPECT_TRUE(exchange.SecondComplete);
    // The 24 digits are 12 bytes: the signature with its zero byte, then the message type as a
    // little-endian number, 1 here and 3 for the answer.
    EXPECT_EQ(exchange.Negotiate.substr(0, 24), "4e544c4d5353500001000000");
    EXPECT_EQ(exchange.Authenticate.substr(0, 24), "4e544c4d5353500003000000");
    if (HaveReference()) {
        // The reference receives all three messages with the credentials and has to print the
        // client's last message unchanged.
        EXPECT_EQ(Reference("verify " + exchange.Negotiate + " " + exchange.Challenge +
                            " alice 'Secret#1' EXAMPLE " + exchange.Authenticate),
                  exchange.Authenticate);
    }

    // The context is finished: another token is out of sequence.
    TMemoryStream stream("more");
    try {
        // The exchange ended with the second call, and a finished context takes no further token.
        sspi.NextToken("NTLM", stream, &identity, "");
        FAIL() << "no error";
    } catch (const EqmSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), SEC_E_OUT_OF_SEQUENCE);
    }
}

TEST(qmSspiAuth, RejectedChallengeAndUnknownPackage) {
    TqmNtAuthClientSspi sspi;
    TqmAuthIdentity identity("user", "pw");
    TMemoryStream stream;
    // Creates the credentials and the context that the bad tokens below are fed to.
    sspi.NextToken("NTLM", stream, &identity, "");
    // Three bad tokens: the signature without its zero byte, a challenge cut off after 17 bytes,
    // and a message of type 3 where type 2 is due. The length 12 is given because the text
    // contains zero bytes and would otherwise end at the first one.
    for (std::string garbage :
         {std::string("NTLMSSP"), std::string("NTLMSSP\0\2\0\0\0", 12) + "short",
          std::string("NTLMSSP\0\3\0\0\0", 12) + std::string(40, 'x')}) {
        stream.Clear();
        stream.WriteString(garbage);
        stream.SetPosition(0);
        try {
            sspi.NextToken("NTLM", stream, &identity, "");
            FAIL() << "accepted " << garbage.size() << " bytes";
        } catch (const EqmSSPIError& e) {
            EXPECT_EQ(e.ErrorCode(), SEC_E_INVALID_TOKEN);
            EXPECT_STREQ(e.what(), "The token supplied to the function is invalid");
        }
        // A rejected token leaves credentials and context in place, so the next round can go on
        // with the same object.
        EXPECT_TRUE(sspi.HasCredentials());
        EXPECT_TRUE(sspi.HasContext());
    }
    // A challenge whose target info points past its end.
    TqmByteArray bad = ChallengeMessage(NTLMSSP_NEGOTIATE_UNICODE, "0000000000000000");
    // Byte 40 is the low byte of the info length. It changes from 36 to 255, and 68 + 255 = 323
    // lies far behind the end of the 104-byte message.
    bad[40] = 0xFF;
    TqmNtlmChallenge challenge;
    EXPECT_FALSE(ParseNtlmChallenge(bad, challenge));

    stream.Clear();
    try {
        // The package name is checked even though this object already holds an NTLM context.
        sspi.NextToken("Kerberos", stream, &identity, "");
        FAIL() << "no error";
    } catch (const EqmSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), SEC_E_SECPKG_NOT_FOUND);
    }
}

TEST(qmSspiAuth, IdentityParsesDomainAndUser) {
    // A backslash takes precedence as the separator, so "a/b\c" has the domain "a/b". A slash
    // separates when there is no backslash, and without either the domain is empty.
    const struct {
        const char* Name;
        const char* Domain;
        const char* User;
    } cases[] = {
        {"CORP\\alice", "CORP", "alice"}, {"CORP/alice", "CORP", "alice"}, {"alice", "", "alice"},
        {"a/b\\c", "a/b", "c"},           {"a\\b/c", "a", "b/c"},          {"\\alice", "", "alice"},
    };
    for (const auto& c : cases) {
        TqmAuthIdentity identity(c.Name, "pw");
        EXPECT_EQ(identity.Domain(), c.Domain) << c.Name;
        EXPECT_EQ(identity.User(), c.User) << c.Name;
    }
    TqmAuthIdentity identity("CORP\\alice", "");
    SEC_WINNT_AUTH_IDENTITY_A* record = identity.GetIdentity();
    EXPECT_STREQ(record->User, "alice");
    // Lengths count the characters without the terminator.
    EXPECT_EQ(record->UserLength, 5u);
    EXPECT_STREQ(record->Domain, "CORP");
    // An empty password becomes a null pointer with length 0, not a pointer to an empty string.
    EXPECT_EQ(record->Password, nullptr);
    EXPECT_EQ(record->PasswordLength, 0u);
    EXPECT_EQ(record->Flags, SEC_WINNT_AUTH_IDENTITY_ANSI);
    // The record is read again after this call, so clearing empties the same record and does not
    // release it.
    identity.ClearIdentity();
    EXPECT_EQ(record->User, nullptr);
    EXPECT_EQ(record->UserLength, 0u);
}

std::string Base64(const TqmByteArray& bytes) {
    // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminator: 40 bytes need 4 * 14 + 1 = 57. The resize below drops the terminator again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, 0);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

TqmByteArray FromBase64(const std::string& text) {
    TqmByteArray out(text.size(), 0);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            int(text.size()));
    // The block decoder counts the padding as zero bytes.
    size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
    // "QQ==" decodes to a count of 3 with a padding of 2, which leaves 1 byte. Text that cannot be
    // decoded gives a negative count and so an empty array.
    out.resize(n < 0 ? 0 : size_t(n) - padding);
    return out;
}

// Samba's ntlm_auth as an NTLM server (the helper protocol Dovecot and Squid
// use), with a private configuration and one accepted password.
class TNtlmAuthServer {
public:
    // Reports no error itself: if a step fails, FPid stays or becomes 0 and Running returns false,
    // so the caller has to ask Running before Ask.
    explicit TNtlmAuthServer(const std::string& password) {
        char dir[] = "/tmp/qm-ntlm-smb-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        FDir = dir;
        std::ofstream(FDir + "/smb.conf")
            << "[global]\nlock directory = " << FDir << "\nstate directory = " << FDir
            << "\ncache directory = " << FDir << "\nprivate dir = " << FDir
            << "\nntlm auth = ntlmv1-permitted\n";
        // In each pair, index 0 is the reading end and index 1 the writing end.
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        // The child must not keep the writing end of its own input, or it would not see the end of
        // input when the parent closes its side.
        posix_spawn_file_actions_addclose(&actions, toChild[1]);
        posix_spawn_file_actions_addclose(&actions, fromChild[0]);
        std::string config = "--configfile=" + FDir + "/smb.conf";
        std::string secret = "--password=" + password;
        // The two strings must stay alive until the spawn call, since the array holds pointers
        // into them.
        const char* argv[] = {"/usr/bin/ntlm_auth", "--helper-protocol=squid-2.5-ntlmssp",
                              config.c_str(), secret.c_str(), nullptr};
        if (posix_spawn(&FPid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            FPid = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up the child's ends. With its own copy of the writing end open, Ask
        // would wait forever after the helper has ended.
        close(toChild[0]);
        close(fromChild[1]);
        // From here on the streams own the descriptors, and fclose in the destructor closes them.
        FIn = fdopen(toChild[1], "w");
        FOut = fdopen(fromChild[0], "r");
    }
    ~TNtlmAuthServer() {
        if (FIn != nullptr)
            fclose(FIn); // end of input ends the helper
        if (FOut != nullptr)
            fclose(FOut);
        if (FPid > 0) {
            int status;
            // Asks without waiting whether the helper has ended. If it has not, it gets SIGTERM,
            // and the second, blocking call collects it so that no zombie process remains.
            if (waitpid(FPid, &status, WNOHANG) == 0) {
                kill(FPid, SIGTERM);
                waitpid(FPid, &status, 0);
            }
        }
        if (!FDir.empty())
            std::system(("rm -rf '" + FDir + "'").c_str());
    }
    bool Running() const { return FPid > 0 && FIn != nullptr && FOut != nullptr; }

    // Sends "KIND base64" and returns the answer line.
    std::string Ask(const std::string& kind, const TqmByteArray& token) {
        // The protocol is one line per message. EVP_EncodeBlock puts no line breaks into its
        // output, so the token stays on that line.
        std::fprintf(FIn, "%s %s\n", kind.c_str(), Base64(token).c_str());
        // The stream to a pipe is buffered. Without the flush the helper would not get the
        // request, and both sides would wait for each other.
        std::fflush(FIn);
        char line[8192];
        // Waits for a full line; end of file, as when the helper has ended, gives an empty answer.
        if (std::fgets(line, sizeof line, FOut) == nullptr)
            return {};
        std::string answer(line);
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r'))
            answer.pop_back();
        return answer;
    }

private:
    std::string FDir;
    pid_t FPid = 0;
    FILE* FIn = nullptr;
    FILE* FOut = nullptr;
};

TEST(qmSspiAuth, SambaAcceptsTheExchange) {
    if (access("/usr/bin/ntlm_auth", X_OK) != 0)
        GTEST_SKIP() << "ntlm_auth (winbind) is not installed";
    // The server accepts "Secret#1" in both cases while the client's password changes, so the
    // second case shows that the server does check it.
    const struct {
        const char* Password;
        const char* Answer;
    } cases[] = {{"Secret#1", "AF"}, {"wrong", "NA"}};
    for (const auto& c : cases) {
        TNtlmAuthServer server("Secret#1");
        ASSERT_TRUE(server.Running());
        TqmNtAuthClientSspi sspi;
        TqmAuthIdentity identity("EXAMPLE\\alice", c.Password);
        TMemoryStream stream;
        ASSERT_FALSE(sspi.NextToken("NTLM", stream, &identity, "localhost"));
        // YR hands over the client's first message. The server answers "TT " and its challenge in
        // Base64, hence the substr(3) below.
        std::string reply =
            server.Ask("YR", TqmByteArray(stream.Memory(), stream.Memory() + stream.Size()));
        ASSERT_EQ(reply.substr(0, 3), "TT ") << reply;
        TqmByteArray challenge = FromBase64(reply.substr(3));
        stream.Clear();
        stream.WriteBuffer(challenge.data(), int64_t(challenge.size()));
        stream.SetPosition(0);
        // Succeeds for the wrong password too: the client just computes its answer, and the
        // verdict comes from the server's reply to KK.
        ASSERT_TRUE(sspi.NextToken("NTLM", stream, &identity, "localhost"));
        reply = server.Ask("KK", TqmByteArray(stream.Memory(), stream.Memory() + stream.Size()));
        EXPECT_EQ(reply.substr(0, 2), c.Answer) << c.Password << ": " << reply;
    }
}

// Gives each test a directory of its own for the credentials file, whose path the code under test
// finds in the environment.
class qmSspiAuthUserFile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qm-ntlm-user-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        FDir = dir;
        FFile = FDir + "/credentials";
    }
    void TearDown() override {
        // The environment belongs to the whole process, so the variable is removed to keep it from
        // later tests. The file goes before the directory because rmdir removes empty directories
        // only.
        unsetenv("NTLM_USER_FILE");
        std::remove(FFile.c_str());
        rmdir(FDir.c_str());
    }
    void WriteFile(const std::string& text, mode_t mode) {
        // The temporary stream has written and closed the file when the statement ends, before the
        // mode is set and the path published.
        std::ofstream(FFile) << text;
        chmod(FFile.c_str(), mode);
        setenv("NTLM_USER_FILE", FFile.c_str(), 1);
    }
    std::string FDir, FFile;
};

TEST_F(qmSspiAuthUserFile, LoggedOnUserComesFromTheFile) {
    // Comment and empty lines are skipped and the first credential line is used, not that of bob.
    // Its first two colons separate the parts, so the password keeps its own colon; the carriage
    // return is not part of it.
    WriteFile("# the logged-on user\n\nEXAMPLE:alice:Secret#1:with colon\r\nOTHER:bob:x\n", 0600);
    TqmNtAuthClientSspi sspi;
    TExchange exchange = RunExchange(sspi, nullptr);
    TqmByteArray message = FromHex(exchange.Authenticate);
    EXPECT_EQ(Field(message, DomainField), Utf16("EXAMPLE"));
    EXPECT_EQ(Field(message, UserField), Utf16("alice"));
    if (HaveReference()) {
        EXPECT_EQ(Reference("verify " + exchange.Negotiate + " " + exchange.Challenge +
                            " alice 'Secret#1:with colon' EXAMPLE " + exchange.Authenticate),
                  exchange.Authenticate);
    }
}

TEST_F(qmSspiAuthUserFile, WithoutUsableFileAcquireCredentialsFails) {
    // The second file holds a valid line and is refused for its mode 0644 alone; the third has the
    // right mode but no line that can be used.
    const struct {
        const char* Name;
        const char* Text;
        mode_t Mode;
        bool SetVariable;
    } cases[] = {
        {"no variable", "", 0600, false},
        {"readable by others", "D:alice:pw\n", 0644, true},
        {"no credential line", "# nothing\nnot a line\n", 0600, true},
    };
    for (const auto& c : cases) {
        WriteFile(c.Text, c.Mode);
        // WriteFile has set the variable, so the case without one has to remove it again.
        if (!c.SetVariable)
            unsetenv("NTLM_USER_FILE");
        TqmNtAuthClientSspi sspi;
        TMemoryStream stream;
        try {
            // The null identity is what sends NextToken to the file.
            sspi.NextToken("NTLM", stream, nullptr, "");
            // Unlike FAIL this does not return, so the remaining cases still run.
            ADD_FAILURE() << c.Name << ": no error";
        } catch (const EqmSSPIError& e) {
            EXPECT_EQ(e.ErrorCode(), -4) << c.Name;
            EXPECT_STREQ(e.what(), "AcquireCredentials failed") << c.Name;
        }
    }
}

TEST(qmSspi, ErrorTextsAndFallbacks) {
    const std::pair<int, const char*> suite[] = {
        {-1, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
        {-2, "Could not get security initialization routine"},
        {-3, "Could not initialize the security package"},
        {-4, "AcquireCredentials failed"},
        {-5, "None of needed security package was found"},
        {-6, "Could not query package information"},
        {-9, "Error querying local certificate"},
        {-11, "Error occured when authenticating server credentials"},
        {-12, "Not supported"},
        {20, "Out of memory"},
    };
    for (const auto& [code, text] : suite) {
        // Starts as the opposite of the expected value, so the function must set it. The unknown
        // code below starts from true for the same reason.
        bool known = false;
        EXPECT_EQ(GetSspiErrorText(code, known), text);
        EXPECT_TRUE(known);
    }
    bool known = true;
    EXPECT_EQ(GetSspiErrorText(SecStatus(0x80091234), known),
              "The unknown error was occured: 80091234");
    EXPECT_FALSE(known);
    EXPECT_EQ(GetSspiErrorMessage(SEC_E_LOGON_DENIED), "The logon attempt failed");
    try {
        // The status has no text of its own, so the text of the second code is used, while
        // ErrorCode still returns the status.
        RaiseSspiError(SecStatus(0x80091234), -11);
    } catch (const EqmSSPIError& e) {
        EXPECT_STREQ(e.what(), "Error occured when authenticating server credentials");
        EXPECT_EQ(e.ErrorCode(), SecStatus(0x80091234));
    }
    try {
        // This status has its own text, which takes precedence over that of -11.
        RaiseSspiError(SEC_E_INCOMPLETE_MESSAGE, -11);
    } catch (const EqmSSPIError& e) {
        EXPECT_STREQ(e.what(),
                     "The supplied message is incomplete. The signature was not verified");
    }
}

TEST(qmSspi, FunctionTableListsThePackages) {
    TqmSspi sspi;
    std::vector<TqmSecPkgInfo> packages;
    ASSERT_EQ(sspi.EnumerateSecurityPackages(packages), SEC_E_OK);
    std::vector<std::string> names;
    for (const auto& package : packages)
        names.push_back(package.Name);
    // Compares the order as well as the names.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Microsoft Unified Security Protocol Provider", "NTLM"}));
}

} // namespace
