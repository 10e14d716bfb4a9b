#pragma once
// The SASL mechanisms the mail clients log in with, apart from any protocol:
// a mechanism gives its initial response and answers the server's challenges
// (raw bytes; the protocol carries them in base64 in its own commands), and
// checks what the server proves. PLAIN, LOGIN, CRAM-MD5, SCRAM-SHA-1,
// SCRAM-SHA-256, NTLM, OAUTHBEARER and XOAUTH2; the choice of the strongest
// offered one; SaslPrep.

#include "postgauge/core/qmStrings.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The server's final SCRAM message is missing, malformed or proves a wrong
// password store: the server is not the one that holds the password.
constexpr int cSaslServerUnverified = -401;
inline constexpr const char* SSaslServerUnverified =
    "The server's SCRAM signature is missing or wrong";
// A challenge the mechanism cannot read (a SCRAM nonce that is not ours, a
// missing salt, an iteration count of 0).
constexpr int cSaslBadChallenge = -402;
inline constexpr const char* SSaslBadChallenge = "The server sent a malformed SASL challenge";
// A user name or password with a character SaslPrep prohibits.
constexpr int cSaslProhibitedText = -403;
inline constexpr const char* SSaslProhibitedText =
    "The user name or password holds a character that SASL prohibits";

// What a mechanism logs in with.
struct TqmSaslCredentials {
    // The user name.
    std::string UserName;
    // The password.
    std::string Password;
    // An OAuth access token (OAUTHBEARER, XOAUTH2).
    std::string Token;
    // The server as the client named it, and its port (OAUTHBEARER, NTLM).
    std::string Host;
    // The server's port.
    int Port = 0;
};

// A SASL mechanism on the client side: its name, the client's first message and the answers to the
// server's challenges. Raises EqmTcpClientError when a challenge is unusable or the server proves
// nothing.
class TqmSaslMechanism {
public:
    virtual ~TqmSaslMechanism() = default;

    // The name the AUTH command carries.
    virtual std::string Name() const = 0;
    // The client's first message when the mechanism speaks first; nullopt
    // when it waits for the server's first challenge.
    virtual std::optional<std::string> InitialResponse() { return std::nullopt; }
    // The answer to AChallenge; raises when the challenge is unusable.
    virtual std::string Respond(const std::string& AChallenge) = 0;
    // The server accepted the login: raises when it has not proven what the
    // mechanism requires of it.
    virtual void Finish() {}
    // What the server's error data said (OAUTHBEARER's JSON), to add to the
    // error of a refused login; empty when nothing.
    virtual std::string FailureDetail() const { return {}; }
};

// RFC 4616: authorization identity (empty), user name, password.
class TqmSaslPlain : public TqmSaslMechanism {
public:
    // PLAIN with ACredentials.
    explicit TqmSaslPlain(TqmSaslCredentials ACredentials)
        : FCredentials(std::move(ACredentials)) {}
    std::string Name() const override { return "PLAIN"; }
    std::optional<std::string> InitialResponse() override;
    std::string Respond(const std::string& AChallenge) override;

private:
    TqmSaslCredentials FCredentials;
};

// The user name to the first prompt, the password to the second.
class TqmSaslLogin : public TqmSaslMechanism {
public:
    // LOGIN with ACredentials.
    explicit TqmSaslLogin(TqmSaslCredentials ACredentials)
        : FCredentials(std::move(ACredentials)) {}
    std::string Name() const override { return "LOGIN"; }
    std::string Respond(const std::string& AChallenge) override;

private:
    TqmSaslCredentials FCredentials;
    int FStep = 0;
};

// RFC 2195: the user name and the HMAC-MD5 of the challenge in hex.
class TqmSaslCramMd5 : public TqmSaslMechanism {
public:
    // CRAM-MD5 with ACredentials.
    explicit TqmSaslCramMd5(TqmSaslCredentials ACredentials)
        : FCredentials(std::move(ACredentials)) {}
    std::string Name() const override { return "CRAM-MD5"; }
    std::string Respond(const std::string& AChallenge) override;

private:
    TqmSaslCredentials FCredentials;
};

// The hash of a SCRAM mechanism: SCRAM-SHA-1, SCRAM-SHA-256.
enum TqmScramHash { shSha1, shSha256 };

// RFC 5802 and RFC 7677, without channel binding: the client proves the
// password and the server proves that it holds the password's keys.
class TqmSaslScram : public TqmSaslMechanism {
public:
    // SCRAM with AHash and ACredentials.
    TqmSaslScram(TqmScramHash AHash, TqmSaslCredentials ACredentials);
    std::string Name() const override;
    std::optional<std::string> InitialResponse() override;
    std::string Respond(const std::string& AChallenge) override;
    void Finish() override;

    // The client's nonce; a fresh random one unless set (for known exchanges).
    void SetClientNonce(const std::string& AValue) { FClientNonce = AValue; }

private:
    std::string ClientFinal(const std::string& AServerFirst);
    void CheckServerFinal(const std::string& AServerFinal);

    TqmScramHash FHash;
    TqmSaslCredentials FCredentials;
    std::string FClientNonce;
    std::string FClientFirstBare;
    std::string FServerSignature;
    int FStep = 0;
    bool FVerified = false;
};

// RFC 7628: the token in the client's first message; a refusal's JSON is
// answered with the single 01h the exchange must end with.
class TqmSaslOAuthBearer : public TqmSaslMechanism {
public:
    // OAUTHBEARER with the token and server of ACredentials.
    explicit TqmSaslOAuthBearer(TqmSaslCredentials ACredentials)
        : FCredentials(std::move(ACredentials)) {}
    std::string Name() const override { return "OAUTHBEARER"; }
    std::optional<std::string> InitialResponse() override;
    std::string Respond(const std::string& AChallenge) override;
    std::string FailureDetail() const override { return FFailure; }

private:
    TqmSaslCredentials FCredentials;
    std::string FFailure;
};

// Google's and Microsoft's form: "user=", 01h, "auth=Bearer ", 01h 01h; an
// error challenge is answered with an empty line.
class TqmSaslXOAuth2 : public TqmSaslMechanism {
public:
    // XOAUTH2 with the user name and token of ACredentials.
    explicit TqmSaslXOAuth2(TqmSaslCredentials ACredentials)
        : FCredentials(std::move(ACredentials)) {}
    std::string Name() const override { return "XOAUTH2"; }
    std::optional<std::string> InitialResponse() override;
    std::string Respond(const std::string& AChallenge) override;
    std::string FailureDetail() const override { return FFailure; }

private:
    TqmSaslCredentials FCredentials;
    std::string FFailure;
};

// NTLM through the security layer: the negotiate message to the server's
// first (empty) challenge, the authenticate message to its second.
class TqmSaslNtlm : public TqmSaslMechanism {
public:
    // NTLM with ACredentials.
    explicit TqmSaslNtlm(TqmSaslCredentials ACredentials);
    ~TqmSaslNtlm() override;
    std::string Name() const override { return "NTLM"; }
    std::string Respond(const std::string& AChallenge) override;

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// XOAUTH2's initial response: a token that carries its "Bearer " scheme keeps it.
std::string XOAuth2Response(const std::string& AUserName, const std::string& AToken);

// RFC 4013 for a user name or password in UTF-8: the spaces of other
// scripts become blanks, the characters mapped to nothing go, and a
// prohibited character raises cSaslProhibitedText. Text that is not UTF-8
// stays as it is. No Unicode normalization is applied.
std::string SaslPrep(std::string_view AText);

// How a mechanism is chosen among what the server offers.
struct TqmSaslChoice {
    // The caller's mechanism; empty: the strongest offered one.
    std::string Mechanism;
    // A token is at hand: the OAuth mechanisms come first.
    bool HasToken = false;
    // The connection is encrypted, or the caller allows PLAIN and LOGIN
    // without it.
    bool PlainTextAllowed = false;
};

// The mechanism's name from AOffered (any case), or empty when none fits:
// OAUTHBEARER and XOAUTH2 when a token is given, then SCRAM-SHA-256,
// SCRAM-SHA-1, CRAM-MD5, NTLM, and PLAIN and LOGIN when plain text is allowed.
// A mechanism the caller named is taken when it is offered.
std::string ChooseSaslMechanism(const TStrings& AOffered, const TqmSaslChoice& AChoice);

// The mechanism of that name (any case); nullptr for one this suite lacks.
std::unique_ptr<TqmSaslMechanism> CreateSaslMechanism(const std::string& AName,
                                                      const TqmSaslCredentials& ACredentials);

} // namespace qm
