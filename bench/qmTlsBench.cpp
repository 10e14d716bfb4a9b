// 1 GiB through the TLS stream (TLS 1.3, AES-128-GCM) beside the plain stream,
// both over loopback to a server thread that reads and discards. Each round
// moves one plain and one TLS GiB, so both see the same load; the counters are
// the medians and their ratio. The TLS drain either decrypts every record with
// OpenSSL (the whole path, the peer's cost included) or, after the handshake,
// discards the records as bytes the way the plain drain does (the stream's own
// cost). A third benchmark moves the same GiB through our TLS stream and
// through a raw OpenSSL SSL_write loop (same cipher, same decrypting drain,
// writes of the same batch size), alternating in each round; the goal is that
// ours moves at least 90 % of what the raw loop moves. With QM_BENCH_RESULTS
// set, that measure is appended to the file (bench/results.sh has the form).
//
//   qmTlsBench [--benchmark_filter=...]       QM_TLS_ROUNDS (default 5), QM_TLS_BATCH (64 KiB)

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "postgauge/net/qmConnection.h"
#include "postgauge/security/qmTlsStream.h"

using namespace qm;

namespace {

constexpr int64_t TotalBytes = int64_t(1) << 30;

int Setting(const char* AName, int ADefault) {
    const char* value = std::getenv(AName);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : ADefault;
}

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

enum TDrain { drPlain, drTlsDecrypting, drTlsDiscarding };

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

void ReadToTheEnd(int peer, std::vector<char>& buffer) {
    while (read(peer, buffer.data(), buffer.size()) > 0) {
    }
}

// Accepts one connection and reads it to its end.
void Drain(int listener, TDrain drain, const TServerIdentity* identity) {
    int peer = accept(listener, nullptr, nullptr);
    close(listener);
    std::vector<char> buffer(256 * 1024);
    if (drain == drPlain) {
        ReadToTheEnd(peer, buffer);
        close(peer);
        return;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_use_certificate(context, identity->Certificate);
    SSL_CTX_use_PrivateKey(context, identity->Key);
    // Read-ahead takes many records a read: the drain must not be the slower side.
    SSL_CTX_set_read_ahead(context, 1);
    SSL_CTX_set_default_read_buffer_len(context, 256 * 1024);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, peer);
    if (SSL_accept(ssl) == 1) {
        if (drain == drTlsDiscarding)
            ReadToTheEnd(peer, buffer);
        else
            while (SSL_read(ssl, buffer.data(), int(buffer.size())) > 0) {
            }
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    close(peer);
}

// Seconds to move TotalBytes through one connection to a drain.
double TransferSeconds(TDrain drain, TMemoryStream& block, int batchSize, std::string& label) {
    static TServerIdentity identity;
    const bool tls = drain != drPlain;
    int port = 0;
    int listener = ListenOnLoopback(port);
    std::thread server(Drain, listener, drain, &identity);
    const auto start = std::chrono::steady_clock::now();
    {
        TqmTcpClientConnection connection;
        connection.SetBatchSize(batchSize);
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
            label = engine->ProtocolVersion() + " " + engine->CipherName();
        }
        for (int64_t sent = 0; sent < TotalBytes; sent += block.Size()) {
            block.SetPosition(0);
            connection.WriteData(&block);
        }
        connection.Close(true);
    }
    server.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for OpenSSL alone to move TotalBytes to the decrypting drain: a
// client of its own on the same loopback, TLS 1.3 and the same cipher, writing
// batchSize bytes a call.
double RawOpenSslSeconds(TMemoryStream& block, int batchSize) {
    static TServerIdentity identity;
    int port = 0;
    int listener = ListenOnLoopback(port);
    std::thread server(Drain, listener, drTlsDecrypting, &identity);
    const auto start = std::chrono::steady_clock::now();
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256");
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, peer);
    if (SSL_connect(ssl) == 1) {
        const uint8_t* data = block.Memory();
        for (int64_t sent = 0; sent < TotalBytes; sent += block.Size())
            for (int64_t offset = 0; offset < block.Size();) {
                const int written = SSL_write(
                    ssl, data + offset, int(std::min<int64_t>(batchSize, block.Size() - offset)));
                if (written <= 0)
                    break;
                offset += written;
            }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    shutdown(peer, SHUT_WR);
    close(peer);
    server.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void AppendResult(const std::string& measure, double ours, const std::string& peer,
                  double peerSeconds, double goal) {
    const char* path = std::getenv("QM_BENCH_RESULTS");
    if (path != nullptr && *path != 0)
        std::ofstream(path, std::ios::app) << measure << '\t' << ours << '\t' << peer << '\t'
                                           << peerSeconds << "\t-\t-\t" << goal << '\n';
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_TlsAgainstPlain1GiB(benchmark::State& state) {
    const auto drain = TDrain(state.range(0));
    const int batchSize = Setting("QM_TLS_BATCH", 64 * 1024);
    TMemoryStream block;
    block.SetSize(4 * 1024 * 1024);
    std::memset(block.Memory(), 'x', size_t(block.Size()));
    std::vector<double> plain, tls;
    std::string label;
    for (auto _ : state) {
        plain.push_back(TransferSeconds(drPlain, block, batchSize, label));
        tls.push_back(TransferSeconds(drain, block, batchSize, label));
    }
    const double gib = double(TotalBytes) / (1 << 30);
    state.counters["plain_GiB/s"] = gib / Median(plain);
    state.counters["tls_GiB/s"] = gib / Median(tls);
    state.counters["tls/plain"] = Median(plain) / Median(tls);
    state.SetLabel(label +
                   (drain == drTlsDecrypting ? ", decrypting drain" : ", discarding drain"));
}

BENCHMARK(BM_TlsAgainstPlain1GiB)
    ->ArgName("drain")
    ->Arg(drTlsDecrypting)
    ->Arg(drTlsDiscarding)
    ->Iterations(Setting("QM_TLS_ROUNDS", 5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TlsAgainstRawOpenSsl1GiB(benchmark::State& state) {
    const int batchSize = Setting("QM_TLS_BATCH", 64 * 1024);
    TMemoryStream block;
    block.SetSize(4 * 1024 * 1024);
    std::memset(block.Memory(), 'x', size_t(block.Size()));
    std::vector<double> raw, ours;
    std::string label;
    for (auto _ : state) {
        raw.push_back(RawOpenSslSeconds(block, batchSize));
        ours.push_back(TransferSeconds(drTlsDecrypting, block, batchSize, label));
    }
    const double gib = double(TotalBytes) / (1 << 30);
    state.counters["raw_GiB/s"] = gib / Median(raw);
    state.counters["tls_GiB/s"] = gib / Median(ours);
    state.counters["tls/raw"] = Median(raw) / Median(ours);
    state.SetLabel(label + ", decrypting drain");
    // At least 90 % of the raw loop's rate: at most 1/0.9 of its time.
    AppendResult("TLS 1 GiB, " + label, Median(ours), "OpenSSL SSL_write loop", Median(raw),
                 1 / 0.9);
}

BENCHMARK(BM_TlsAgainstRawOpenSsl1GiB)
    ->Iterations(Setting("QM_TLS_ROUNDS", 5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
