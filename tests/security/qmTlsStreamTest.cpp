// The TLS stream on a real connection against openssl s_server on loopback.

#include "postgauge/security/qmTlsStream.h"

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

#include "postgauge/net/qmConnection.h"
#include "qmCertificateFixture.h"
#include "support/qmScriptedServer.h"

using namespace qm;

namespace {

using namespace std::chrono_literals;

// Stream is a borrowed pointer to the object that Connection takes over, so it may be used only
// while Connection still holds that stream. A test that installs another stream has to keep its
// own pointer to it.
struct TClient {
    TqmTcpClientConnection Connection;
    TqmTlsNetworkStream* Stream;
    int VerifyCalls = 0;
    int LastStatus = -1;
    bool LastVerified = false;

    TClient() {
        // The raw pointer is taken before the move, because the move leaves the local unique_ptr
        // null.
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
        // WriteData advances the stream's position as it takes bytes, so a position short of the
        // size means that part of the text was never written.
        EXPECT_EQ(data.Position(), data.Size());
    }
    // Reads until text has arrived.
    std::string ReadUntil(const std::string& text) {
        // The result holds everything read so far, not just the text looked for. After 50 reads,
        // or once the connection is no longer active, it comes back without the text, so callers
        // compare the result instead of relying on its arrival.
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
    // Both protocol versions go through the same steps, each with a fresh server and client, since
    // their handshakes differ in messages and in round trips.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        TOpenSslServer server({version});
        // Port 0 means that the server did not come up. The check is fatal, as nothing after it
        // could work, and the server's own output is attached to explain why.
        ASSERT_NE(server.Port(), 0) << server.Text();
        TClient client;
        int ready = 0;
        client.Connection.OnReady = [&](TqmConnection*) { ++ready; };
        client.Connection.Open("127.0.0.1", server.Port());
        // This is read straight after Open with no ReadData in between, so Open has to return with
        // the handshake and the certificate check already finished.
        EXPECT_TRUE(client.Stream->Verified());
        EXPECT_EQ(client.Stream->GetEngine()->ProtocolVersion(),
                  std::string(version) == "-tls1_2" ? "TLSv1.2" : "TLSv1.3");
        // Only a lower bound is checked: the event has to fire, but the test does not fix how
        // often.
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
    // Status is the result expected from the certificate check. With 0 Open has to succeed, and
    // any other value is the X509 code that the exception must carry. Each fault appears twice,
    // once with no flags and once with the one flag that waives it, so a flag that waived nothing
    // would show in the second row.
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
        // The constructor of TClient has already set the test CA, so a row without trust has to
        // overwrite that setting and not merely leave it alone.
        client.Stream->SetCAFile(entry.TrustCa ? c.CaCert : "");
        client.Stream->SetCertificateFlags(entry.Flags);
        if (entry.Status == 0) {
            client.Connection.Open("127.0.0.1", server.Port());
            EXPECT_TRUE(client.Stream->Verified());
            // The rest of the loop body is for refused servers only.
            continue;
        }
        try {
            client.Connection.Open("127.0.0.1", server.Port());
            // FAIL returns from the whole test function, so the rows after a wrongly accepted
            // server are not run.
            FAIL() << "the server was accepted";
        } catch (const EqmSocketError& e) {
            // Code and text both come from X.509 verification, so the caller learns the precise
            // reason for the refusal and not a general handshake error.
            EXPECT_EQ(e.ErrorCode(), entry.Status);
            EXPECT_STREQ(e.what(), X509_verify_cert_error_string(entry.Status));
        }
        // The refusal must also be visible in the stream itself, for code that looks at Verified
        // after catching the error.
        EXPECT_FALSE(client.Stream->Verified());
    }
}

// Server keys below the security level are refused as OpenSSL's own check
// refuses them; only an explicit lower level lets them pass. A 512-bit key
// cannot sign for TLS 1.3, so that server speaks TLS 1.2.
TEST(TqmTlsNetworkStream, WeakServerKeysAreRefused) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    // The rows pin both sides of each limit. OpenSSL asks for RSA keys of at least 1024 bits at
    // level 1, 2048 at level 2 and 3072 at level 3. So 1024 bits pass at level 1 but fail at the
    // default, and 2048 bits pass at the default but fail at level 3.
    struct {
        const char* Name;
        std::string Cert, Key;
        int Level;
        int Status;
    } cases[] = {
        {"512 bits", c.Rsa512Cert, c.Rsa512Key, DefaultSecurityLevel, X509_V_ERR_EE_KEY_TOO_SMALL},
        {"512 bits, level 1", c.Rsa512Cert, c.Rsa512Key, 1, X509_V_ERR_EE_KEY_TOO_SMALL},
        {"512 bits, level 0", c.Rsa512Cert, c.Rsa512Key, 0, 0},
        {"1024 bits", c.Rsa1024Cert, c.Rsa1024Key, DefaultSecurityLevel,
         X509_V_ERR_EE_KEY_TOO_SMALL},
        {"1024 bits, level 1", c.Rsa1024Cert, c.Rsa1024Key, 1, 0},
        {"2048 bits", c.ServerCert, c.ServerKey, DefaultSecurityLevel, 0},
        {"2048 bits, level 3", c.ServerCert, c.ServerKey, 3, X509_V_ERR_EE_KEY_TOO_SMALL},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Name);
        // The cipher string lowers the server's own security level to 0. Without it OpenSSL would
        // refuse to load the small keys on the server side, and the client's check would never be
        // reached.
        std::vector<std::string> options = {"-cert",   entry.Cert, "-key",
                                            entry.Key, "-cipher",  "DEFAULT@SECLEVEL=0"};
        if (entry.Cert == c.Rsa512Cert)
            options.push_back("-tls1_2");
        TOpenSslServer server(options);
        ASSERT_NE(server.Port(), 0) << server.Text();
        TClient client;
        client.Stream->SetSecurityLevel(entry.Level);
        // No row expects -1, so the comparison after the handshake also fails when the callback
        // was not called at all.
        int status = -1;
        // The callback records the status and leaves the verified argument alone, so the outcome
        // is still the stream's own decision.
        client.Stream->VerifyPeerCallback = [&](TqmTlsNetworkStream*, TqmCertificate*, bool&,
                                                int AStatus,
                                                const std::string&) { status = AStatus; };
        try {
            client.Connection.Open("127.0.0.1", server.Port());
            // This line is reached only when Open returned. It does not end the test, so the
            // remaining rows still run, and a row that expects 0 but throws fails in the catch
            // block instead.
            EXPECT_EQ(entry.Status, 0) << "the server was accepted";
        } catch (const EqmSocketError& e) {
            EXPECT_EQ(e.ErrorCode(), entry.Status) << e.what();
        }
        EXPECT_EQ(status, entry.Status);
        EXPECT_EQ(client.Stream->Verified(), entry.Status == 0);
    }
}

TEST(TqmTlsNetworkStream, VerifyHandlerDecides) {
    REQUIRE_CERTIFICATES();
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "unknown authority");
        TOpenSslServer server({});
        ASSERT_NE(server.Port(), 0);
        TClient client;
        // The second round removes the CA, so the handler meets one certificate that has passed
        // the check and one that has failed it.
        client.Stream->SetCAFile(trusted ? TestCertificates().CaCert : "");
        int calls = 0;
        client.Stream->VerifyPeerCallback = [&](TqmTlsNetworkStream*, TqmCertificate* certificate,
                                                bool& verified, int status,
                                                const std::string& text) {
            ++calls;
            EXPECT_EQ(certificate->IssuedTo(), "localhost");
            // On entry the flag holds the result of the stream's own check. The handler sees it
            // before it decides.
            EXPECT_EQ(verified, trusted);
            EXPECT_EQ(status, trusted ? 0 : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
            EXPECT_FALSE(text.empty());
            // In the trusted round this changes nothing. In the other it overrules the failed
            // check, and Open then has to succeed with Verified true.
            verified = true;
        };
        client.Connection.Open("127.0.0.1", server.Port());
        // One handshake asks the handler once, even when the check has failed.
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(client.Stream->Verified());
        client.Write("accepted\n");
        EXPECT_TRUE(server.WaitFor("accepted"));
    }
}

TEST(TqmTlsNetworkStream, ServerAsksForClientCertificate) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    // The callback hands out a bare pointer to this certificate, so it is loaded before the loop
    // and outlives every client that uses it.
    auto certificate = LoadCertificateFromFile(c.ClientP12, ClientP12Password);
    for (bool supply : {true, false}) {
        SCOPED_TRACE(supply ? "with certificate" : "without");
        // With -verify s_server requests a client certificate but goes on without one, unlike
        // -Verify, so the round without a certificate also has to connect.
        TOpenSslServer server({"-verify", "1", "-CAfile", c.CaCert});
        ASSERT_NE(server.Port(), 0);
        TClient client;
        int asked = 0;
        client.Stream->GetCertificateCallback = [&](TqmTlsNetworkStream*, TqmCertificate*& given,
                                                    bool& handled, TqmCertificateList&) {
            ++asked;
            if (supply)
                given = certificate.get();
            // The request counts as answered in both rounds. When nothing is supplied, given keeps
            // the value it came with and the handshake continues without a client certificate.
            handled = true;
        };
        client.Connection.Open("127.0.0.1", server.Port());
        EXPECT_EQ(asked, 1);
        client.Write("after the certificate\n");
        EXPECT_TRUE(server.WaitFor("after the certificate")) << server.Text();
        // s_server prints the subject of the certificate it received. The comparison with supply
        // works both ways: the address has to appear in the first round and has to be absent in
        // the second.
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
        // The server has to have read the data before the close, so that the close is the only
        // thing left for it to report.
        ASSERT_TRUE(server.WaitFor("bye"));
        client.Connection.Close(true);
        EXPECT_FALSE(client.Connection.Active());
        EXPECT_TRUE(server.WaitFor("DONE")) << server.Text();
        // OpenSSL 3 reports an unexpected eof when TCP ends without a close_notify. The wait for
        // DONE comes first, because a search for missing text in an unfinished log would prove
        // nothing.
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
        // The close may take more than one read to be noticed, so reading goes on until the
        // connection turns inactive, with ten attempts as the limit.
        for (int i = 0; i < 10 && client.Connection.Active(); ++i)
            client.Connection.ReadData(&rest);
        EXPECT_FALSE(client.Connection.Active());
        // A close announced by the peer is a regular end, so the stream must not be left in an
        // error state.
        EXPECT_EQ(client.Stream->State(), TlsOk);
        // Once the connection is inactive, a further read has to raise an error and not return
        // quietly with no data.
        EXPECT_THROW(client.Connection.ReadData(&rest), EqmSocketError);
    }
}

TEST(TqmTlsNetworkStream, RenegotiationRequestedByServer) {
    REQUIRE_CERTIFICATES();
    // TLS 1.3 has no renegotiation, so the server is held to TLS 1.2.
    TOpenSslServer server({"-tls1_2"});
    ASSERT_NE(server.Port(), 0);
    TClient client;
    client.Connection.Open("127.0.0.1", server.Port());
    client.Write("before\n");
    // Seeing the text in the server's output shows that its first handshake is complete and that
    // it is in its data loop, where it accepts commands.
    ASSERT_TRUE(server.WaitFor("before"));
    // The server asks for a new handshake; the client meets the request while
    // it reads, before anything else arrives.
    server.Send("r\n");
    TMemoryStream nothing;
    client.Connection.ReadData(&nothing);
    // The request for a new handshake is protocol traffic. It must not appear as plain data, nor
    // count as an error or as the end of the stream.
    EXPECT_EQ(nothing.Size(), 0);
    EXPECT_EQ(client.Stream->State(), TlsOk);
    server.Send("during\n");
    EXPECT_EQ(client.ReadUntil("during\n"), "during\n");
    // s_server logs the result of the handshake it asked for, and 1 means success. Without this
    // check the data alone could pass over the old session.
    EXPECT_TRUE(server.WaitFor("SSL_do_handshake -> 1")) << server.Text();
    // Data is sent once more in each direction, to show that reading and writing both work under
    // the new keys.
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
    // The plain chunk is 256 KB while the socket's send buffer is set to a few KB below, so one
    // send cannot take a whole encrypted chunk and the write has to resume in the middle of it.
    client.Connection.SetBatchSize(256 * 1024);
    client.Connection.Open("127.0.0.1", server.Port());
    int small = 4096;
    // The option is set after Open because it needs the handle of the connected socket.
    setsockopt(client.Connection.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // -rev answers each line reversed; many lines make the server busy writing.
    std::string line(1000, 'a');
    line += "b\n";
    std::string text;
    // Each line has 1002 bytes, so the text has 2,004,000 bytes and fills more than seven chunks.
    for (int i = 0; i < 2000; ++i)
        text += line;
    TMemoryStream data(text);
    client.Connection.WriteData(&data);
    EXPECT_EQ(data.Position(), data.Size());
    // Reversal keeps the newline at the end, so a line of 1000 a's and one b comes back as b and
    // 1000 a's. The answer is therefore exactly as long as the text sent.
    std::string reversed = "b" + std::string(1000, 'a') + "\n";
    TMemoryStream answer;
    // The answer arrives in many pieces. The loop ends at the full length or after 2000 reads, so
    // a lost byte ends in a failed size check and not in an endless loop.
    for (int i = 0; i < 2000 && answer.Size() < int64_t(text.size()); ++i)
        client.Connection.ReadData(&answer);
    ASSERT_EQ(answer.Size(), int64_t(text.size()));
    // The total size and the first and last line together reveal lost, repeated or shifted bytes:
    // a single missing byte would move the last line out of place.
    EXPECT_EQ(answer.DataString().substr(0, reversed.size()), reversed);
    EXPECT_EQ(answer.DataString().substr(answer.DataString().size() - reversed.size()), reversed);
}

// A chunk of BatchSize plain bytes spans several records; they leave in one
// socket call, not in a full call followed by a small one for the overheads.
TEST(TqmTlsNetworkStream, OneSocketCallPerChunk) {
    REQUIRE_CERTIFICATES();
    // Each call is passed on to the real Send and its result is kept, so the list shows how many
    // socket calls were made and how many bytes each one took.
    struct TCountingStream : TqmTlsNetworkStream {
        std::vector<int> Sends;
        int Send(const void* ABuffer, int ASize) override {
            const int sent = TqmTlsNetworkStream::Send(ABuffer, ASize);
            Sends.push_back(sent);
            return sent;
        }
    };
    // The expected size below depends on the record overhead of TLS 1.3, so the version is fixed.
    TOpenSslServer server({"-tls1_3"});
    ASSERT_NE(server.Port(), 0) << server.Text();
    TqmTcpClientConnection connection;
    auto owned = std::make_unique<TCountingStream>();
    TCountingStream* stream = owned.get();
    stream->SetTargetName("localhost");
    stream->SetCAFile(TestCertificates().CaCert);
    connection.SetNetworkStream(std::move(owned));
    connection.SetTimeOut(5000);
    connection.SetDisableGuiProcessing(true);
    connection.SetBatchSize(64 * 1024);
    connection.Open("127.0.0.1", server.Port());
    // The send buffer is made larger than the chunk, so that a full buffer cannot split the send
    // and spoil the count.
    int room = 1 << 20;
    setsockopt(connection.Socket().Handle(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // The handshake has already gone through Send, and only the calls for the data are to be
    // counted.
    stream->Sends.clear();
    // With the newline the text has 65536 bytes, which is one batch and exactly four full records
    // of 16384.
    std::string text(64 * 1024 - 1, 'z');
    text += "\n";
    TMemoryStream data(text);
    connection.WriteData(&data);
    EXPECT_EQ(data.Position(), data.Size());
    // Four records of TLS 1.3, each with its header, content type and tag.
    EXPECT_EQ(stream->Sends, std::vector<int>{4 * (16384 + 5 + 1 + 16)});
    EXPECT_TRUE(server.WaitFor(std::string(40, 'z'))) << server.Text().substr(0, 200);
}

// A peer that answers in plain text ends the handshake at once with the TLS
// library's error, not with the time-out.
TEST(TqmTlsNetworkStream, PlainTextPeerFailsTheHandshakeAtOnce) {
    struct {
        const char* Name;
        bool StartTls; // the session starts on an open plain connection
        // Before is tested only for being empty and its text is never sent: when it is set, the
        // server waits for the start of the client's hello before it answers.
        std::string Before, Answer;
    } cases[] = {
        {"greeting on implicit TLS", false, "", "220 mail.example.org ESMTP ready\r\n"},
        {"HTTP answer to the hello", false, "hello", "HTTP/1.0 400 Bad Request\r\n\r\n"},
        {"plain answer after StartTls", true, "hello", "500 5.5.1 Unknown command\r\n"},
        {"short plain answer", false, "hello", "-ERR\r\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Name);
        TqmScriptedServer server;
        if (entry.StartTls)
            server.Send("220 ready\r\n");
        if (!entry.Before.empty())
            server.Read(5); // the header of the client's hello
        // The shortest answer, -ERR with its line end, has six bytes. That is just enough to fill
        // the five-byte TLS record header, so the library can reject it without waiting for more.
        server.Send(entry.Answer).Stall();
        server.Start();
        TClient client;
        // A regression shows as the time-out error, not as a slow pass.
        client.Connection.SetTimeOut(3000);
        // Open would start the TLS handshake at once with the stream from TClient. A plain stream
        // takes its place, so that the greeting can be read first.
        if (entry.StartTls)
            client.Connection.SetNetworkStream(std::make_unique<TqmNetworkStream>());
        try {
            client.Connection.Open(server.Address(), server.Port());
            if (entry.StartTls) {
                TMemoryStream greeting;
                // The greeting has to be consumed before the TLS stream is installed, otherwise
                // its bytes would be read as the server's first record.
                client.Connection.ReadData(&greeting);
                ASSERT_EQ(greeting.DataString(), "220 ready\r\n");
                auto stream = std::make_unique<TqmTlsNetworkStream>();
                stream->SetTargetName("localhost");
                client.Connection.SetNetworkStream(std::move(stream));
                // In the StartTls row this call runs the handshake and has to throw. In the other
                // rows Open has already thrown.
                client.Connection.StartSession();
            }
            FAIL() << "the handshake passed";
        } catch (const EqmSSPIError& e) {
            EXPECT_GT(e.ErrorCode(), 0);
            // OpenSSL gives this reason when the version bytes of a record header are not those of
            // TLS, as happens with the letters of a plain answer.
            EXPECT_NE(std::string(e.what()).find("wrong version number"), std::string::npos)
                << e.what();
        } catch (const EqmError& e) {
            // Another error is recorded with its code, which tells a time-out from other failures,
            // and the remaining rows still run.
            ADD_FAILURE() << "not the TLS error: " << e.ErrorCode() << " " << e.what();
        }
    }
}

} // namespace

// Data written while the handshake waits for the server's answer waits for
// that answer, not for room to write: the write loop neither spins nor ends
// early; a server that never answers ends it with the time-out.
TEST(TqmTlsNetworkStream, WriteIntoAnUnfinishedHandshakeWaitsForThePeer) {
    // Receives shows how often the write loop went round: a loop that does not wait for the peer
    // would call Receive again and again until the time-out.
    struct TCountingStream : TqmTlsNetworkStream {
        int Receives = 0;
        int Receive(void* ABuffer, int ASize) override {
            ++Receives;
            return TqmTlsNetworkStream::Receive(ABuffer, ASize);
        }
    };
    TqmScriptedServer server;
    server.Drain();
    server.Start();
    TqmTcpClientConnection connection;
    connection.SetTimeOut(500);
    connection.SetDisableGuiProcessing(true);
    // Connecting with a plain stream keeps Open from running the handshake, which would wait for
    // an answer that never comes.
    connection.SetNetworkStream(std::make_unique<TqmNetworkStream>());
    connection.Open("127.0.0.1", server.Port());
    auto owned = std::make_unique<TCountingStream>();
    TCountingStream* stream = owned.get();
    stream->SetTargetName("localhost");
    connection.SetNetworkStream(std::move(owned));
    // This starts the session without waiting for its end, so WriteData meets a handshake that is
    // still open.
    stream->InitClientSession();
    TMemoryStream data(std::string("QUIT\r\n"));
    // The value stays 0 when WriteData returns without an error, so a write loop that ends early
    // fails the comparison below.
    int code = 0;
    try {
        connection.WriteData(&data);
    } catch (const EqmSocketError& e) {
        code = e.ErrorCode();
    }
    EXPECT_EQ(code, cTimeoutError);
    // No plain byte may count as written, because there are no session keys yet to send it with.
    EXPECT_EQ(data.Position(), 0);
    // The limit leaves room for a few wake-ups within the time-out but not for a busy loop.
    EXPECT_LT(stream->Receives, 10);
    connection.Close(false);
}
