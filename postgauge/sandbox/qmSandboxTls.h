#pragma once
// The sandbox's TLS server side: a fresh key and a self-signed certificate for
// localhost (127.0.0.1 and ::1 included), and the server context built on them.

#include <string>

// OpenSSL's TLS context, declared so that no OpenSSL header is needed here.
typedef struct ssl_ctx_st SSL_CTX;

namespace qm {

// The sandbox's TLS: a fresh self-signed certificate for localhost and its server context.
class TqmSandboxTls {
public:
    // Makes the key, the certificate and the context; raises EqmCryptError.
    TqmSandboxTls();
    ~TqmSandboxTls();
    TqmSandboxTls(const TqmSandboxTls&) = delete;
    TqmSandboxTls& operator=(const TqmSandboxTls&) = delete;

    // The server context.
    SSL_CTX* Context() const { return FContext; }
    // The certificate, PEM.
    const std::string& CertificatePem() const { return FCertificatePem; }

private:
    SSL_CTX* FContext = nullptr;
    std::string FCertificatePem;
};

} // namespace qm
