/*
 * Checks the RSA key object against the openssl command-line tool: DER written by one side has to
 * be read by the other and come back byte for byte. The RsaKeyTest fixture gives each test its own
 * Key, while the reference files come from the directory behind Dir(). Imports take their bytes
 * from Form(); exports go through OpenSslRewrite(), which writes them to a file, runs openssl and
 * reads the result. Further tests treat modulus and exponent as plain numbers, ask for absent
 * keys, and feed in DER that has to be refused and leave no key behind.
 */
#include "postgauge/dkim/qmRsaKey.h"

#include <gtest/gtest.h>

#include <memory>

#include "postgauge/security/qmCryptUtils.h"
#include "postgauge/text/qmUtils.h"
#include "qmDkimTestTools.h"

using namespace qm;

using qmtest::ExpectKeyRequired;
using qmtest::Quote;

namespace {

// Takes two digits at a time and drops an odd last one, so "0A1" gives the single byte 0x0A. A
// pair that does not start with a hex digit makes std::stoi throw.
TqmByteArray Hex(std::string_view hex) {
    TqmByteArray bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// The openssl tool's key in every form the tests compare with.
class RsaKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_OPENSSL_TOOL();
        Key.Init();
    }

    static const qmtest::TTempDir* Dir() { return qmtest::OpenSslKeyFiles(); }
    static TqmByteArray Form(const char* name) { return qmtest::ReadBytes(Dir()->File(name)); }
    static std::string ModulusHex() { return qmtest::ReadText(Dir()->File("modulus.hex")); }

    // What the openssl tool makes of DER bytes given with the options.
    static TqmByteArray OpenSslRewrite(const TqmByteArray& der, const std::string& options) {
        const std::string in = Dir()->File("in.der");
        const std::string out = Dir()->File("out.der");
        // Removes the output of the run before, so that it cannot be read as the result of this
        // one.
        std::filesystem::remove(out);
        qmtest::WriteBytes(in, der);
        int status = 0;
        qmtest::Run("openssl " + options + " -inform DER -in " + Quote(in) + " -outform DER -out " +
                        Quote(out) + " 2>/dev/null",
                    status);
        // A failed run gives an empty array, which then differs from the expected DER in the
        // caller's comparison.
        return status == 0 ? qmtest::ReadBytes(out) : TqmByteArray{};
    }

    TqmCryptApiRsaKey Key;
};

} // namespace

// A number made only of zeros stays as it is, zeros after the first other byte are kept, and 0x80
// gets no zero in front although its top bit is set.
TEST(BigIntegerHelperTest, TrimLeadingZeros) {
    const struct {
        TqmByteArray In, Out;
    } cases[] = {
        {{0, 0, 1, 2}, {1, 2}}, {{0, 0}, {0, 0}}, {{}, {}}, {{1, 0}, {1, 0}}, {{0, 0x80}, {0x80}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TqmBigIntegerHelper::TrimLeadingZeros(c.In), c.Out) << BytesToHex(c.In);
}

TEST_F(RsaKeyTest, ImportedFormsExportAsOpenSslWroteThem) {
    // Each row pairs a file with the setter that reads that form and the getter that writes it.
    // DER has one encoding for a value, so the bytes can be compared directly.
    const struct {
        const char* File;
        void (TqmCryptApiRsaKey::*Set)(const TqmByteArray&);
        TqmByteArray (TqmCryptApiRsaKey::*Get)();
    } forms[] = {
        {"private.der", &TqmCryptApiRsaKey::SetRsaPrivateKey, &TqmCryptApiRsaKey::GetRsaPrivateKey},
        {"public.der", &TqmCryptApiRsaKey::SetRsaPublicKey, &TqmCryptApiRsaKey::GetRsaPublicKey},
        {"spki.der", &TqmCryptApiRsaKey::SetPublicKeyInfo, &TqmCryptApiRsaKey::GetPublicKeyInfo},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.File);
        Key.Init();
        (Key.*form.Set)(Form(form.File));
        EXPECT_EQ(Key.KeyLength(), 2048);
        EXPECT_EQ((Key.*form.Get)(), Form(form.File));
        // Every form carries the public key in both public forms.
        EXPECT_EQ(Key.GetRsaPublicKey(), Form("public.der"));
        EXPECT_EQ(Key.GetPublicKeyInfo(), Form("spki.der"));
        TqmByteArray modulus, exponent;
        Key.GetRsaKey(modulus, exponent);
        // The modulus comes out without the leading zero byte that DER puts before a number whose
        // top bit is set; the exponent 65537 is 1, 0, 1.
        EXPECT_EQ(BytesToHex(modulus), ModulusHex());
        EXPECT_EQ(exponent, (TqmByteArray{1, 0, 1}));
    }
}

TEST_F(RsaKeyTest, PrivateKeyInfoImportsTheSameKey) {
    const TqmByteArray info = OpenSslRewrite(Form("private.der"), "pkcs8 -topk8 -nocrypt");
    // An empty array means openssl failed; stopping here keeps that from showing up as an import
    // error.
    ASSERT_FALSE(info.empty());
    Key.SetPrivateKeyInfo(info);
    EXPECT_TRUE(Key.HasPrivateKey());
    EXPECT_EQ(Key.KeyLength(), 2048);
    EXPECT_EQ(Key.GetRsaPrivateKey(), Form("private.der"));
}

TEST_F(RsaKeyTest, GeneratedKeyIsReadByOpenSsl) {
    Key.SetKeyLength(1024);
    Key.GenerateKey();
    EXPECT_EQ(Key.KeyLength(), 1024);
    const TqmByteArray privateKey = Key.GetRsaPrivateKey();
    // The -traditional option asks for PKCS #1 output, the form GetRsaPrivateKey gives; without it
    // newer openssl tools write PKCS #8 and the bytes would differ.
    EXPECT_EQ(OpenSslRewrite(privateKey, "rsa -traditional"), privateKey);
    qmtest::WriteBytes(Dir()->File("generated.der"), privateKey);
    int status = 0;
    EXPECT_EQ(qmtest::Run("openssl rsa -check -noout -inform DER -in " +
                              Quote(Dir()->File("generated.der")) + " 2>&1",
                          status),
              "RSA key ok\n");
    const TqmByteArray publicKey = Key.GetRsaPublicKey();
    EXPECT_EQ(OpenSslRewrite(publicKey, "rsa -RSAPublicKey_in -RSAPublicKey_out"), publicKey);
    const TqmByteArray info = Key.GetPublicKeyInfo();
    EXPECT_EQ(OpenSslRewrite(info, "pkey -pubin"), info);
    // The private key's public half, as openssl derives it.
    EXPECT_EQ(OpenSslRewrite(privateKey, "rsa -pubout"), info);
}

TEST_F(RsaKeyTest, ModulusAndExponent) {
    TqmByteArray modulus = Hex(ModulusHex());
    // Two zero bytes in front make 258 bytes, yet the length must still be 2048 bits and the
    // exported key the same as without them.
    modulus.insert(modulus.begin(), {0, 0});
    Key.SetRsaKey(modulus, {1, 0, 1});
    EXPECT_EQ(Key.KeyLength(), 2048);
    EXPECT_EQ(Key.GetPublicKeyInfo(), Form("spki.der"));
    TqmByteArray outModulus, outExponent;
    Key.GetRsaKey(outModulus, outExponent);
    EXPECT_EQ(outModulus, Hex(ModulusHex()));
    EXPECT_EQ(outExponent, (TqmByteArray{1, 0, 1}));
    // Exponents are whole big-endian numbers: padding does not shift them.
    const struct {
        TqmByteArray In, Out;
    } exponents[] = {{{3}, {3}},
                     {{0, 0, 1, 0, 1}, {1, 0, 1}},
                     {{0, 1, 0, 1}, {1, 0, 1}},
                     {{1, 0, 0, 0, 1}, {1, 0, 0, 0, 1}}};
    // The last exponent is 2^32 + 1 = 4294967297, which does not fit 32 bits, so it would come
    // back changed if it were held in such an integer.
    for (const auto& e : exponents) {
        Key.SetRsaKey(modulus, e.In);
        Key.GetRsaKey(outModulus, outExponent);
        EXPECT_EQ(outExponent, e.Out) << BytesToHex(e.In);
    }
    // A key built from modulus and exponent has no private half.
    ExpectKeyRequired([&] { Key.GetRsaPrivateKey(); });
}

TEST_F(RsaKeyTest, MissingKeys) {
    TqmByteArray modulus, exponent;
    ExpectKeyRequired([&] { Key.GetRsaPrivateKey(); });
    ExpectKeyRequired([&] { Key.GetRsaPublicKey(); });
    ExpectKeyRequired([&] { Key.GetPublicKeyInfo(); });
    ExpectKeyRequired([&] { Key.GetRsaKey(modulus, exponent); });
    ExpectKeyRequired([&] { Key.SetRsaPrivateKey({}); });
    ExpectKeyRequired([&] { Key.SetRsaPublicKey({}); });
    ExpectKeyRequired([&] { Key.SetPublicKeyInfo({}); });
    ExpectKeyRequired([&] { Key.SetRsaKey({}, {1, 0, 1}); });
    // A modulus of zeros only is a missing key too. TrimLeadingZeros leaves {0, 0} unchanged, so a
    // test for an empty array after trimming would not catch it.
    ExpectKeyRequired([&] { Key.SetRsaKey({0, 0}, {1, 0, 1}); });
    Key.SetPublicKeyInfo(Form("spki.der"));
    ExpectKeyRequired([&] { Key.GetRsaPrivateKey(); });
}

TEST_F(RsaKeyTest, MalformedDerIsRefusedAndLeavesNoKey) {
    TqmByteArray trailing = Form("spki.der");
    trailing.push_back(0);
    TqmByteArray truncated = Form("private.der");
    // Half the bytes remain while the outer DER length still announces them all.
    truncated.resize(truncated.size() / 2);
    int status = 0;
    qmtest::Run("openssl genpkey -algorithm ED25519 -outform DER -out " +
                    Quote(Dir()->File("ed25519.der")) + " 2>/dev/null",
                status);
    const TqmByteArray ed25519Info = qmtest::ReadBytes(Dir()->File("ed25519.der"));
    // The rows mix broken DER with sound DER of the wrong kind. The "garbage" row is a well-formed
    // sequence holding the integer 5, which is no public key info.
    const struct {
        const char* Name;
        void (TqmCryptApiRsaKey::*Set)(const TqmByteArray&);
        TqmByteArray Bytes;
    } cases[] = {
        {"garbage", &TqmCryptApiRsaKey::SetPublicKeyInfo, {0x30, 0x03, 0x02, 0x01, 0x05}},
        {"trailing byte", &TqmCryptApiRsaKey::SetPublicKeyInfo, trailing},
        {"truncated", &TqmCryptApiRsaKey::SetRsaPrivateKey, truncated},
        {"public key info as PKCS #1", &TqmCryptApiRsaKey::SetRsaPublicKey, Form("spki.der")},
        {"public key as private", &TqmCryptApiRsaKey::SetRsaPrivateKey, Form("public.der")},
        {"Ed25519 PKCS #8", &TqmCryptApiRsaKey::SetPrivateKeyInfo, ed25519Info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A good key is loaded before each case, so HasKey being false afterwards proves that the
        // failed import removed it.
        Key.SetRsaPrivateKey(Form("private.der"));
        EXPECT_THROW((Key.*c.Set)(c.Bytes), EqmCryptError);
        EXPECT_FALSE(Key.HasKey());
    }
}
