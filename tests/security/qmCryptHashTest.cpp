/*
 * Runs the hash classes against known digests and checks their error and registration rules. A
 * digest is made by Init, then Update for the data, then Done; the tests vary this with input cut
 * into pieces, Done called twice and Update without Init. The published vectors reach the classes
 * by name through TqmConfig, while the later tests create the classes directly. The last tests
 * cover the error texts and the name registry itself.
 */
#include "postgauge/security/qmCryptHash.h"

#include <gtest/gtest.h>

#include <memory>

#include "postgauge/security/qmConfig.h"
#include "postgauge/security/qmCryptAPI.h"
#include "postgauge/security/qmCryptUtils.h"

using namespace qm;

namespace {

// Copies the characters without a terminator, so "" becomes an empty array.
TqmByteArray Bytes(const std::string& text) {
    return TqmByteArray(text.begin(), text.end());
}

// Calls Init itself, so a newly made hash can be passed in. The digest array starts empty, which
// leaves both its size and its content to Done.
std::string HexDigest(TqmHash& hash, const std::string& text) {
    hash.Init();
    hash.Update(Bytes(text));
    TqmByteArray digest;
    hash.Done(digest);
    return DigestToLowerHex(digest);
}

struct TDigestCase {
    const char* Algorithm;
    std::string Input;
    const char* Digest;
};

// Looks the class up by name in a registry that lives just for this call; the returned hash
// outlives it. A name that is not registered gives a null pointer.
std::unique_ptr<TqmHash> MakeHash(const std::string& name) {
    TqmConfig config;
    config.SetType<TqmMd5>("md5");
    config.SetType<TqmSha1>("sha1");
    config.SetType<TqmSha256>("sha256");
    config.SetType<TqmMd4>("md4");
    std::unique_ptr<TqmConfigObject> object = config.CreateInstance(name);
    // A unique_ptr cannot be cast to a derived type directly, so the raw pointer is released, cast
    // and handed to a new owner.
    return std::unique_ptr<TqmHash>(dynamic_cast<TqmHash*>(object.release()));
}

// The three strings must stand above DigestCases: objects in one source file are initialised in
// the order of their definition, and the table copies them.
const std::string Alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Eight rounds of ten digits give 80 characters, more than one 64-byte block.
const std::string Digits80 = [] {
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += "1234567890";
    return s;
}();
// These 56 characters fill one block too far: with the padding byte and the 8-byte length they
// need 56 + 1 + 8 = 65 bytes, so the padding spills into a second block.
const std::string Fips448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// RFC 1321, RFC 1320, FIPS 180 examples.
const TDigestCase DigestCases[] = {
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5", Alnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5", Digits80, "57edf4a22be3c955ac49da2e2107b67a"},
    {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4", Digits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", Fips448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", Fips448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(qmCryptHash, DigestsMatchPublishedVectors) {
    for (const auto& c : DigestCases) {
        auto hash = MakeHash(c.Algorithm);
        // Has to be an ASSERT, because the next statement dereferences the pointer.
        ASSERT_TRUE(hash) << c.Algorithm;
        EXPECT_EQ(HexDigest(*hash, c.Input), c.Digest)
            << c.Algorithm << " of \"" << c.Input << "\"";
    }
}

TEST(qmCryptHash, MillionAsInUnevenPieces) {
    const std::pair<const char*, const char*> cases[] = {
        {"md5", "7707d6ae4e027c70eea2a935c2296f21"},
        {"sha1", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha256", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // 997 is no multiple of the 64-byte block, so the pieces end at shifting places inside a
    // block. One million bytes make 1003 full pieces (999991 bytes) and a last one of 9.
    TqmByteArray chunk(997, 'a');
    for (const auto& [name, expected] : cases) {
        auto hash = MakeHash(name);
        hash->Init();
        int left = 1000000;
        while (left > 0) {
            int count = std::min(left, int(chunk.size()));
            hash->Update(chunk, 0, count);
            left -= count;
        }
        TqmByteArray digest;
        hash->Done(digest);
        EXPECT_EQ(DigestToLowerHex(digest), expected) << name;
    }
}

// The identifiers are compared with plain numbers instead of named constants, so a changed
// constant in a header fails here.
TEST(qmCryptHash, SizesAndIdentifiers) {
    TqmMd5 md5;
    TqmSha1 sha1;
    TqmSha256 sha256;
    md5.Init();
    sha1.Init();
    sha256.Init();
    EXPECT_EQ(md5.GetHashSize(), 16);
    EXPECT_EQ(sha1.GetHashSize(), 20);
    EXPECT_EQ(sha256.GetHashSize(), 32);
    EXPECT_EQ(md5.GetAlgorithm(), 32771u);
    EXPECT_EQ(sha1.GetAlgorithm(), 32772u);
    EXPECT_EQ(sha256.GetAlgorithm(), 32780u);
    EXPECT_EQ(sha256.GetProviderName(), "Microsoft Enhanced RSA and AES Cryptographic Provider");
    EXPECT_EQ(sha256.GetProviderType(), 24u);
}

TEST(qmCryptHash, DoneReinitialisesAndUpdateRangeIsCut) {
    TqmMd5 md5;
    md5.Init();
    // The arguments are offset and count: 2 and 3 pick "abc" out of "xxabcxx".
    md5.Update(Bytes("xxabcxx"), 2, 3);
    TqmByteArray first, second;
    md5.Done(first);
    // Done has already started a new message, so this second call returns the digest of empty
    // input.
    md5.Done(second);
    EXPECT_EQ(DigestToLowerHex(first), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(DigestToLowerHex(second), "d41d8cd98f00b204e9800998ecf8427e");
    // A count past the end takes what is there instead of reading beyond it.
    md5.Update(Bytes("xabc"), 1, 100);
    // An offset of 5 lies behind the 3-byte array and adds nothing. The digest therefore stays
    // that of the "abc" taken from "xabc" above, and no new Init was needed after Done.
    md5.Update(Bytes("abc"), 5, 1);
    md5.Done(first);
    EXPECT_EQ(DigestToLowerHex(first), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(qmCryptHash, Md5HexHelper) {
    // The helper answers empty input with an empty string, not with the MD5 digest of an empty
    // message.
    EXPECT_EQ(GetMD5Hex(""), "");
    // The APOP example of RFC 1939.
    EXPECT_EQ(GetMD5Hex("<1896.697170952@dbc.mtview.ca.us>tanstaaf"),
              "c4c9334bac560ecc979e58001b3e22fb");
}

// A hash whose provider cannot give the algorithm (as a machine without the
// enhanced provider): the failing call is named in the error.
class TqmSha256OnBaseProvider : public TqmSha256 {
public:
    // Name and type are changed together while the algorithm stays that of TqmSha256, which this
    // provider does not offer.
    std::string GetProviderName() override { return MS_DEF_PROV; }
    uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};
// Changes the name alone and keeps the provider type of TqmSha256, so Init asks for a provider
// that does not exist.
class TqmHashOfUnknownProvider : public TqmSha256 {
public:
    std::string GetProviderName() override { return "No Such Provider"; }
};

TEST(qmCryptHash, ProviderFailuresRaiseCryptErrors) {
    TqmHashOfUnknownProvider unknown;
    try {
        unknown.Init();
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below cannot swallow it.
        FAIL() << "no error";
    } catch (const EqmCryptError& e) {
        EXPECT_NE(e.ErrorCode(), 0);
        EXPECT_NE(std::string(e.what()).find("unsupported"), std::string::npos) << e.what();
    }
    TqmSha256OnBaseProvider base;
    EXPECT_THROW(base.Init(), EqmCryptError);
    // Update before Init has no hash to feed.
    TqmMd5 fresh;
    EXPECT_THROW(fresh.Update(Bytes("abc")), EqmCryptError);
}

TEST(qmCryptHash, OwnMd4MatchesRfc1320) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {Alnum, "043f8582f241db351ce627e153e7f0e4"},
        {Digits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& [input, expected] : cases) {
        TqmMd4Context md4;
        // Fed in two uneven parts so that the block buffering is exercised.
        size_t half = input.size() / 3;
        // For the 80 digits the parts are 26 and 54 bytes, so the second call completes a block
        // begun by the first. For "" both parts are empty, and for "a" the first one is.
        md4.Update(reinterpret_cast<const uint8_t*>(input.data()), half);
        md4.Update(reinterpret_cast<const uint8_t*>(input.data()) + half, input.size() - half);
        uint8_t digest[16];
        // Final writes 16 bytes into the caller's buffer. The context is not used again; the next
        // case constructs its own.
        md4.Final(digest);
        EXPECT_EQ(DigestToLowerHex(TqmByteArray(digest, digest + 16)), expected) << input;
    }
}

TEST(qmCryptUtils, ErrorTexts) {
    // The system's text is used when there is one for the code, as for ENOENT. Code 0 and the
    // unknown 4000 fall back to the function name with the number.
    EXPECT_EQ(GetCryptErrorText(0, "CryptHashData"), "CryptHashData error - 0");
    EXPECT_EQ(GetCryptErrorText(ENOENT, "CryptAcquireContext"), "No such file or directory");
    EXPECT_EQ(GetCryptErrorText(4000, "CryptCreateHash"), "CryptCreateHash error - 4000");
    try {
        RaiseCryptErrorCode("boom", 7);
    } catch (const EqmCryptError& e) {
        EXPECT_STREQ(e.what(), "boom");
        EXPECT_EQ(e.ErrorCode(), 7);
    }
}

// Has nothing to do with hashes, so a dynamic_cast shows which registration is in force.
class TqmTestObject : public TqmConfigObject {};

TEST(qmConfig, RegistersReplacesAndRemovesClasses) {
    TqmConfig config;
    EXPECT_EQ(config.CreateInstance("sha1"), nullptr);
    config.SetType<TqmSha1>("sha1");
    // The temporary owner lives until the end of the statement, long enough for the comparison
    // with null.
    EXPECT_NE(dynamic_cast<TqmSha1*>(config.CreateInstance("SHA1").get()), nullptr);
    // Names are compared without regard to case, so "Sha1" replaces the entry made as "sha1" and
    // does not add a second one.
    config.SetType<TqmTestObject>("Sha1");
    EXPECT_NE(dynamic_cast<TqmTestObject*>(config.CreateInstance("sha1").get()), nullptr);
    // A null type removes the entry, and creating by that name gives null again.
    config.SetType("sha1", nullptr);
    EXPECT_EQ(config.CreateInstance("sha1"), nullptr);
    config.Values().Add("selector=mail");
    EXPECT_EQ(config.GetValue("Selector"), "mail");
    EXPECT_EQ(config.GetValue("missing"), "");
}

} // namespace
