// The TLS engine, a client engine against a server engine in memory.

#include "postgauge/security/qmSspiTls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "qmCertificateFixture.h"

using namespace qm;

namespace {

// Moves the token before the stream's position to the end of the peer's input;
// the stream keeps what follows, at position 0.
void Send(TMemoryStream& from, TMemoryStream& to) {
    // Both parts are copied before either stream changes, because Clear would discard the unread
    // tail. With 10 bytes in the stream and the position at 7, token gets bytes 0 to 6 and rest
    // gets bytes 7 to 9.
    std::string token(from.View().substr(0, size_t(from.Position())));
    std::string rest(from.View().substr(size_t(from.Position())));
    // Seeking to the end for the append moves the receiver's position, so it is saved and put
    // back; otherwise the peer would start reading behind its own input.
    int64_t at = to.Position();
    to.Seek(0, soEnd);
    to.WriteString(token);
    to.SetPosition(at);
    from.Clear();
    from.WriteString(rest);
    from.SetPosition(0);
}

// Both codes end a handshake; TlsOkExtra adds that bytes follow the last handshake message.
// TlsSendToken does not count, since the peer's answer is still awaited.
bool Done(uint8_t code) {
    return code == TlsOk || code == TlsOkExtra;
}

// A TLS 1.2 server that can ask for a new handshake with another certificate.
class TRenegotiatingServer : public TqmTlsServerSspi {
public:
    // The HelloRequest goes into the engine's output, handed out by the next step.
    void RenegotiateWith(TqmCertificate& ACertificate) {
        // Certificate and key are set in one call so that they are checked as a pair. The final 1
        // allows them to replace the pair already installed; with 0 OpenSSL refuses if one is set.
        ASSERT_EQ(SSL_use_cert_and_key(FCtxtHandle, ACertificate.CertContext(),
                                       ACertificate.PrivateKey(), nullptr, 1),
                  1);
        // A full handshake: a resumed session would keep the first certificate.
        SSL_set_options(FCtxtHandle, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
        // SSL_renegotiate only marks the request; the SSL_do_handshake after it writes the
        // HelloRequest. TLS 1.3 has no renegotiation and the call fails there, so the session has
        // to be TLS 1.2.
        ASSERT_EQ(SSL_renegotiate(FCtxtHandle), 1);
        SSL_do_handshake(FCtxtHandle);
    }
};

// Joins a client and a server engine through two memory streams. Each stream serves its engine as
// input and output: a step reads from it and leaves its token at the front, with the position
// behind the token, and Send carries that token to the other side. TServer lets a test put in a
// server with extra abilities.
template <class TServer = TqmTlsServerSspi> struct TEnginesOf {
    TqmTlsClientSspi Client;
    TServer Server;
    TMemoryStream ClientIn, ServerIn; // what each side received and has not used
    std::unique_ptr<TqmCertificate> ServerCertificate;
    std::unique_ptr<TqmCertificate> ClientCertificate; // given when the server asks
    int CertificateRequests = 0;
    // The starting codes must not count as done, or the loop in Handshake could end before the
    // server has taken a step.
    uint8_t ClientCode = TlsNeedData, ServerCode = TlsNeedData;

    explicit TEnginesOf(const std::string& serverCert = TestCertificates().ServerCert,
                        const std::string& serverKey = TestCertificates().ServerKey) {
        ServerCertificate = LoadCertificateFromFile(serverCert, "", serverKey);
        // A new engine's target name is a number and not a host name, so the name check needs this
        // call. Tests that want other settings replace these before the first step.
        Client.SetTargetName("localhost");
        Client.SetCAFile(TestCertificates().CaCert);
    }

    // Takes one client step and answers a certificate request within it. The second HandshakeStep
    // passes true to say that the list is final, so an empty list means going on without a
    // certificate instead of being asked again.
    uint8_t ClientStep() {
        // The list is local while the certificate belongs to the unique_ptr, so the list must not
        // delete what is added to it.
        TqmCertificateList list(false);
        uint8_t code = Client.HandshakeStep(ClientIn, list, false);
        if (code == TlsNeedCertificate) {
            ++CertificateRequests;
            if (ClientCertificate)
                list.Add(ClientCertificate.get());
            code = Client.HandshakeStep(ClientIn, list, true);
        }
        // This is right without a token too: at position 0 Send moves nothing and the unread input
        // stays, rewound to its start.
        Send(ClientIn, ServerIn);
        return code;
    }

    // The server engine asks for its own certificate with the same code as the client, but here
    // the list must not be empty: the engine would only ask again, as ServerNeedsItsCertificate
    // shows.
    uint8_t ServerStep() {
        TqmCertificateList list(false);
        uint8_t code = Server.HandshakeStep(ServerIn, list, false);
        if (code == TlsNeedCertificate) {
            list.Add(ServerCertificate.get());
            code = Server.HandshakeStep(ServerIn, list, true);
        }
        // With TlsOkExtra the stream is left alone, so the client's bytes beyond the handshake
        // stay in ServerIn for a later Receive.
        if (code != TlsOkExtra)
            Send(ServerIn, ClientIn);
        return code;
    }

    // The client speaks first, then the two sides take turns until both are done. A full TLS 1.2
    // handshake takes two rounds: in the first the server sends its flight and the client its key
    // exchange and Finished, in the second the server's Finished completes both sides. The method
    // returns void because the ASSERT macros require it.
    void Handshake() {
        ClientCode = ClientStep();
        ASSERT_EQ(ClientCode, TlsSendToken);
        // The limit of 10 rounds turns a stalled handshake into a failed assertion below instead
        // of an endless loop. A side without input is skipped, since a step could not bring it
        // further.
        for (int round = 0; round < 10 && !(Done(ClientCode) && Done(ServerCode)); ++round) {
            if (!Done(ServerCode) && ServerIn.Size() > 0)
                ServerCode = ServerStep();
            if (!Done(ClientCode) && ClientIn.Size() > 0)
                ClientCode = ClientStep();
        }
        // The codes are uint8_t, which a stream prints as a character; the cast makes the message
        // show the number.
        ASSERT_TRUE(Done(ClientCode)) << int(ClientCode);
        ASSERT_TRUE(Done(ServerCode)) << int(ServerCode);
    }
};
using TEngines = TEnginesOf<>;

// Encrypts the whole text in one call and returns the raw records. It also checks that Encrypt
// leaves both streams at position 0. EXPECT is used because ASSERT cannot stand in a function that
// returns a value.
std::string Encrypted(TqmTlsSspi& engine, const std::string& plain) {
    TMemoryStream source(plain), records;
    EXPECT_EQ(engine.Encrypt(source, records, int64_t(plain.size())), TlsOk);
    EXPECT_EQ(source.Position(), 0);
    EXPECT_EQ(records.Position(), 0);
    return records.DataString();
}

// Appends bytes to what the engine has received and decrypts it.
uint8_t Receive(TqmTlsSspi& engine, TMemoryStream& received, const std::string& bytes,
                std::string& plain) {
    // New bytes go behind any leftover, and the rewind makes Decrypt see both as one run. With
    // empty bytes the call works on what was already waiting.
    received.Seek(0, soEnd);
    received.WriteString(bytes);
    received.SetPosition(0);
    TMemoryStream output;
    // The same stream is the input and the place for undecrypted bytes, so half a record stays
    // there until the next call completes it.
    uint8_t code = engine.Decrypt(received, output, received);
    // The text is appended, so a caller can collect several reads or clear it in between. If
    // Decrypt raises, this line is not reached and plain keeps its old content.
    plain += output.DataString();
    return code;
}

TEST(TqmTlsSspi, HandshakeAndRecordsInBothDirections) {
    REQUIRE_CERTIFICATES();
    // With System false the highest version among the flags is expected: TLS 1.2 and 1.3 together
    // give 1.3. With System true the engine's system setting is in charge and the result is 1.3 as
    // well.
    struct {
        TqmTlsFlags Flags;
        bool System;
        const char* Version;
    } cases[] = {
        {DefaultTlsFlags, true, "TLSv1.3"},
        {{tfUseTLS12, tfUseTLS13}, false, "TLSv1.3"},
        {{tfUseTLS12}, false, "TLSv1.2"},
        // SSL 2 does not exist: only TLS 1.2 is left.
        {{tfUseSSL2, tfUseTLS12}, false, "TLSv1.2"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Version);
        TEngines engines;
        // The version settings have to precede the first step, because its ClientHello already
        // offers the versions.
        engines.Client.SetUseSystemTLSFlags(entry.System);
        engines.Client.SetTLSFlags(entry.Flags);
        engines.Handshake();
        EXPECT_TRUE(engines.Client.Verified());
        EXPECT_EQ(engines.Client.Status(), 0);
        EXPECT_EQ(engines.Client.PeerCertificate()->IssuedTo(), "localhost");
        EXPECT_EQ(engines.Client.ProtocolVersion(), entry.Version);
        EXPECT_EQ(engines.Server.ProtocolVersion(), entry.Version);

        std::string atServer, atClient;
        EXPECT_EQ(Receive(engines.Server, engines.ServerIn,
                          Encrypted(engines.Client, "EHLO client\r\n"), atServer),
                  TlsOk);
        EXPECT_EQ(atServer, "EHLO client\r\n");
        // A TLS record carries at most 16384 bytes of plain text, so 100000 bytes need at least
        // seven records, all decrypted by a single Receive.
        std::string big(100000, 'x');
        // Under TLS 1.3, session tickets from the server may lie in ClientIn ahead of these
        // records. Decrypt uses them up on the way and they add nothing to the text.
        EXPECT_EQ(
            Receive(engines.Client, engines.ClientIn, Encrypted(engines.Server, big), atClient),
            TlsOk);
        EXPECT_EQ(atClient, big);
        EXPECT_EQ(engines.ClientIn.Size(), 0);
    }
}

// Checks the three results for input that may end inside a record: TlsIncomplete if nothing could
// be decrypted, TlsPartial if whole records were decrypted and a piece is left, TlsOk if all input
// was used up. The piece must stay in the stream unchanged.
TEST(TqmTlsSspi, SplitAndPartialRecords) {
    REQUIRE_CERTIFICATES();
    TEngines engines;
    engines.Handshake();
    std::string plain;
    TMemoryStream& in = engines.ClientIn;
    // Using up the tickets first leaves ClientIn empty, so the comparisons below see only bytes
    // that the test has put there.
    ASSERT_EQ(Receive(engines.Client, in, "", plain), TlsOk); // session tickets
    plain.clear();

    // A record split over two reads.
    std::string record = Encrypted(engines.Server, "first");
    // Nine bytes are the 5-byte record header and 4 bytes of its body: the length is known, but
    // the record is not complete.
    EXPECT_EQ(Receive(engines.Client, in, record.substr(0, 9), plain), TlsIncomplete);
    EXPECT_EQ(in.DataString(), record.substr(0, 9));
    EXPECT_EQ(plain, "");
    EXPECT_EQ(Receive(engines.Client, in, record.substr(9), plain), TlsOk);
    EXPECT_EQ(plain, "first");
    EXPECT_EQ(in.Size(), 0);

    // Two records and half of a third.
    plain.clear();
    // The records must be delivered in the order of their encryption, because TLS numbers them
    // implicitly and a swapped record fails authentication.
    std::string bytes = Encrypted(engines.Server, "one,");
    bytes += Encrypted(engines.Server, "two,");
    std::string third = Encrypted(engines.Server, "three");
    bytes += third.substr(0, third.size() / 2);
    EXPECT_EQ(Receive(engines.Client, in, bytes, plain), TlsPartial);
    EXPECT_EQ(plain, "one,two,");
    EXPECT_EQ(in.DataString(), third.substr(0, third.size() / 2));
    // The text is not cleared before this call, so the third record's content lands behind the two
    // already decrypted.
    EXPECT_EQ(Receive(engines.Client, in, third.substr(third.size() / 2), plain), TlsOk);
    EXPECT_EQ(plain, "one,two,three");

    // Fewer than 6 bytes: not even a header and one byte.
    plain.clear();
    std::string fourth = Encrypted(engines.Server, "4");
    EXPECT_EQ(Receive(engines.Client, in, fourth.substr(0, 5), plain), TlsIncomplete);
    EXPECT_EQ(in.Size(), 5);
    EXPECT_EQ(Receive(engines.Client, in, fourth.substr(5), plain), TlsOk);
    EXPECT_EQ(plain, "4");
}

TEST(TqmTlsSspi, DataAfterTheLastHandshakeMessageIsExtra) {
    REQUIRE_CERTIFICATES();
    TEngines engines;
    // TLS 1.2 is needed because in its full handshake the server sends the last message. In TLS
    // 1.3 the client's Finished comes last, and nothing could follow the server's in this way.
    engines.Client.SetUseSystemTLSFlags(false);
    engines.Client.SetTLSFlags({tfUseTLS12});
    // The steps are taken by hand, since Handshake would let the client use the server's Finished
    // at once and leave no moment to append data behind it.
    engines.ClientCode = engines.ClientStep();
    engines.ServerCode = engines.ServerStep(); // ServerHello ... ServerHelloDone
    engines.ClientCode = engines.ClientStep(); // key exchange, Finished
    ASSERT_EQ(engines.ClientCode, TlsSendToken);
    engines.ServerCode = engines.ServerStep(); // Finished; the server is done
    ASSERT_EQ(engines.ServerCode, TlsOk);
    // The server's first data travels in the same read as its Finished.
    engines.ClientIn.Seek(0, soEnd);
    engines.ClientIn.WriteString(Encrypted(engines.Server, "220 ready\r\n"));
    engines.ClientIn.SetPosition(0);
    TqmCertificateList none(false);
    // The step takes in the Finished and leaves the data record in the stream, still encrypted;
    // the Receive below decrypts it without new bytes.
    ASSERT_EQ(engines.Client.HandshakeStep(engines.ClientIn, none, false), TlsOkExtra);
    EXPECT_TRUE(engines.Client.Verified());
    EXPECT_EQ(engines.ClientIn.Position(), 0); // no token to send
    std::string plain;
    EXPECT_EQ(Receive(engines.Client, engines.ClientIn, "", plain), TlsOk);
    EXPECT_EQ(plain, "220 ready\r\n");
}

TEST(TqmTlsSspi, ClientCertificateOnRequest) {
    REQUIRE_CERTIFICATES();
    for (bool supply : {false, true}) {
        for (bool tls13 : {false, true}) {
            SCOPED_TRACE(std::string(supply ? "with" : "without") + (tls13 ? " 1.3" : " 1.2"));
            TEngines engines;
            engines.Client.SetUseSystemTLSFlags(false);
            engines.Client.SetTLSFlags(tls13 ? TqmTlsFlags{tfUseTLS13} : TqmTlsFlags{tfUseTLS12});
            engines.Server.SetRequestClientCertificate(true);
            if (supply)
                engines.ClientCertificate =
                    LoadCertificateFromFile(TestCertificates().ClientP12, ClientP12Password);
            engines.Handshake();
            // One request is counted even without a certificate, because the final empty list in
            // ClientStep settles the question.
            EXPECT_EQ(engines.CertificateRequests, 1);
            // Without a certificate the server still completes the handshake and has a null peer
            // certificate. The ASSERT also guards the dereference below.
            ASSERT_EQ(engines.Server.PeerCertificate() != nullptr, supply);
            if (supply) {
                EXPECT_EQ(engines.Server.PeerCertificate()->Email(), "client@example.org");
            }
        }
    }
}

// The handshake completes in each row, with a rejected certificate too. The engine only records
// its judgement in Status and Verified, so refusing the connection is left to its caller.
TEST(TqmTlsSspi, ServerCertificateChecks) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    // Status is the expected OpenSSL verification code, with 0 for an accepted certificate. Most
    // problems come in two rows, one that reports the error and one whose flag waives it, so an
    // expired certificate gives its error with no flags and 0 with cfIgnoreDateInvalid.
    struct {
        const char* Name;
        std::string Cert, Key;
        std::string Target;
        TqmCertificateVerifyFlags Flags;
        bool TrustCa;
        int Status;
    } cases[] = {
        {"trusted", c.ServerCert, c.ServerKey, "localhost", {}, true, 0},
        {"by address", c.ServerCert, c.ServerKey, "127.0.0.1", {}, true, 0},
        {"unknown CA",
         c.ServerCert,
         c.ServerKey,
         "localhost",
         {},
         false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"unknown CA waived",
         c.ServerCert,
         c.ServerKey,
         "localhost",
         {cfIgnoreUnknownAuthority},
         false,
         0},
        {"self-signed",
         c.SelfSignedCert,
         c.SelfSignedKey,
         "localhost",
         {},
         true,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"self-signed waived",
         c.SelfSignedCert,
         c.SelfSignedKey,
         "localhost",
         {cfIgnoreUnknownAuthority},
         true,
         0},
        {"expired",
         c.ExpiredCert,
         c.ExpiredKey,
         "localhost",
         {},
         true,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"expired waived",
         c.ExpiredCert,
         c.ExpiredKey,
         "localhost",
         {cfIgnoreDateInvalid},
         true,
         0},
        {"wrong name",
         c.WrongNameCert,
         c.WrongNameKey,
         "localhost",
         {},
         true,
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"wrong address",
         c.ServerCert,
         c.ServerKey,
         "127.0.0.2",
         {},
         true,
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"wrong name waived",
         c.WrongNameCert,
         c.WrongNameKey,
         "localhost",
         {cfIgnoreCommonNameInvalid},
         true,
         0},
        // One flag waives its own class only.
        {"expired, name waived",
         c.ExpiredCert,
         c.ExpiredKey,
         "localhost",
         {cfIgnoreCommonNameInvalid},
         true,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"all waived",
         c.WrongNameCert,
         c.WrongNameKey,
         "other",
         {cfIgnoreChainPolicyErrors},
         false,
         0},
        // Revocation asked for, no list available.
        {"revocation",
         c.ServerCert,
         c.ServerKey,
         "localhost",
         {},
         true,
         X509_V_ERR_UNABLE_TO_GET_CRL},
        {"revocation waived",
         c.ServerCert,
         c.ServerKey,
         "localhost",
         {cfIgnoreRevocation},
         true,
         0},
        // A client certificate is not for servers.
        {"wrong usage",
         c.ClientCert,
         c.ClientKey,
         "localhost",
         {cfIgnoreCommonNameInvalid},
         true,
         X509_V_ERR_INVALID_PURPOSE},
        {"wrong usage waived",
         c.ClientCert,
         c.ClientKey,
         "localhost",
         {cfIgnoreCommonNameInvalid, cfIgnoreWrongUsage},
         true,
         0},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Name);
        TEngines engines(entry.Cert, entry.Key);
        engines.Client.SetTargetName(entry.Target);
        engines.Client.SetCertificateFlags(entry.Flags);
        // The constructor has already set the test CA, so this call has to run in both cases to
        // take it back where the row does not trust it.
        engines.Client.SetCAFile(entry.TrustCa ? c.CaCert : "");
        // rfind with position 0 is a test for the beginning of the name. It matches both
        // revocation rows, so renaming them would switch off the revocation check they depend on.
        if (std::string(entry.Name).rfind("revocation", 0) == 0)
            engines.Client.SetCertChainFlags({rfCheckEndOnly});
        engines.Handshake();
        EXPECT_EQ(engines.Client.Status(), entry.Status);
        EXPECT_EQ(engines.Client.Verified(), entry.Status == 0);
        // The text follows Status, so a waived error leaves no trace in it: the row reads like one
        // without a problem.
        EXPECT_EQ(engines.Client.StatusText(), entry.Status
                                                   ? X509_verify_cert_error_string(entry.Status)
                                                   : GetSspiErrorMessage(0));
        // A rejected certificate is still available, which a caller needs to show it or decide
        // about it.
        ASSERT_NE(engines.Client.PeerCertificate(), nullptr);
    }
}

// Moves records between the engines after the handshake until neither has
// anything left to send; what each decrypts is dropped. Stops at an error.
template <class TServer> void Exchange(TEnginesOf<TServer>& engines) {
    TqmCertificateList none(false);
    for (int round = 0; round < 10; ++round) {
        std::string plain;
        bool moved = false;
        // The server goes first because the HelloRequest from RenegotiateWith is waiting in its
        // output.
        for (TqmTlsSspi* engine : {static_cast<TqmTlsSspi*>(&engines.Server),
                                   static_cast<TqmTlsSspi*>(&engines.Client)}) {
            const bool server = engine == &engines.Server;
            TMemoryStream& in = server ? engines.ServerIn : engines.ClientIn;
            TMemoryStream& out = server ? engines.ClientIn : engines.ServerIn;
            // Receive may empty the stream, so the else branch sees the size after decrypting.
            // TlsRenegotiate leads on to the handshake step with the input cleared; bytes left
            // over with another code make the engine sit out this round.
            if (in.Size() > 0 && Receive(*engine, in, "", plain) == TlsRenegotiate)
                in.Clear();
            else if (in.Size() > 0)
                continue;
            // The step gets an empty stream, so whatever lies before its position afterwards is
            // output of the engine.
            TMemoryStream token;
            engine->HandshakeStep(token, none, false);
            moved |= token.Position() > 0;
            Send(token, out);
        }
        // A round without a token from either side means that no further input can arise, so the
        // exchange is over.
        if (!moved)
            return;
    }
}

// A server that renegotiates hands over a certificate nobody has checked yet:
// a different one is checked as the first was; the same one passes unnoticed.
TEST(TqmTlsSspi, RenegotiatedCertificateIsCheckedAgain) {
    REQUIRE_CERTIFICATES();
    const auto& c = TestCertificates();
    struct {
        const char* Name;
        std::string Cert, Key;
        bool Changed;
        int Status;
    } cases[] = {
        {"same certificate", c.ServerCert, c.ServerKey, false, 0},
        {"wrong name", c.WrongNameCert, c.WrongNameKey, true, X509_V_ERR_HOSTNAME_MISMATCH},
        {"self-signed", c.SelfSignedCert, c.SelfSignedKey, true,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.Name);
        TEnginesOf<TRenegotiatingServer> engines;
        engines.Client.SetUseSystemTLSFlags(false);
        // The renegotiating server depends on TLS 1.2, and the version must be fixed before the
        // handshake.
        engines.Client.SetTLSFlags({tfUseTLS12});
        engines.Handshake();
        ASSERT_TRUE(engines.Client.Verified());
        auto next = LoadCertificateFromFile(entry.Cert, "", entry.Key);
        engines.Server.RenegotiateWith(*next);
        // Handshake would not do here, because it expects the client to begin, while a
        // renegotiation begins with the server's HelloRequest.
        Exchange(engines);
        EXPECT_FALSE(engines.Client.InHandshake());
        EXPECT_EQ(engines.Client.TakePeerChanged(), entry.Changed);
        EXPECT_EQ(engines.Client.Verified(), entry.Status == 0);
        EXPECT_EQ(engines.Client.Status(), entry.Status);
        // The certificate in next was loaded separately, so X509_cmp has to compare contents and
        // not pointers. This holds in the unchanged row as well.
        EXPECT_EQ(X509_cmp(engines.Client.PeerCertificate()->CertContext(), next->CertContext()),
                  0);
    }
}

TEST(TqmTlsSspi, ServerNeedsItsCertificate) {
    REQUIRE_CERTIFICATES();
    TqmTlsServerSspi server;
    TMemoryStream stream;
    TqmCertificateList none(false);
    // The server asks before it has received anything, and declaring the empty list final does not
    // satisfy it. A client may go on without a certificate, but a server may not.
    EXPECT_EQ(server.HandshakeStep(stream, none, false), TlsNeedCertificate);
    EXPECT_EQ(server.HandshakeStep(stream, none, true), TlsNeedCertificate);
}

TEST(TqmTlsSspi, ShutdownAndCloseNotify) {
    REQUIRE_CERTIFICATES();
    {
        // An engine that never took a step has no session to close, so Shutdown succeeds and
        // writes nothing.
        TqmTlsClientSspi fresh;
        TMemoryStream stream;
        EXPECT_EQ(fresh.Shutdown(stream), TlsOk);
        EXPECT_EQ(stream.Size(), 0);
    }
    TEngines engines;
    engines.Handshake();
    TMemoryStream closing;
    ASSERT_EQ(engines.Client.Shutdown(closing), TlsSendClose);
    EXPECT_GT(closing.Position(), 0);
    // Shutdown puts the engine back to its state before the first step, so the old verification
    // result cannot pass for that of a next session.
    EXPECT_TRUE(engines.Client.FirstStep());
    EXPECT_FALSE(engines.Client.Verified());
    std::string plain;
    EXPECT_EQ(Receive(engines.Server, engines.ServerIn, closing.DataString(), plain), TlsClosed);
    TMemoryStream answer;
    // Having received the client's close does not stop the server from sending its own.
    EXPECT_EQ(engines.Server.Shutdown(answer), TlsSendClose);
}

TEST(TqmTlsSspi, ForeignBytesRaise) {
    REQUIRE_CERTIFICATES();
    TEngines engines;
    // Only the ClientHello is made. The server never runs, and the test writes the answer into
    // ClientIn itself.
    engines.ClientStep();
    // The length 9 is explicit because the bytes contain zeros; without it the string would end at
    // the first one, after 3 bytes.
    engines.ClientIn.WriteString(std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9));
    engines.ClientIn.SetPosition(0);
    TqmCertificateList none(false);
    try {
        engines.Client.HandshakeStep(engines.ClientIn, none, false);
        FAIL() << "no exception";
    } catch (const EqmSSPIError& e) {
        EXPECT_NE(e.ErrorCode(), 0);
        EXPECT_NE(std::string(e.what()), "");
        // The alert for the server is left to be sent.
        EXPECT_GT(engines.ClientIn.Position(), 0);
    }
}

// Bytes that cannot begin a record go to the session at once, which rejects
// them, in the handshake and after it; none of them waits for more input.
TEST(TqmTlsSspi, PlainTextRaisesAtOnce) {
    REQUIRE_CERTIFICATES();
    // The "+OK" answer has just 5 bytes, a size at which the start of a genuine record gives
    // TlsIncomplete in SplitAndPartialRecords. Here it has to raise at once, or a client would
    // wait for a server that has said all it will.
    const std::string answers[] = {
        "220 mail.example.org ESMTP\r\n", "HTTP/1.0 400 Bad Request\r\n", "+OK\r\n",
        std::string("\x17\x03\x03\xff\xff", 5), // a length no record may have
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        TEngines engines;
        engines.ClientStep();
        engines.ClientIn.WriteString(answer);
        engines.ClientIn.SetPosition(0);
        TqmCertificateList none(false);
        EXPECT_THROW(engines.Client.HandshakeStep(engines.ClientIn, none, false), EqmSSPIError);

        // A second pair is needed, because the first one's handshake has just failed.
        TEngines established;
        established.Handshake();
        std::string plain;
        // The answer is appended behind any session tickets in ClientIn, so Decrypt may pass over
        // these before it meets the foreign bytes.
        EXPECT_THROW(Receive(established.Client, established.ClientIn, answer, plain),
                     EqmSSPIError);
        EXPECT_EQ(plain, "");
    }
}

TEST(MapStatus, KnownStatusesAndErrors) {
    EXPECT_EQ(MapStatus(SEC_E_OK), TlsOk);
    EXPECT_EQ(MapStatus(SEC_I_CONTINUE_NEEDED), TlsContinue);
    EXPECT_EQ(MapStatus(SEC_I_COMPLETE_NEEDED), TlsSendClose);
    EXPECT_EQ(MapStatus(SEC_I_CONTEXT_EXPIRED), TlsClosed);
    EXPECT_EQ(MapStatus(SEC_I_RENEGOTIATE), TlsRenegotiate);
    EXPECT_EQ(MapStatus(SEC_E_INCOMPLETE_MESSAGE), TlsIncomplete);
    try {
        // A status without a mapping raises. The exception keeps the status as its error code, and
        // the second argument selects the text.
        MapStatus(0x12345, SSPI_ERR_SERVER_CREDENTIALS);
        FAIL();
    } catch (const EqmSSPIError& e) {
        EXPECT_EQ(e.ErrorCode(), 0x12345);
        EXPECT_STREQ(e.what(), "Error occured when authenticating server credentials");
    }
}

TEST(TqmTlsSspi, Defaults) {
    TqmTlsClientSspi client;
    EXPECT_EQ(client.TLSFlags(), (TqmTlsFlags{tfUseTLS, tfUseTLS11, tfUseTLS12}));
    EXPECT_TRUE(client.UseSystemTLSFlags());
    EXPECT_TRUE(client.CertificateFlags().Empty());
    EXPECT_FALSE(client.Verified());
    EXPECT_EQ(client.PackageIndex(), 0);
    // Until set, the target name is the date and time as a number.
    EXPECT_NEAR(std::stod(client.TargetName()), Now(), 0.01);
}

} // namespace
