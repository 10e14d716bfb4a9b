// The TLS stream on a real connection against openssl s_server on loopback.

#include "security/qmTlsStream.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "net/qmConnection.h"
#include "qmCertificateFixture.h"

namespace {

using namespace std::chrono_literals;

struct TClient {
    TqmTcpClientConnection Connection;
    TqmTlsNetworkStream* Stream;
    int VerifyCalls = 0;
    int LastStatus = -1;
    bool LastVerified = false;

    TClient() {
        auto stream = std::make_unique<TqmTlsNetworkStream>();
        Stream = stream.get();
        Connection.SetNetworkStream(std::move(stream));
        Connection.SetTimeOut(5000);
        Connection.SetDisableGuiProcessing(true);
        Stream->SetTargetName("localhost");
        Stream->SetCAFile(TestCertificates().CaCert);
    }
    void Write(const std::string& text) {
        TMemoryStream data(text);
        Connection.WriteData(&data);
        EXPECT_EQ(data.Position(), data.Size());
    }
    // Reads until text has arrived.
    std::string ReadUntil(const std::string& text) {
        TMemoryStream data;
        for (int i = 0;
             i < 50 && data.DataString().find(text) == std::string::npos && Connection.Active();
             ++i)
            Connection.ReadData(&data);
        return data.DataString();
    }
};

TEST(TqmTlsNetworkStream, HandshakeAndDataWithOpenSslServer) {
    REQUIRE_CERTIFICATES();
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        TOpenSslServer server({version});
        ASSERT_NE(server.Port(), 0) << server.Text();
        TClient client;
        int ready = 0;
        client.Connection.OnReady = [&](TqmConnection*) { ++ready; };
        client.Connection.Open("127.0.0.1", server.Port());
        EXPECT_TRUE(client.Stream->Verified());
        EXPECT_EQ(client.Stream->GetEngine()->ProtocolVersion(),
                  std::string(version) == "-tls1_2" ? "TLSv1.2" : "TLSv1.3");
        EXPECT_GE(ready, 1);
        client.Write("hello from the client\n");
        EXPECT_TRUE(server.WaitFor("hello from the client"));
        server.Send("hello from the server\n");
        EXPECT_EQ(client.ReadUntil("\n"), "hello from the server\n");
        // Plain bytes are counted for progress, TLS bytes apart.
        EXPECT_GT(client.Stream->TlsBytes(), 0);
    }
}

TEST(TqmTlsNetworkStream, CertificateCheckIsOnByDefault) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    struct {
        const char* Name;
        std::string Cert, Key, Target;
        bool TrustCa;
        TqmCertificateVerifyFlags Flags;
        int Status;
    } cases[] = {
        {"trusted", c.ServerCert, c.ServerKey, "localhost", true, {}, 0},
        {"unknown",
         c.ServerCert,
         c.ServerKey,
         "localhost",
         false,
         {},
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"unknown waived",
         c.ServerCert,
         c.ServerKey,
         "localhost",
         false,
         {cfIgnoreUnknownAuthority},
         0},
        {"expired",
         c.ExpiredCert,
         c.ExpiredKey,
         "localhost",
         true,
         {},
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"expired waived",
         c.ExpiredCert,
         c.ExpiredKey,
         "localhost",
         true,
         {cfIgnoreDateInvalid},
         0},
        {"wrong name",
         c.WrongNameCert,
         c.WrongNameKey,
         "localhost",
         true,
         {},
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"wrong name waived",
         c.WrongNameCert,
         c.WrongNameKey,
         "localhost",
         true,
         {cfIgnoreCommonNameInvalid},
         0},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Name);
        TOpenSslServer server({"-cert", entry.Cert, "-key", entry.Key});
        ASSERT_NE(server.Port(), 0) << server.Text();
        TClient client;
        client.Stream->SetCAFile(entry.TrustCa ? c.CaCert : "");
        client.Stream->SetCertificateFlags(entry.Flags);
        if (entry.Status == 0) {
            client.Connection.Open("127.0.0.1", server.Port());
            EXPECT_TRUE(client.Stream->Verified());
            continue;
        }
        try {
            client.Connection.Open("127.0.0.1", server.Port());
            FAIL() << "the server was accepted";
        } catch (const EqmSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), entry.Status);
            EXPECT_STREQ(e.what(), X509_verify_cert_error_string(entry.Status));
        }
        EXPECT_FALSE(client.Stream->Verified());
    }
}

TEST(TqmTlsNetworkStream, VerifyHandlerDecides) {
    REQUIRE_CERTIFICATES();
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "unknown authority");
        TOpenSslServer server({});
        ASSERT_NE(server.Port(), 0);
        TClient client;
        client.Stream->SetCAFile(trusted ? TestCertificates().CaCert : "");
        int calls = 0;
        client.Stream->VerifyPeerCallback = [&](TqmTlsNetworkStream*, TqmCertificate* certificate,
                                                bool& verified, int status,
                                                const std::string& text) {
            ++calls;
            EXPECT_EQ(certificate->IssuedTo(), "localhost");
            EXPECT_EQ(verified, trusted);
            EXPECT_EQ(status, trusted ? 0 : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
            EXPECT_FALSE(text.empty());
            verified = true;
        };
        client.Connection.Open("127.0.0.1", server.Port());
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(client.Stream->Verified());
        client.Write("accepted\n");
        EXPECT_TRUE(server.WaitFor("accepted"));
    }
}

TEST(TqmTlsNetworkStream, ServerAsksForClientCertificate) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    auto certificate = LoadCertificateFromFile(c.ClientP12, ClientP12Password);
    for (bool supply : {true, false}) {
        SCOPED_TRACE(supply ? "with certificate" : "without");
        TOpenSslServer server({"-verify", "1", "-CAfile", c.CaCert});
        ASSERT_NE(server.Port(), 0);
        TClient client;
        int asked = 0;
        client.Stream->GetCertificateCallback = [&](TqmTlsNetworkStream*, TqmCertificate*& given,
                                                    bool& handled, TqmCertificateList&) {
            ++asked;
            if (supply)
                given = certificate.get();
            handled = true;
        };
        client.Connection.Open("127.0.0.1", server.Port());
        EXPECT_EQ(asked, 1);
        client.Write("after the certificate\n");
        EXPECT_TRUE(server.WaitFor("after the certificate")) << server.Text();
        EXPECT_EQ(server.Text().find("client@example.org") != std::string::npos, supply)
            << server.Text();
    }
}

TEST(TqmTlsNetworkStream, CloseNotifyBothWays) {
    REQUIRE_CERTIFICATES();
    {
        TOpenSslServer server({});
        ASSERT_NE(server.Port(), 0);
        TClient client;
        client.Connection.Open("127.0.0.1", server.Port());
        client.Write("bye\n");
        ASSERT_TRUE(server.WaitFor("bye"));
        client.Connection.Close(true);
        EXPECT_FALSE(client.Connection.Active());
        EXPECT_TRUE(server.WaitFor("DONE")) << server.Text();
        EXPECT_EQ(server.Text().find("unexpected eof"), std::string::npos) << server.Text();
    }
    {
        TOpenSslServer server({});
        ASSERT_NE(server.Port(), 0);
        TClient client;
        client.Connection.Open("127.0.0.1", server.Port());
        server.Send("last line\n");
        EXPECT_EQ(client.ReadUntil("\n"), "last line\n");
        server.Send("Q\n"); // the server sends close_notify and closes
        TMemoryStream rest;
        for (int i = 0; i < 10 && client.Connection.Active(); ++i)
            client.Connection.ReadData(&rest);
        EXPECT_FALSE(client.Connection.Active());
        EXPECT_EQ(client.Stream->State(), TlsOk);
        EXPECT_THROW(client.Connection.ReadData(&rest), EqmSocketError);
    }
}

TEST(TqmTlsNetworkStream, RenegotiationRequestedByServer) {
    REQUIRE_CERTIFICATES();
    TOpenSslServer server({"-tls1_2"});
    ASSERT_NE(server.Port(), 0);
    TClient client;
    client.Connection.Open("127.0.0.1", server.Port());
    client.Write("before\n");
    ASSERT_TRUE(server.WaitFor("before"));
    // The server asks for a new handshake; the client meets the request while
    // it reads, before anything else arrives.
    server.Send("r\n");
    TMemoryStream nothing;
    client.Connection.ReadData(&nothing);
    EXPECT_EQ(nothing.Size(), 0);
    EXPECT_EQ(client.Stream->State(), TlsOk);
    server.Send("during\n");
    EXPECT_EQ(client.ReadUntil("during\n"), "during\n");
    EXPECT_TRUE(server.WaitFor("SSL_do_handshake -> 1")) << server.Text();
    client.Write("after\n");
    EXPECT_TRUE(server.WaitFor("after")) << server.Text();
    server.Send("again\n");
    EXPECT_EQ(client.ReadUntil("again\n"), "again\n");
}

TEST(TqmTlsNetworkStream, WriteThatBlocksInsideAChunk) {
    REQUIRE_CERTIFICATES();
    TOpenSslServer server({"-rev"});
    ASSERT_NE(server.Port(), 0);
    TClient client;
    client.Connection.SetBatchSize(256 * 1024);
    client.Connection.Open("127.0.0.1", server.Port());
    int small = 4096;
    setsockopt(client.Connection.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // -rev answers each line reversed; many lines make the server busy writing.
    std::string line(1000, 'a');
    line += "b\n";
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += line;
    TMemoryStream data(text);
    client.Connection.WriteData(&data);
    EXPECT_EQ(data.Position(), data.Size());
    std::string reversed = "b" + std::string(1000, 'a') + "\n";
    TMemoryStream answer;
    for (int i = 0; i < 2000 && answer.Size() < int64_t(text.size()); ++i)
        client.Connection.ReadData(&answer);
    ASSERT_EQ(answer.Size(), int64_t(text.size()));
    EXPECT_EQ(answer.DataString().substr(0, reversed.size()), reversed);
    EXPECT_EQ(answer.DataString().substr(answer.DataString().size() - reversed.size()), reversed);
}

} // namespace
