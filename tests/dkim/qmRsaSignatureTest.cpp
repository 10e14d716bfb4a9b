/*
 * Checks RSA signatures with SHA-1 and SHA-256 against the openssl command-line tool, in both
 * directions, and against the class itself. The Algorithms table drives most tests: a row names
 * the openssl digest option and creates the matching signature object. The fixture loads the
 * private key and writes Data to a file, so that openssl and the class work on the same bytes.
 * Signing runs Init, SetPrivateKey, Update, Sign; checking runs Init, SetPublicKey, Update, then
 * IsValid or Verify. Other tests cover reuse of one object, partial updates, missing keys and key
 * objects that offer only their DER forms.
 */
#include "postgauge/dkim/qmRsaSignature.h"

#include <gtest/gtest.h>

#include <memory>

#include "postgauge/security/qmCryptUtils.h"
#include "qmDkimTestTools.h"

using namespace qm;

using qmtest::Quote;

namespace {

// Create is a plain function pointer, so each use gets a fresh object through the common base
// class.
struct TAlgorithm {
    const char* Name;
    const char* Digest; // as the openssl tool names it
    std::unique_ptr<TqmSignatureRsa> (*Create)();
};

template <class T> std::unique_ptr<TqmSignatureRsa> Make() {
    return std::make_unique<T>();
}

// The order matters: tests use index 0 for SHA-1 and index 1 for SHA-256.
const TAlgorithm Algorithms[] = {
    {"rsa-sha1", "-sha1", &Make<TqmSignatureRsaSha1>},
    {"rsa-sha256", "-sha256", &Make<TqmSignatureRsaSha256>},
};

class RsaSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_OPENSSL_TOOL();
        Key.Init();
        Key.SetRsaPrivateKey(qmtest::ReadBytes(File("private.der")));
        qmtest::WriteText(File("data"), Data);
    }

    static std::string File(const char* name) { return qmtest::OpenSslKeyFiles()->File(name); }

    // Makes a new object for each call, so its result can serve as the reference when one object
    // is used several times.
    TqmByteArray SignWithOurs(const TAlgorithm& algorithm, const std::string& data) {
        auto signer = algorithm.Create();
        signer->Init();
        signer->SetPrivateKey(Key);
        signer->Update(data);
        return signer->Sign();
    }

    // Takes the key by its base class, so both TqmCryptApiRsaKey and the DER-only key below can be
    // passed.
    bool OurVerify(const TAlgorithm& algorithm, TqmRsaKey& key, const std::string& data,
                   const TqmByteArray& signature) {
        auto verifier = algorithm.Create();
        verifier->Init();
        verifier->SetPublicKey(key);
        verifier->Update(data);
        return verifier->IsValid(signature);
    }

    const std::string Data = "DKIM-Signature: v=1; a=rsa-sha256;\r\n\tb=\r\nFrom: a@example.org";
    TqmCryptApiRsaKey Key;
};

} // namespace

TEST_F(RsaSignatureTest, OursVerifyWithOpenSslAndTheReverse) {
    for (const TAlgorithm& algorithm : Algorithms) {
        SCOPED_TRACE(algorithm.Name);
        const TqmByteArray ours = SignWithOurs(algorithm, Data);
        // A signature is as long as the modulus: 2048 bits are 256 bytes.
        EXPECT_EQ(ours.size(), 256u);
        qmtest::WriteBytes(File("ours.sig"), ours);
        int status = 0;
        const std::string verified =
            qmtest::Run(std::string("openssl dgst ") + algorithm.Digest + " -verify " +
                            Quote(File("public.pem")) + " -signature " + Quote(File("ours.sig")) +
                            " " + Quote(File("data")) + " 2>&1",
                        status);
        EXPECT_EQ(status, 0) << verified;

        qmtest::Run(std::string("openssl dgst ") + algorithm.Digest + " -sign " +
                        Quote(File("key.pem")) + " -out " + Quote(File("theirs.sig")) + " " +
                        Quote(File("data")),
                    status);
        // Without this stop, a failed second run could leave the first algorithm's theirs.sig to
        // be read.
        ASSERT_EQ(status, 0);
        const TqmByteArray theirs = qmtest::ReadBytes(File("theirs.sig"));
        TqmCryptApiRsaKey publicKey;
        publicKey.Init();
        publicKey.SetPublicKeyInfo(qmtest::ReadBytes(File("spki.der")));
        EXPECT_TRUE(OurVerify(algorithm, publicKey, Data, theirs));
        // PKCS #1 v1.5 signatures are deterministic: the same bytes both ways.
        EXPECT_EQ(ours, theirs);
    }
}

TEST_F(RsaSignatureTest, ChangedDataOrSignatureFails) {
    TqmCryptApiRsaKey publicKey;
    publicKey.Init();
    publicKey.SetRsaPublicKey(qmtest::ReadBytes(File("public.der")));
    for (const TAlgorithm& algorithm : Algorithms) {
        SCOPED_TRACE(algorithm.Name);
        TqmByteArray signature = SignWithOurs(algorithm, Data);
        EXPECT_TRUE(OurVerify(algorithm, publicKey, Data, signature));
        std::string changed = Data;
        // Only the last character changes, from 'g' to 'x', so the check also shows that the end
        // of the data is hashed.
        changed.back() = 'x';
        EXPECT_FALSE(OurVerify(algorithm, publicKey, changed, signature));
        // With 255 bytes instead of 256 the length is wrong, and IsValid has to answer false
        // rather than throw.
        TqmByteArray shortened(signature.begin(), signature.end() - 1);
        EXPECT_FALSE(OurVerify(algorithm, publicKey, Data, shortened));
        signature[10] ^= 1;
        EXPECT_FALSE(OurVerify(algorithm, publicKey, Data, signature));

        auto verifier = algorithm.Create();
        verifier->Init();
        verifier->SetPublicKey(publicKey);
        verifier->Update(Data);
        EXPECT_THROW(verifier->Verify(signature), EqmCryptError);
    }
    // A signature of the other hash does not pass either.
    const TqmByteArray sha1 = SignWithOurs(Algorithms[0], Data);
    // The padded block in PKCS #1 v1.5 names its hash algorithm as well as holding the digest, so
    // a SHA-1 signature cannot match under SHA-256.
    EXPECT_FALSE(OurVerify(Algorithms[1], publicKey, Data, sha1));
}

// One object used again after Init: each signature and check stands alone,
// whether the key stays, changes kind (private, public) or is another one.
TEST_F(RsaSignatureTest, OneObjectAcrossInits) {
    TqmCryptApiRsaKey publicKey;
    publicKey.Init();
    publicKey.SetRsaPublicKey(qmtest::ReadBytes(File("public.der")));
    TqmCryptApiRsaKey otherKey;
    otherKey.SetKeyLength(1024);
    otherKey.Init();
    otherKey.GenerateKey();
    for (const TAlgorithm& algorithm : Algorithms) {
        SCOPED_TRACE(algorithm.Name);
        auto rsa = algorithm.Create();
        // Both lambdas work on the one rsa object and begin with Init. If an earlier hash were
        // kept, the second signature would cover Data + Data + "2" and differ from the one a fresh
        // object makes.
        const auto sign = [&](TqmRsaKey& key, const std::string& data) {
            rsa->Init();
            rsa->SetPrivateKey(key);
            rsa->Update(data);
            return rsa->Sign();
        };
        const auto valid = [&](TqmRsaKey& key, const std::string& data,
                               const TqmByteArray& signature) {
            rsa->Init();
            rsa->SetPublicKey(key);
            rsa->Update(data);
            return rsa->IsValid(signature);
        };
        const TqmByteArray first = sign(Key, Data);
        const TqmByteArray second = sign(Key, Data + "2");
        EXPECT_EQ(first, SignWithOurs(algorithm, Data));
        EXPECT_EQ(second, SignWithOurs(algorithm, Data + "2"));
        EXPECT_TRUE(valid(publicKey, Data, first));
        EXPECT_FALSE(valid(publicKey, Data, second));
        EXPECT_TRUE(valid(publicKey, Data + "2", second));
        // A switch to another key has to take effect at once; a key kept from the call before
        // would let this check pass.
        EXPECT_FALSE(valid(otherKey, Data, first));
        const TqmByteArray other = sign(otherKey, Data);
        EXPECT_TRUE(valid(otherKey, Data, other));
        EXPECT_FALSE(valid(publicKey, Data, other));
        // Back to the first key after the other one was used for signing and checking.
        EXPECT_TRUE(valid(publicKey, Data, first));
    }
}

TEST_F(RsaSignatureTest, UpdateInPiecesAndRanges) {
    const TAlgorithm& algorithm = Algorithms[1];
    auto signer = algorithm.Create();
    signer->Init();
    signer->SetPrivateKey(Key);
    const TqmByteArray padded = qmtest::Bytes("xx" + Data + "yy");
    // The arguments are offset and count: offset 2 skips "xx" and takes the first 10 bytes of
    // Data, and the next call goes on at 12.
    signer->Update(padded, 2, 10);
    signer->Update(padded, 12, int(padded.size()));
    // The second range runs past the end and is cut to it: "yy" is hashed too.
    EXPECT_EQ(signer->Sign(), SignWithOurs(algorithm, Data + "yy"));
}

TEST_F(RsaSignatureTest, KeyRequired) {
    TqmSignatureRsaSha256 signature;
    signature.Init();
    TqmCryptApiRsaKey empty;
    empty.Init();
    qmtest::ExpectKeyRequired([&] { signature.SetPrivateKey(empty); });
    qmtest::ExpectKeyRequired([&] { signature.SetPublicKey(empty); });
    // The refused setters above must leave the object without a key, so Sign and IsValid report
    // the missing key, even for a signature of only three bytes.
    qmtest::ExpectKeyRequired([&] { signature.Sign(); });
    qmtest::ExpectKeyRequired([&] { signature.IsValid({1, 2, 3}); });
    TqmCryptApiRsaKey publicOnly;
    publicOnly.Init();
    publicOnly.SetPublicKeyInfo(qmtest::ReadBytes(File("spki.der")));
    qmtest::ExpectKeyRequired([&] { signature.SetPrivateKey(publicOnly); });
}

namespace {

// A key object of another kind: only its DER forms reach the signature.
class TDerOnlyKey : public TqmRsaKey {
public:
    // Holds a reference and owns nothing, so the inner key must outlive this object. The three DER
    // getters pass through to it; the setters do nothing and GetRsaKey leaves its arguments as
    // they were.
    explicit TDerOnlyKey(TqmCryptApiRsaKey& inner) : FInner(inner) {}
    void Init() override {}
    void GenerateKey() override {}
    TqmByteArray GetRsaPrivateKey() override { return FInner.GetRsaPrivateKey(); }
    TqmByteArray GetRsaPublicKey() override { return FInner.GetRsaPublicKey(); }
    TqmByteArray GetPublicKeyInfo() override { return FInner.GetPublicKeyInfo(); }
    void SetRsaPrivateKey(const TqmByteArray&) override {}
    void SetPrivateKeyInfo(const TqmByteArray&) override {}
    void SetRsaPublicKey(const TqmByteArray&) override {}
    void SetPublicKeyInfo(const TqmByteArray&) override {}
    void SetRsaKey(const TqmByteArray&, const TqmByteArray&) override {}
    void GetRsaKey(TqmByteArray&, TqmByteArray&) override {}

private:
    TqmCryptApiRsaKey& FInner;
};

} // namespace

// The same object serves for signing and for checking. The result must equal the one made with the
// inner key directly, so the way through DER may not alter the key.
TEST_F(RsaSignatureTest, KeysOfAnotherKindGoThroughTheirDerForms) {
    TDerOnlyKey other(Key);
    const TAlgorithm& algorithm = Algorithms[1];
    auto signer = algorithm.Create();
    signer->Init();
    signer->SetPrivateKey(other);
    signer->Update(Data);
    const TqmByteArray signature = signer->Sign();
    EXPECT_EQ(signature, SignWithOurs(algorithm, Data));
    EXPECT_TRUE(OurVerify(algorithm, other, Data, signature));
}
