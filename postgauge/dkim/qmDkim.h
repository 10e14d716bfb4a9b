#pragma once
// The DKIM component: adds a DKIM-Signature field to a message given as lines
// and verifies the DKIM-Signature fields of a received one, with public keys
// from DNS TXT records or from an event. As the message's signer it signs what
// the message composes and verifies what it parses.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "postgauge/core/qmDateTime.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/dkim/qmDkimConfig.h"
#include "postgauge/dkim/qmDkimKey.h"
#include "postgauge/dkim/qmDkimSignature.h"
#include "postgauge/dkim/qmRsaKey.h"
#include "postgauge/dns/qmDnsQuery.h"
#include "postgauge/mail/qmMessageSigner.h"
#include "postgauge/text/qmTranslator.h"

namespace qm {

// The text of DKIM_ERR_BODY_HASH.
inline constexpr const char* SDkimBodyHashDiffers = "Body hash values differ";
// The text of DKIM_ERR_VERSION.
inline constexpr const char* SDkimUnknownVersion = "The version of the DKIM-Signature is unknown";
// The text of DKIM_ERR_KEY_REQUIRED.
inline constexpr const char* SDkimKeyRequired = "The key is required to complete the operation";
// The text of DKIM_ERR_KEY_REVOKED.
inline constexpr const char* SDkimKeyRevoked = "The key is revoked";
// The text of DKIM_ERR_KEY_INVALID.
inline constexpr const char* SDkimInvalidKey = "The publik key is invalid or has wrong parameters";
// The text of DKIM_ERR_KEY_WEAK.
inline constexpr const char* SDkimWeakKey = "The RSA key is shorter than 1024 bits";
// The text of DKIM_ERR_HASH_NOT_ALLOWED.
inline constexpr const char* SDkimHashNotAllowed =
    "The key does not allow the hash algorithm of the signature";
// The text of DKIM_ERR_SERVICE_TYPE.
inline constexpr const char* SDkimServiceType = "The key is not for e-mail";
// The text of DKIM_ERR_IDENTITY_DOMAIN.
inline constexpr const char* SDkimIdentityDomain =
    "The key requires the identity's domain to be the signing domain";
// The text of DKIM_ERR_EXPIRED.
inline constexpr const char* SDkimExpired = "The signature has expired";
// The text of DKIM_ERR_FUTURE_TIMESTAMP.
inline constexpr const char* SDkimFutureTimestamp = "The signature's timestamp is in the future";

// The longest a key record stays cached, whatever its TTL says (a day, as
// common resolvers cap it).
constexpr int MaximumKeyCacheSeconds = 86400;

// RFC 8301: shorter RSA keys neither sign nor verify.
constexpr int DkimMinimumRsaKeyLength = 1024;

// Which signatures Verify checks: until one fails, until one passes, or all.
enum TqmDkimVerifyMode { dvmVerifyUntilFail, dvmVerifyUntilSuccess, dvmVerifyAll };

class TqmDkim;

// Asks for the public key of ASignature: a handler that fills AKey spares the DNS query.
using TqmDkimGetPublicKeyEvent =
    std::function<void(TComponent* Sender, TqmDkimSignature& ASignature, TqmByteArray& AKey)>;
// One signature verified, with its outcome in AVerifyStatus, which a handler may change.
using TqmDkimVerifyEvent =
    std::function<void(TComponent* Sender, TqmDkimSignature& ASignature, TStrings& AMessage,
                       TqmDkimSignatureVerifyStatus& AVerifyStatus)>;
// One signature made, its field added to AMessage.
using TqmDkimSignEvent =
    std::function<void(TComponent* Sender, TqmDkimSignature& ASignature, TStrings& AMessage)>;
// Adds the signed data to a signature object's hash.
using TqmDkimHashFeed = std::function<void(TqmSignature& ASigner)>;
// A key record of the signature's selector and domain.
using TqmDkimKeyEvent =
    std::function<void(TComponent* Sender, TqmDkimSignature& ASignature, TqmDkimKey& AKey)>;

// The DKIM component: signs messages with an RSA or Ed25519 key and verifies their signatures with
// keys from DNS; Sign raises EqmDkimError, Verify records each signature's outcome instead.
class TqmDkim : public TqmMessageSigner {
public:
    explicit TqmDkim(TComponent* AOwner = nullptr);
    ~TqmDkim() override;

    // Adds a DKIM-Signature field at the top of a whole message (header, empty
    // line, body), signed with Key's private key.
    void Sign(TStrings& ALines) override;
    // Verifies the message's DKIM-Signature fields, top to bottom, as
    // VerifyMode says; each one's outcome is in Signatures and OnVerify.
    virtual void Verify(TStrings& ALines);
    // The same on a copy of the lines.
    void Verify(const TStrings& ALines) override;

    // selector._domainkey.domain
    static std::string GetKeyDomainName(const std::string& ASelector, const std::string& ADomain);
    // The key record for the signing key of SignatureAlgorithm (Key for RSA,
    // Ed25519Key for ed25519-sha256) with the DnsSettings.
    std::string BuildKeyRecord();

    // The Authentication-Results value for the signatures of the last Verify:
    // "AUTHSERV-ID; dkim=pass header.d=... ..." folded one result a line, or
    // "AUTHSERV-ID; dkim=none" when there was none.
    std::string AuthenticationResults(const std::string& AAuthServId) const;
    // The same as a field added at line 0.
    void AddAuthenticationResults(TStrings& ALines, const std::string& AAuthServId) const;
    // The result keyword for one verified or failed signature: pass, fail,
    // neutral, policy, temperror or permerror.
    static std::string AuthenticationResult(const TqmDkimSignatureVerifyStatus& AStatus);

    // What ARC shares with DKIM. The body hash as the signature's a=, c= and l=
    // say.
    TqmByteArray ComputeBodyHash(const TqmDkimSignature& ASignature, TStrings& ALines) {
        return BodyHash(ASignature, ALines);
    }
    // The signature over what AFeed adds, made with the signing key of
    // SignatureAlgorithm (short RSA keys refused).
    TqmByteArray SignData(const TqmDkimHashFeed& AFeed);
    // Checks ASignature's b= over what AFeed adds with its keys (from
    // OnGetPublicKey or DNS) and their records' restrictions; raises the error
    // of the last key tried.
    void VerifyData(TqmDkimSignature& ASignature, const TqmDkimHashFeed& AFeed,
                    TqmDkimVerifyNotes& ANotes);
    // Adds the signature's h= fields and then its own field (field AIndex of
    // AList, b= emptied) to the hash, in its header canonicalization. AList is
    // ALines' header as parsed from its first line.
    void HashSignedHeaders(TqmSignature& ASigner, const TqmDkimSignature& ASignature,
                           TStrings& ALines, const TqmDkimHeaderFieldList& AList, int AIndex);

    // The signatures of the last Sign or Verify.
    TqmDkimSignatureList& Signatures() { return FSignatures; }
    // The names the component creates its hashes, keys, signatures and canonicalizers by.
    TqmDkimConfig& Config();
    // The signing key; give it the private key through its import operations.
    TqmRsaKey& Key();
    // The signing key of ed25519-sha256 signatures.
    TqmEd25519Key& Ed25519Key();
    // The client that asks for the keys; its Server, Port and time-out are the
    // caller's to set (by default the name servers of the resolver configuration).
    TqmDnsQuery& DnsQuery() { return *FDnsQuery; }

    TDateTime SignatureTimestamp() const { return FSignatureTimestamp; }
    void SetSignatureTimestamp(TDateTime AValue) { SetProperty(FSignatureTimestamp, AValue); }
    const std::string& Domain() const { return FDomain; }
    void SetDomain(const std::string& AValue) { SetProperty(FDomain, AValue); }
    const std::string& UserIdentity() const { return FUserIdentity; }
    void SetUserIdentity(const std::string& AValue) { SetProperty(FUserIdentity, AValue); }
    int64_t BodyLength() const { return FBodyLength; }
    void SetBodyLength(int64_t AValue) { SetProperty(FBodyLength, AValue); }
    const std::string& PublicKeyLocation() const { return FPublicKeyLocation; }
    void SetPublicKeyLocation(const std::string& AValue) {
        SetProperty(FPublicKeyLocation, AValue);
    }
    const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
    void SetSignatureAlgorithm(const std::string& AValue) {
        SetProperty(FSignatureAlgorithm, AValue);
    }
    const TStringList& CopiedHeaderFields() const { return FCopiedHeaderFields; }
    void SetCopiedHeaderFields(const TStrings& AValue);
    TDateTime SignatureExpiration() const { return FSignatureExpiration; }
    void SetSignatureExpiration(TDateTime AValue) { SetProperty(FSignatureExpiration, AValue); }
    const TStringList& SignedHeaderFields() const { return FSignedHeaderFields; }
    void SetSignedHeaderFields(const TStrings& AValue);
    const std::string& Canonicalization() const { return FCanonicalization; }
    void SetCanonicalization(const std::string& AValue) { SetProperty(FCanonicalization, AValue); }
    const std::string& Selector() const { return FSelector; }
    void SetSelector(const std::string& AValue) { SetProperty(FSelector, AValue); }
    int CharsPerLine() const { return FCharsPerLine; }
    void SetCharsPerLine(int AValue) { SetProperty(FCharsPerLine, AValue); }
    TqmDkimVerifyMode VerifyMode() const { return FVerifyMode; }
    void SetVerifyMode(TqmDkimVerifyMode AValue) { SetProperty(FVerifyMode, AValue); }
    // Seconds a signature's t= may lie ahead of the clock, and its x= behind.
    int ClockSkew() const { return FClockSkew; }
    void SetClockSkew(int AValue) { SetProperty(FClockSkew, AValue); }
    TqmDkimDnsSettings& DnsSettings() { return FDnsSettings; }
    void SetDnsSettings(const TqmDkimDnsSettings& AValue);
    // Key records from DNS are kept for their TTL (at most MaximumKeyCacheSeconds) and asked
    // for again after it, per name and server; true by default. Answers without a key record
    // are not kept.
    bool CacheKeys() const { return FCacheKeys; }
    void SetCacheKeys(bool AValue) { SetProperty(FCacheKeys, AValue); }
    // Forgets the key records kept so far.
    void ClearKeyCache() { FKeyRecords.clear(); }

    // Raised before a signature's public key is asked for in DNS.
    TqmDkimGetPublicKeyEvent OnGetPublicKey;
    // Raised for each signature verified.
    TqmDkimVerifyEvent OnVerify;
    // Raised for each signature made, once its field is in the message.
    TqmDkimSignEvent OnSign;
    // Raised for each key record received.
    TqmDkimKeyEvent OnKeyReceived;
    // Raised for a revoked key record.
    TqmDkimKeyEvent OnKeyRevoked;

protected:
    // Makes Config.
    virtual std::unique_ptr<TqmDkimConfig> CreateConfig();
    // Fills SignedHeaderFields with the default field names.
    virtual void InitSignedHeaderFields();
    // A new signature in Signatures with the component's parameters.
    virtual TqmDkimSignature& CreateSignature();
    // Raises OnGetPublicKey.
    virtual void DoGetPublicKey(TqmDkimSignature& ASignature, TqmByteArray& AKey);
    // Raises OnVerify.
    virtual void DoVerify(TqmDkimSignature& ASignature, TStrings& AMessage,
                          TqmDkimSignatureVerifyStatus& AVerifyStatus);
    // Raises OnSign.
    virtual void DoSign(TqmDkimSignature& ASignature, TStrings& AMessage);
    // Raises OnKeyReceived.
    virtual void DoKeyReceived(TqmDkimSignature& ASignature, TqmDkimKey& AKey);
    // Raises OnKeyRevoked.
    virtual void DoKeyRevoked(TqmDkimSignature& ASignature, TqmDkimKey& AKey);

private:
    TqmByteArray BodyHash(const TqmDkimSignature& ASignature, TStrings& ALines);
    void CopyHeaderFields(TqmDkimSignature& ASignature, TStrings& ALines);
    // One field of the header: its outcome goes to the signature's status.
    void VerifyField(TStrings& ALines, const TqmDkimHeaderFieldList& AList, int AIndex);
    void CheckSignatureField(const TqmDkimSignature& ASignature);
    void CheckBodyHash(const TqmDkimSignature& ASignature, TStrings& ALines);
    void GetPublicKeys(TqmDkimSignature& ASignature, TqmDkimKeyList& AKeys);
    // The TXT texts of AName: kept ones while their TTL lasts, else DNS's.
    std::vector<std::string> KeyRecords(const std::string& AName);
    void CacheKeyRecords(const std::string& AKey, const std::vector<std::string>& ATexts,
                         std::chrono::steady_clock::time_point AExpires);
    // Tries the keys in order; raises the error of the last one that failed.
    // A testing key (t=y) adds its note.
    void VerifyWithKeys(TqmDkimSignature& ASignature, TqmDkimKeyList& AKeys,
                        const TqmDkimHashFeed& AFeed, TqmDkimVerifyNotes& ANotes);
    // The key record's own restrictions on this signature.
    void CheckKeyRecord(const TqmDkimSignature& ASignature, const TqmDkimKey& AKey) const;
    void CheckSignature(const TqmDkimSignature& ASignature, const TqmByteArray& APublicKey,
                        const TqmDkimHashFeed& AFeed);
    // The signing object of SignatureAlgorithm with its private key set.
    std::unique_ptr<TqmSignature> CreateSigner();

    // A key's base64 text from its bytes and its bytes from its text, the
    // last of each kept: the same key serves message after message.
    const std::string& KeyText(const TqmByteArray& ABytes);
    const TqmByteArray& KeyBytes(const std::string& AText);
    // The public key imported from these bytes; decoding a key costs far more
    // than checking a signature with it, and mail comes from few signers.
    TqmRsaKey& PublicKey(const TqmByteArray& APublicKey);
    TqmEd25519Key& Ed25519PublicKey(const TqmByteArray& APublicKey);
    // One signature object per algorithm, kept so that its prepared context
    // is reused while the same key checks signature after signature.
    TqmSignatureRsa& Verifier(const std::string& AAlgorithm);
    // The hash and canonicalizer objects by name, kept the same way: making
    // them costs about as much as a small message's header takes to hash. A
    // kept hash is fresh once its Done has started it afresh.
    struct TKeptHash {
        std::unique_ptr<TqmHash> Hash;
        bool Fresh = false;
    };
    TKeptHash& Hasher(const std::string& AName);
    TqmDkimCanonicalizer& Canonicalizer(const std::string& AName);

    TqmDkimSignatureList FSignatures;
    std::unique_ptr<TqmDkimConfig> FConfig;
    struct TKeyForms {
        TqmByteArray Bytes;
        std::string Text;
        bool Set = false;
    };
    TKeyForms FEncodedKey;
    TKeyForms FDecodedKey;
    TqmByteArray FPublicKeyBytes;
    std::unique_ptr<TqmRsaKey> FPublicKey;
    TqmByteArray FEd25519PublicKeyBytes;
    std::unique_ptr<TqmEd25519Key> FEd25519PublicKey;
    std::map<std::string, std::unique_ptr<TqmSignatureRsa>> FVerifiers;
    std::map<std::string, TKeptHash> FHashes;
    std::map<std::string, std::unique_ptr<TqmDkimCanonicalizer>> FCanonicalizers;
    std::unique_ptr<TqmRsaKey> FKey;
    std::unique_ptr<TqmEd25519Key> FEd25519Key;
    std::unique_ptr<TqmDnsQuery> FDnsQuery;

    TDateTime FSignatureTimestamp = 0;
    std::string FDomain;
    std::string FUserIdentity;
    int64_t FBodyLength = 0;
    std::string FPublicKeyLocation = "dns/txt";
    std::string FSignatureAlgorithm = "rsa-sha256";
    TStringList FCopiedHeaderFields;
    TDateTime FSignatureExpiration = 0;
    TStringList FSignedHeaderFields;
    std::string FCanonicalization;
    std::string FSelector;
    int FCharsPerLine = 76;
    TqmDkimVerifyMode FVerifyMode = dvmVerifyUntilFail;
    int FClockSkew = 300;
    TqmDkimDnsSettings FDnsSettings;
    struct TKeyRecords {
        std::vector<std::string> Texts;
        std::chrono::steady_clock::time_point Expires;
    };
    bool FCacheKeys = true;
    std::map<std::string, TKeyRecords> FKeyRecords;
};

} // namespace qm
