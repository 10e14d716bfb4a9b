// Ed25519 keys and Ed25519-SHA256 signatures: the raw key forms, the key of a
// known seed, and signatures over the SHA-256 digest of the data.

#include "postgauge/dkim/qmEd25519.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "postgauge/text/qmEncoder.h"
#include "qmDkimTestTools.h"

using namespace qm;

namespace {

TqmByteArray FromBase64(const std::string& text) {
    return TqmEncoder::QuickDecodeBytes(text, cmBase64);
}

// The key pair of RFC 8032's first test vector, which RFC 8463 also uses.
const char* const Seed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const char* const PublicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// The raw private key is the 32-byte seed itself, so setting it has to derive the public half, and
// reading it back has to return the seed rather than a value expanded from it.
TEST(Ed25519KeyTest, TheSeedGivesItsPublicKey) {
    TqmEd25519Key key;
    key.Init();
    key.SetPrivateKey(FromBase64(Seed));
    EXPECT_EQ(key.GetPublicKey(), FromBase64(PublicKey));
    EXPECT_EQ(key.GetPrivateKey(), FromBase64(Seed));

    TqmEd25519Key generated;
    generated.GenerateKey();
    EXPECT_EQ(generated.GetPrivateKey().size(), 32u);
    EXPECT_NE(generated.GetPublicKey(), key.GetPublicKey());
}

TEST(Ed25519KeyTest, PrivateKeyInfoHoldsTheSeed) {
    // RFC 8410's PrivateKeyInfo: a fixed prefix, then the seed.
    TqmByteArray info = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    // The prefix has 16 bytes and the seed 32, 48 in all; the second prefix byte, 0x2e = 46,
    // counts what follows the first two.
    const TqmByteArray seed = FromBase64(Seed);
    info.insert(info.end(), seed.begin(), seed.end());
    TqmEd25519Key key;
    key.SetPrivateKeyInfo(info);
    EXPECT_EQ(key.GetPrivateKey(), seed);
    EXPECT_EQ(key.GetPublicKey(), FromBase64(PublicKey));

    TqmByteArray trailing = info;
    trailing.push_back(0);
    TqmByteArray otherType = info;
    otherType[11] = 0x71; // Ed448's OID
    // Only the first pass starts with a key loaded, and it shows that a refused import drops the
    // key held before. In trailing, 47 bytes follow a length of 46; seed alone has no DER around
    // it.
    for (const TqmByteArray& bad : {trailing, otherType, seed}) {
        EXPECT_THROW(key.SetPrivateKeyInfo(bad), EqmCryptError);
        EXPECT_FALSE(key.HasKey());
    }
    // Empty input counts as a key that is not there and is checked apart from malformed DER.
    qmtest::ExpectKeyRequired([&] { key.SetPrivateKeyInfo({}); });
}

TEST(Ed25519KeyTest, MissingAndMisshapenKeys) {
    TqmEd25519Key key;
    key.Init();
    qmtest::ExpectKeyRequired([&] { key.GetPublicKey(); });
    qmtest::ExpectKeyRequired([&] { key.SetPublicKey({}); });
    EXPECT_THROW(key.SetPublicKey(TqmByteArray(31, 1)), EqmCryptError);
    EXPECT_THROW(key.SetPrivateKey(TqmByteArray(33, 1)), EqmCryptError);
    EXPECT_FALSE(key.HasKey());
    // With only the public half set, reading the private key and handing the key to a signer both
    // have to report a missing key.
    key.SetPublicKey(FromBase64(PublicKey));
    qmtest::ExpectKeyRequired([&] { key.GetPrivateKey(); });
    TqmSignatureEd25519Sha256 signer;
    signer.Init();
    qmtest::ExpectKeyRequired([&] { signer.SetPrivateKey(key); });
    qmtest::ExpectKeyRequired([&] { signer.Sign(); });
}

TEST(Ed25519SignatureTest, SignsTheDigestAndVerifies) {
    TqmEd25519Key key;
    key.SetPrivateKey(FromBase64(Seed));
    const TqmByteArray data = qmtest::Bytes("header hash input\r\n");

    TqmSignatureEd25519Sha256 signer;
    signer.Init();
    signer.SetPrivateKey(key);
    // The data has 19 bytes: the first call hashes 7 from offset 0, the second asks for 100 from
    // offset 7 and gets the 12 that are left.
    signer.Update(data, 0, 7);
    signer.Update(data, 7, 100); // cut to the array
    const TqmByteArray signature = signer.Sign();
    ASSERT_EQ(signature.size(), 64u);

    // The same as OpenSSL's Ed25519 over SHA-256(data): the data itself is not signed.
    TqmByteArray digest(32, 0);
    unsigned digestSize = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &digestSize, EVP_sha256(), nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // OpenSSL's Ed25519 takes no digest type, so that argument is null and the 32 digest bytes go
    // in as the message.
    EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key.Handle());
    EXPECT_EQ(
        EVP_DigestVerify(context, signature.data(), signature.size(), digest.data(), digest.size()),
        1);
    EVP_MD_CTX_free(context);

    TqmEd25519Key publicKey;
    publicKey.SetPublicKey(FromBase64(PublicKey));
    TqmSignatureEd25519Sha256 verifier;
    // One verifier serves both passes, so Init has to start a new hash; the changed text differs
    // only in its last byte.
    for (const bool changed : {false, true}) {
        verifier.Init();
        verifier.SetPublicKey(publicKey);
        verifier.Update(changed ? qmtest::Bytes("header hash input\r\r") : data);
        EXPECT_EQ(verifier.IsValid(signature), !changed);
    }
    verifier.Init();
    verifier.SetPublicKey(publicKey);
    verifier.Update(data);
    TqmByteArray broken = signature;
    broken[10] ^= 1;
    // Verify reports a mismatch by throwing, where IsValid returns false.
    EXPECT_THROW(verifier.Verify(broken), EqmCryptError);
}

} // namespace
