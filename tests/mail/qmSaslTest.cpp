// The SASL mechanisms without a protocol: SCRAM against the exchanges of
// RFC 5802 and RFC 7677 and against a server that proves nothing or the wrong
// thing, SaslPrep, OAUTHBEARER's messages, and the choice of a mechanism.

#include "postgauge/mail/qmSasl.h"

#include "postgauge/net/qmTcpClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace qm;

namespace {

// Fills in the name and the password and leaves the other fields at their defaults, so a test that
// needs Token, Host or Port sets them on the returned copy.
TqmSaslCredentials Credentials(const std::string& AUser, const std::string& APassword) {
    TqmSaslCredentials credentials;
    credentials.UserName = AUser;
    credentials.Password = APassword;
    return credentials;
}

// Turns a throw into a number, so a table row can state success and failure alike: 0 when AAction
// returns, the exception's code otherwise. An exception not derived from EqmSocketError passes
// through and fails the test.
int ErrorCode(const std::function<void()>& AAction) {
    try {
        AAction();
    } catch (const EqmSocketError& e) {
        return e.ErrorCode();
    }
    return 0;
}

TStringList Offer(std::initializer_list<const char*> ANames) {
    TStringList list;
    for (const char* name : ANames)
        list.Add(name);
    return list;
}

// The messages stand in the order they travel. Nonce has to equal the r= value of ClientFirst, and
// the r= value of ServerFirst has to begin with it, or the client refuses the exchange.
struct TScramExchange {
    TqmScramHash Hash;
    std::string Nonce, ClientFirst, ServerFirst, ClientFinal, ServerFinal;
};

const TScramExchange kRfc5802 = {
    shSha1,
    "fyko+d2lbbFgONRv9qkxdawL",
    "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
    "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
    "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="};

const TScramExchange kRfc7677 = {
    shSha256,
    "rOprNGfwEbeRWgbNEkqO",
    "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
    "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="};

} // namespace

TEST(Sasl, ScramFollowsTheRfcExchanges) {
    for (const TScramExchange* exchange : {&kRfc5802, &kRfc7677}) {
        TqmSaslScram scram(exchange->Hash, Credentials("user", "pencil"));
        SCOPED_TRACE(scram.Name());
        // The nonce is fixed before InitialResponse writes it into r=. SCRAM's proof is computed
        // over the messages exchanged, nonce included, so a random one could not give the expected
        // p= value.
        scram.SetClientNonce(exchange->Nonce);
        EXPECT_EQ(scram.InitialResponse(), exchange->ClientFirst);
        EXPECT_EQ(scram.Respond(exchange->ServerFirst), exchange->ClientFinal);
        // The server's final message calls for no further data, so the answer is empty. Finish
        // then returns quietly because the signature in v= has been verified by now.
        EXPECT_EQ(scram.Respond(exchange->ServerFinal), "");
        EXPECT_EQ(ErrorCode([&] { scram.Finish(); }), 0);
    }
}

TEST(Sasl, ScramRefusesAServerThatCannotProveThePassword) {
    const TScramExchange& x = kRfc7677;
    // The whole "r=..." attribute, cut at the first comma. Rows built on it keep a valid nonce, so
    // the missing salt or the zero count is what the client must object to.
    const std::string sameNonce = x.ServerFirst.substr(0, x.ServerFirst.find(','));
    struct Case {
        const char* Name;
        std::string ServerFirst;
        std::string ServerFinal; // empty: the login succeeds with no final message
        int Error;
    };
    // Every row departs from the good exchange in one respect. The first three send the genuine
    // ServerFirst and fail over the signature with cSaslServerUnverified; the others are already
    // wrong in the first server message and give cSaslBadChallenge.
    const Case cases[] = {
        {"a wrong signature", x.ServerFirst,
         "v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", cSaslServerUnverified},
        {"an error instead of a signature", x.ServerFirst, "e=invalid-proof",
         cSaslServerUnverified},
        {"success with no signature", x.ServerFirst, "", cSaslServerUnverified},
        {"a nonce that does not extend ours", "r=other,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "",
         cSaslBadChallenge},
        {"the bare nonce of ours", "r=" + x.Nonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "",
         cSaslBadChallenge},
        {"no salt", sameNonce + ",i=4096", "", cSaslBadChallenge},
        {"an iteration count of 0", sameNonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", "",
         cSaslBadChallenge},
        {"a mandatory extension", "m=x," + x.ServerFirst, "", cSaslBadChallenge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TqmSaslScram scram(x.Hash, Credentials("user", "pencil"));
        scram.SetClientNonce(x.Nonce);
        scram.InitialResponse();
        // The steps share one ErrorCode call, so the row fixes which error comes and not which
        // step raises it. Finish has to be among them: with no final message to respond to, it is
        // the step left to notice that the server has proved nothing.
        const int error = ErrorCode([&] {
            scram.Respond(c.ServerFirst);
            if (!c.ServerFinal.empty())
                scram.Respond(c.ServerFinal);
            scram.Finish();
        });
        EXPECT_EQ(error, c.Error);
    }
}

TEST(Sasl, ScramEscapesTheUserNameAndPreparesIt) {
    // Three things happen to the name: "=" becomes "=3D", "," becomes "=2C" and the soft hyphen
    // (C2 AD) disappears, which gives "a=3Db=2Cc". A bare comma would end the n= attribute early.
    TqmSaslScram scram(shSha1, Credentials("a=b,c\xC2\xAD", "p"));
    scram.SetClientNonce("n");
    EXPECT_EQ(scram.InitialResponse(), "n,,n=a=3Db=2Cc,r=n");
}

TEST(Sasl, SaslPrep) {
    struct Case {
        const char* Name;
        std::string In, Out;
        int Error;
    };
    // Some literals are split, as in "a\xC2\xA0" "b", because a hex escape takes in as many hex
    // digits as follow: written in one piece, the "b" would become part of the escape.
    const Case cases[] = {
        {"ASCII stays", "user", "user", 0},
        {"case stays", "USER", "USER", 0},
        {"soft hyphen maps to nothing", "I\xC2\xADX", "IX", 0},
        {"no-break space becomes a blank",
         "a\xC2\xA0"
         "b",
         "a b", 0},
        {"ideographic space becomes a blank",
         "a\xE3\x80\x80"
         "b",
         "a b", 0},
        {"zero width joiner maps to nothing",
         "a\xE2\x80\x8D"
         "b",
         "ab", 0},
        {"other scripts stay", "\xC3\xBC\xD0\xB6", "\xC3\xBC\xD0\xB6", 0},
        {"ASCII control", "a\x07", "", cSaslProhibitedText},
        {"DEL", "a\x7F", "", cSaslProhibitedText},
        {"private use", "\xEE\x80\x80", "", cSaslProhibitedText},
        {"right-to-left mark", "a\xE2\x80\x8F", "", cSaslProhibitedText},
        {"text that is not UTF-8 stays",
         "\xFC"
         "ber",
         "\xFC"
         "ber",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string out;
        EXPECT_EQ(ErrorCode([&] { out = SaslPrep(c.In); }), c.Error);
        // Out is a mere filler in the rows that expect an error, where SaslPrep throws before out
        // is assigned, so the text is compared on success alone.
        if (c.Error == 0) {
            EXPECT_EQ(out, c.Out);
        }
    }
}

TEST(Sasl, PlainAndOAuthBearerMessages) {
    TqmSaslPlain plain(Credentials("tim", "tanstaaf"));
    // The length is given because the text contains NULs, at which a plain literal would end: 1 +
    // 3 for "tim" + 1 + 8 for "tanstaaf" is 13. Nothing stands before the first NUL, so the
    // authorization identity is left empty.
    EXPECT_EQ(plain.InitialResponse(), std::string("\0tim\0tanstaaf", 13));

    TqmSaslCredentials credentials = Credentials("user@example.com", "");
    credentials.Token = "vF9cgp9ukTm0Tke4GwvpMkbGQlbcfiqTRwF06fJb==";
    credentials.Host = "server.example.com";
    credentials.Port = 587;
    TqmSaslOAuthBearer bearer(credentials);
    // RFC 7628's example, section 4.1.
    EXPECT_EQ(bearer.InitialResponse(),
              "n,a=user@example.com,\x01host=server.example.com\x01port=587\x01"
              "auth=Bearer vF9cgp9ukTm0Tke4GwvpMkbGQlbcfiqTRwF06fJb==\x01\x01");
    // The error of section 4.3 is answered with a lone 01h, and read.
    EXPECT_EQ(bearer.Respond("{\"status\":\"invalid_token\",\"scope\":\"example_scope\","
                             "\"openid-configuration\":\"https://example.com/.well-known/"
                             "openid-configuration\"}"),
              "\x01");
    // The detail is drawn from the JSON that Respond was given just before; the
    // openid-configuration entry is left out of it.
    EXPECT_EQ(bearer.FailureDetail(), "status invalid_token, scope example_scope");
}

TEST(Sasl, StrongestOfferedMechanism) {
    struct Case {
        const char* Name;
        TStringList Offered;
        // The rows fill this by position: the mechanism the caller insists on (empty for none),
        // whether there is a token, and whether plain-text mechanisms are allowed.
        TqmSaslChoice Choice;
        std::string Expected;
    };
    // The weak mechanisms come first here, so a choice that followed the server's order would
    // return LOGIN and not the expected result.
    const TStringList all = Offer({"LOGIN", "PLAIN", "NTLM", "CRAM-MD5", "SCRAM-SHA-1",
                                   "SCRAM-SHA-256", "XOAUTH2", "OAUTHBEARER"});
    // An empty Expected means that nothing on offer is acceptable. The caller's own choice has no
    // fallback: SCRAM-SHA-1 against an offer of PLAIN gives "", although plain text is allowed in
    // that row.
    const Case cases[] = {
        {"SCRAM-SHA-256 first", all, {}, "SCRAM-SHA-256"},
        {"a token puts OAuth first", all, {"", true, false}, "OAUTHBEARER"},
        {"XOAUTH2 for a token when alone",
         Offer({"PLAIN", "XOAUTH2"}),
         {"", true, false},
         "XOAUTH2"},
        {"no token, no OAuth", Offer({"XOAUTH2", "OAUTHBEARER"}), {}, ""},
        {"SCRAM-SHA-1 in any case", Offer({"ntlm", "scram-sha-1"}), {}, "SCRAM-SHA-1"},
        {"CRAM-MD5 before NTLM", Offer({"NTLM", "CRAM-MD5"}), {}, "CRAM-MD5"},
        {"plain text not allowed", Offer({"PLAIN", "LOGIN"}), {}, ""},
        {"PLAIN before LOGIN", Offer({"LOGIN", "PLAIN"}), {"", false, true}, "PLAIN"},
        {"the caller's choice", all, {"ntlm", false, false}, "NTLM"},
        {"the caller's choice not offered", Offer({"PLAIN"}), {"SCRAM-SHA-1", false, true}, ""},
        {"unknown mechanisms are passed over",
         Offer({"GSSAPI", "LOGIN"}),
         {"", false, true},
         "LOGIN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Letter case is ignored in the offer and in the caller's choice, and the result is in
        // capitals: an offered "scram-sha-1" comes back as "SCRAM-SHA-1".
        EXPECT_EQ(ChooseSaslMechanism(c.Offered, c.Choice), c.Expected);
    }
}
