// 1 GiB through the TLS stream (TLS 1.3, AES-128-GCM) beside the plain stream,
// both over loopback to a server thread that reads and discards.

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net/qmConnection.h"
#include "security/qmTlsStream.h"

namespace {

constexpr int64_t TotalBytes = int64_t(1) << 30;
constexpr int BatchSize = 64 * 1024;

// A throwaway self-signed certificate for the server thread.
struct TServerIdentity {
    EVP_PKEY* Key = EVP_EC_gen("P-256");
    X509* Certificate = X509_new();
    TServerIdentity() {
        X509_set_version(Certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(Certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(Certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(Certificate), 3600);
        X509_set_pubkey(Certificate, Key);
        X509_NAME* name = X509_get_subject_name(Certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(Certificate, name);
        X509_sign(Certificate, Key, EVP_sha256());
    }
    ~TServerIdentity() {
        X509_free(Certificate);
        EVP_PKEY_free(Key);
    }
};

int ListenOnLoopback(int& port) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Accepts one connection and reads it to its end.
void Drain(int listener, bool tls, const TServerIdentity* identity) {
    int peer = accept(listener, nullptr, nullptr);
    close(listener);
    std::vector<char> buffer(256 * 1024);
    if (!tls) {
        while (read(peer, buffer.data(), buffer.size()) > 0) {
        }
        close(peer);
        return;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_use_certificate(context, identity->Certificate);
    SSL_CTX_use_PrivateKey(context, identity->Key);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, peer);
    if (SSL_accept(ssl) == 1)
        while (SSL_read(ssl, buffer.data(), int(buffer.size())) > 0) {
        }
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(peer);
}

void Transfer(benchmark::State& state, bool tls) {
    static TServerIdentity identity;
    TMemoryStream block;
    block.SetSize(4 * 1024 * 1024);
    std::memset(block.Memory(), 'x', size_t(block.Size()));
    for (auto _ : state) {
        int port = 0;
        int listener = ListenOnLoopback(port);
        std::thread server(Drain, listener, tls, &identity);
        {
            TqmTcpClientConnection connection;
            connection.SetBatchSize(BatchSize);
            connection.SetTimeOut(30000);
            connection.SetDisableGuiProcessing(true);
            if (tls) {
                auto stream = std::make_unique<TqmTlsNetworkStream>();
                stream->SetTargetName("localhost");
                stream->SetCertificateFlags({cfIgnoreUnknownAuthority});
                connection.SetNetworkStream(std::move(stream));
            } else {
                connection.SetNetworkStream(std::make_unique<TqmNetworkStream>());
            }
            connection.Open("127.0.0.1", port);
            if (tls) {
                TqmTlsSspi* engine =
                    static_cast<TqmTlsNetworkStream&>(connection.NetworkStream()).GetEngine();
                state.SetLabel(engine->ProtocolVersion() + " " + engine->CipherName());
            }
            for (int64_t sent = 0; sent < TotalBytes; sent += block.Size()) {
                block.SetPosition(0);
                connection.WriteData(&block);
            }
            connection.Close(true);
        }
        server.join();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * TotalBytes);
}

void BM_PlainStream1GiB(benchmark::State& state) {
    Transfer(state, false);
}
void BM_TlsStream1GiB(benchmark::State& state) {
    Transfer(state, true);
}

BENCHMARK(BM_PlainStream1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TlsStream1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
