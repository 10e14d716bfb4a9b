// Certificates from PEM and DER: any file loads or fails with the suite's
// error, and every loaded certificate gives its fields.
// Options: byte 0 bit 0 a password for encrypted keys and PKCS #12 files.

#include "postgauge/security/qmCertificate.h"
#include "postgauge/security/qmCertificateStore.h"
#include "qmFuzz.h"

#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace qm;

namespace {

// One file per process, written again for each input.
const std::string& InputFile() {
    static const std::string name = "/tmp/qm-fuzz-certificate-" + std::to_string(getpid());
    return name;
}

void ReadFields(const TqmCertificateList& AList) {
    for (int i = 0; i < AList.Count(); ++i)
        (void)CertificateFieldsText(*AList.Items(i));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmFuzzInput input(AData, ASize);
    const std::string password = input.Option() & 1 ? "secret" : "";
    const std::string bytes(input.Rest());

    // DER straight into a certificate.
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
    if (X509* x509 = d2i_X509(nullptr, &der, long(bytes.size()))) {
        FuzzDeclared([&] {
            TqmCertificate certificate(x509);
            (void)CertificateFieldsText(certificate);
        });
        X509_free(x509);
    }

    if (FILE* file = std::fopen(InputFile().c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    TqmCertificateList list(true);
    FuzzDeclared([&] {
        LoadCertificatesFromFile(InputFile(), list, password);
        ReadFields(list);
    });
    FuzzDeclared([&] {
        const auto certificate = LoadCertificateFromFile(InputFile(), password);
        if (certificate)
            (void)CertificateFieldsText(*certificate);
    });
    return 0;
}
