#include "cli/qmCliDkimKeys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cli/qmCliCommand.h"
#include "cli/qmCliOptions.h"
#include "cli/qmCliStreams.h"
#include "postgauge/dkim/qmEd25519.h"
#include "postgauge/security/qmCryptUtils.h"
#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmHeaderFieldList.h"

using namespace qm;

namespace {

// What a key file holds, told by its PEM label or by its DER's first fields.
enum TKeyForm { kfUnknown, kfRsaPrivateKey, kfPrivateKeyInfo, kfRsaPublicKey, kfPublicKeyInfo };

struct TKeyFile {
    TKeyForm Form = kfUnknown;
    bool Pem = false;
    TqmByteArray Der;
};

// Bad data, as a message that does not parse is.
[[noreturn]] void RaiseKeyFileError(const std::string& fileName) {
    throw EqmCliStatusError("cannot read an RSA or Ed25519 key from " + fileName,
                            qmCliExitDataError);
}

// The header of the DER element at offset: the offset of its contents, or 0.
size_t ContentsOffset(const TqmByteArray& der, size_t offset) {
    if (offset + 2 > der.size())
        return 0;
    const uint8_t length = der[offset + 1];
    if (length < 0x80)
        return offset + 2;
    return length <= 0x84 ? offset + 2 + (length & 0x7f) : 0;
}

// SubjectPublicKeyInfo starts with a SEQUENCE; the others with an INTEGER:
// the version 0 of PrivateKeyInfo (then a SEQUENCE) or of RSAPrivateKey (then
// the modulus), or RSAPublicKey's modulus itself.
TKeyForm DerForm(const TqmByteArray& der) {
    const size_t inner = ContentsOffset(der, 0);
    if (inner == 0 || der[0] != 0x30 || inner + 3 >= der.size())
        return kfUnknown;
    if (der[inner] == 0x30)
        return kfPublicKeyInfo;
    if (der[inner] != 0x02)
        return kfUnknown;
    if (der[inner + 1] != 0x01 || der[inner + 2] != 0x00)
        return kfRsaPublicKey;
    return der[inner + 3] == 0x30 ? kfPrivateKeyInfo : kfRsaPrivateKey;
}

TKeyForm LabelForm(const char* label) {
    static const struct {
        const char* Label;
        TKeyForm Form;
    } labels[] = {{PEM_STRING_RSA, kfRsaPrivateKey},
                  {PEM_STRING_PKCS8INF, kfPrivateKeyInfo},
                  {PEM_STRING_RSA_PUBLIC, kfRsaPublicKey},
                  {PEM_STRING_PUBLIC, kfPublicKeyInfo}};
    for (const auto& entry : labels)
        if (std::strcmp(label, entry.Label) == 0)
            return entry.Form;
    return kfUnknown; // an encrypted key among them: no prompt for a passphrase
}

// PEM_read_bio only takes the armour off; the DER is decoded once, below.
TKeyFile ReadKeyFile(const std::string& data) {
    TKeyFile file;
    if (data.find("-----BEGIN ") == std::string::npos) {
        file.Der.assign(data.begin(), data.end());
        file.Form = DerForm(file.Der);
        return file;
    }
    file.Pem = true;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(data.data(), int(data.size())),
                                                  BIO_free);
    char* label = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    if (bio && PEM_read_bio(bio.get(), &label, &header, &der, &length) == 1) {
        // Proc-Type and DEK-Info mark a key encrypted the old way.
        if (header == nullptr || *header == 0)
            file.Form = LabelForm(label);
        file.Der.assign(der, der + length);
    } else {
        ERR_clear_error();
    }
    OPENSSL_free(label);
    OPENSSL_free(header);
    OPENSSL_free(der);
    return file;
}

// RFC 8410's AlgorithmIdentifier of Ed25519 sits in the first bytes of both
// PrivateKeyInfo and SubjectPublicKeyInfo.
bool HasEd25519Algorithm(const TqmByteArray& der) {
    static const uint8_t oid[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
    const size_t end = std::min<size_t>(der.size(), 16);
    return std::search(der.begin(), der.begin() + std::ptrdiff_t(end), std::begin(oid),
                       std::end(oid)) != der.begin() + std::ptrdiff_t(end);
}

// RFC 8410's SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix, then the
// key's 32 bytes; nothing else is one.
TqmByteArray Ed25519PublicKeyOf(const TqmByteArray& der) {
    static const uint8_t prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                     0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    if (der.size() != sizeof prefix + 32 ||
        !std::equal(std::begin(prefix), std::end(prefix), der.begin()))
        throw EqmCryptError("not an Ed25519 public key", -1);
    return TqmByteArray(der.begin() + sizeof prefix, der.end());
}

// dkimpy's form of an Ed25519 private key: the base64 of its 32-byte seed.
bool ReadEd25519Seed(const std::string& data, TqmByteArray& seed) {
    const std::string text = TqmHeaderFieldList::TrimValue(data);
    if (text.empty() || text.size() > 64 || text.find_first_of(" \t\r\n-") != std::string::npos)
        return false;
    seed = TqmEncoder::QuickDecodeBytes(text, cmBase64);
    return seed.size() == 32;
}

// True for an Ed25519 key; false for an RSA one; raises for anything else.
bool PutPrivateKey(TqmDkim& dkim, const std::string& data) {
    TqmByteArray seed;
    const TKeyFile file = ReadKeyFile(data);
    if (!file.Pem && file.Form == kfUnknown && ReadEd25519Seed(data, seed)) {
        dkim.Ed25519Key().SetPrivateKey(seed);
        return true;
    }
    if (file.Form == kfRsaPrivateKey) {
        dkim.Key().SetRsaPrivateKey(file.Der);
        return false;
    }
    if (file.Form != kfPrivateKeyInfo)
        throw EqmCryptError("not a private key", -1);
    if (HasEd25519Algorithm(file.Der)) {
        dkim.Ed25519Key().SetPrivateKeyInfo(file.Der);
        return true;
    }
    dkim.Key().SetPrivateKeyInfo(file.Der);
    return false;
}

} // namespace

namespace {

// The rest of stream, read in place: size bytes and one more (the end, or a
// file that grew) first, then in blocks until the end. A regular file that
// gave exactly the size it had is at its end: one read call is spared.
std::string ReadRest(TStream& stream, int64_t size, bool regular) {
    std::string data;
    size_t used = 0;
    for (;;) {
        const size_t room = used == 0 && size >= 0 ? size_t(size) + 1 : 65536;
        data.resize(used + room);
        const int64_t n = stream.Read(data.data() + used, int64_t(room));
        if (n <= 0)
            break;
        used += size_t(n);
        if (regular && int64_t(used) == size)
            break;
    }
    data.resize(used);
    return data;
}

} // namespace

std::string ReadAll(const std::string& fileName) {
    if (fileName.empty() || fileName == "-") {
        TqmCliInput input = OpenCliInput(fileName);
        return ReadRest(*input.Stream, input.Size, false);
    }
    TFileStream file(fileName, fmOpenRead);
    struct stat info {};
    const bool regular = ::fstat(file.Handle(), &info) == 0 && S_ISREG(info.st_mode);
    return ReadRest(file, regular ? int64_t(info.st_size) : -1, regular);
}

void UseSigningKey(TqmDkim& dkim, const std::string& fileName, const std::string& rsaAlgorithm) {
    const std::string data = ReadAll(fileName);
    try {
        const bool ed25519 = PutPrivateKey(dkim, data);
        dkim.SetSignatureAlgorithm(ed25519 ? "ed25519-sha256" : rsaAlgorithm);
    } catch (const EqmCryptError&) {
        ERR_clear_error();
        RaiseKeyFileError(fileName);
    }
}

TqmByteArray ReadPublicKey(const std::string& fileName) {
    const std::string data = ReadAll(fileName);
    const TKeyFile file = ReadKeyFile(data);
    try {
        if (file.Form == kfPublicKeyInfo && HasEd25519Algorithm(file.Der)) {
            TqmEd25519Key key;
            key.SetPublicKey(Ed25519PublicKeyOf(file.Der));
            return key.GetPublicKey();
        }
        if (file.Form == kfPublicKeyInfo) {
            // The record holds this DER as it is; decoding it only checks it.
            TqmCryptApiRsaKey key;
            key.SetPublicKeyInfo(file.Der);
            return file.Der;
        }
        if (file.Form == kfRsaPublicKey) {
            TqmCryptApiRsaKey key;
            key.SetRsaPublicKey(file.Der);
            return key.GetPublicKeyInfo();
        }
        // A private key file gives its public half.
        TqmDkim dkim;
        return PutPrivateKey(dkim, data) ? dkim.Ed25519Key().GetPublicKey()
                                         : dkim.Key().GetPublicKeyInfo();
    } catch (const EqmCryptError&) {
        ERR_clear_error();
        RaiseKeyFileError(fileName);
    }
}
