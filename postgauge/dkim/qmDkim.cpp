/*
 * Signs messages with DKIM and checks the signatures a message carries, with RSA or Ed25519 keys.
 * Signing copies the component's settings into a signature entry, hashes the body, writes the
 * field at the top of the header, then hashes the listed header fields and that field and fills in
 * the signature value. Verifying parses a field, checks its tags and body hash, fetches keys from
 * the event handler or DNS, and tries them in turn until one fits. Both directions fill the same
 * signature list, which AuthenticationResults turns into header text, so it has to run after
 * Verify. Hashes, canonicalizers, RSA verifiers, parsed keys and key records are kept between
 * calls, so one object carries state from message to message.
 */
#include "postgauge/dkim/qmDkim.h"

#include <algorithm>
#include <vector>

#include "postgauge/dns/qmDnsMessage.h"
#include "postgauge/security/qmCryptUtils.h"
#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmUtils.h"

namespace qm {

namespace {

constexpr const char* SignatureFieldName = "DKIM-Signature";

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && IndexOfText(a, {b}) == 0;
}

std::string Base64(const TqmByteArray& bytes) {
    return TqmEncoder::QuickEncodeBytesInline(bytes, cmBase64);
}

TqmByteArray FromBase64(const std::string& text) {
    return TqmEncoder::QuickDecodeBytes(text, cmBase64);
}

std::string Trimmed(const std::string& text) {
    return TqmHeaderFieldList::TrimValue(text);
}

// Sign and CheckSignatureField both depend on this: a signature that leaves out From is neither
// made nor accepted.
bool SignsFrom(const TStrings& names) {
    for (int i = 0; i < names.Count(); ++i)
        if (SameName(Trimmed(names[i]), "From"))
            return true;
    return false;
}

// The identity's domain is the signing domain or one below it.
bool IdentityInDomain(const std::string& identity, const std::string& domain) {
    // The last @ separates the domain, since a quoted local part may hold one itself:
    // "a@b"@example.com belongs to example.com.
    const size_t at = identity.rfind('@');
    if (at == std::string::npos || domain.empty())
        return false;
    const std::string_view own = std::string_view(identity).substr(at + 1);
    if (SameName(own, domain))
        return true;
    // The size test keeps the index from wrapping and requires at least one character before the
    // dot. With domain example.com (11 characters), mail.example.com (16) has a dot at index 16 -
    // 11 - 1 = 4 and passes; badexample.com (14) has a 'd' at index 2 and does not.
    return own.size() > domain.size() + 1 && own[own.size() - domain.size() - 1] == '.' &&
           SameName(own.substr(own.size() - domain.size()), domain);
}

// Wider than a host name: the underscore is allowed, and so are bytes from 0x80 up, which
// non-ASCII names in UTF-8 consist of.
bool IsLabelChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c >= 0x80;
}

// Dot-separated labels of name characters only, so that a selector or domain
// taken from a received message cannot make the key query ask for anything
// but a name below _domainkey of that domain.
bool IsDomainName(std::string_view name) {
    // Counts the characters since the last dot. A zero at a dot means an empty label, so ".a" and
    // "a..b" fail there, while an empty name or a trailing dot fails at the final test. A 64th
    // character in one label fails as well.
    size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
        } else if (!IsLabelChar(static_cast<unsigned char>(c)) || ++label > 63) {
            return false;
        }
    }
    return label > 0;
}

[[noreturn]] void RaiseDkimError(const char* message, int code) {
    throw EqmDkimError(message, code);
}

constexpr const char* ResultsFieldName = "Authentication-Results";

// Letters, digits and the few marks a domain or an address uses.
bool IsPlainValue(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || (!IsLabelChar(byte) && c != '.' && c != '@' && c != '+'))
            return false;
    }
    return true;
}

// A property or reason value: as it stands when it is a plain name, else a
// quoted string; line breaks and other control characters from a received
// message are dropped so that they cannot end the field or start another.
std::string ResultValue(std::string_view text) {
    if (IsPlainValue(text))
        return std::string(text);
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            continue;
        // A quote or backslash is escaped so that it cannot close the quoted string early: a"b
        // becomes "a\"b".
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

bool IsEd25519(const std::string& algorithm) {
    return SameName(algorithm, "ed25519-sha256");
}

// The k= a key record must carry for the algorithm; "rsa" when k= is absent.
std::string KeyTypeOf(const std::string& algorithm) {
    return IsEd25519(algorithm) ? "ed25519" : "rsa";
}

// The modulus's own length: KeyLength is a setting and may say anything.
int RsaKeyBits(TqmRsaKey& key) {
    // Counts from the highest set bit of the first byte: 256 bytes starting with 0x80 give 255 * 8
    // + 8 = 2048, starting with 0x01 they give 2041. A leading zero byte adds nothing, so 257
    // bytes with 0x00 in front of 0x80 also give 2048.
    TqmByteArray modulus, exponent;
    key.GetRsaKey(modulus, exponent);
    if (modulus.empty())
        return 0;
    int bits = int(modulus.size() - 1) * 8;
    for (unsigned top = modulus[0]; top != 0; top >>= 1)
        ++bits;
    return bits;
}

std::string DomainOf(const std::string& identity) {
    const size_t at = identity.rfind('@');
    return at == std::string::npos ? std::string() : identity.substr(at + 1);
}

} // namespace

TqmDkim::TqmDkim(TComponent* AOwner)
    : TqmMessageSigner(AOwner), FDnsQuery(std::make_unique<TqmDnsQuery>()) {
    // The query goes to one server that is expected to find the whole answer, so recursion has to
    // be asked for.
    FDnsQuery->SetIsRecursiveDesired(true);
    InitSignedHeaderFields();
}

TqmDkim::~TqmDkim() {
    Destroying();
}

std::unique_ptr<TqmDkimConfig> TqmDkim::CreateConfig() {
    return std::make_unique<TqmDkimConfig>();
}

void TqmDkim::InitSignedHeaderFields() {
    FSignedHeaderFields.Assign(
        TStringList{"Date", "From", "To", "Subject", "MIME-Version", "Content-Type"});
}

// Created on the first call and kept, so key material loaded through the returned reference is
// what BuildKeyRecord and CreateSigner use later. Key() does the same for RSA.
TqmEd25519Key& TqmDkim::Ed25519Key() {
    if (!FEd25519Key) {
        FEd25519Key = Config().CreateEd25519Key("ed25519");
        FEd25519Key->Init();
    }
    return *FEd25519Key;
}

// CreateConfig runs once, on first use. The configuration is the factory for the keys, hashes,
// canonicalizers and signature objects used here, so it decides which algorithm names are known.
TqmDkimConfig& TqmDkim::Config() {
    if (!FConfig)
        FConfig = CreateConfig();
    return *FConfig;
}

TqmRsaKey& TqmDkim::Key() {
    if (!FKey) {
        FKey = Config().CreateKey("rsa");
        FKey->Init();
    }
    return *FKey;
}

void TqmDkim::SetCopiedHeaderFields(const TStrings& AValue) {
    // An equal list returns early, so Changed is reported for a real difference and not for
    // setting the same names again.
    if (FCopiedHeaderFields == AValue)
        return;
    FCopiedHeaderFields.Assign(AValue);
    Changed();
}

void TqmDkim::SetSignedHeaderFields(const TStrings& AValue) {
    if (FSignedHeaderFields == AValue)
        return;
    FSignedHeaderFields.Assign(AValue);
    Changed();
}

void TqmDkim::SetDnsSettings(const TqmDkimDnsSettings& AValue) {
    FDnsSettings.Assign(AValue);
    Changed();
}

// Selector s1 and domain example.com give s1._domainkey.example.com. Nothing is checked here;
// GetPublicKeys tests both parts before it queries the name.
std::string TqmDkim::GetKeyDomainName(const std::string& ASelector, const std::string& ADomain) {
    return ASelector + "._domainkey." + ADomain;
}

// The signature algorithm picks both the key type and the key that is published, so the two agree.
// RSA publishes the key info structure, Ed25519 the bare public key; PublicKey and
// Ed25519PublicKey read back these same two forms.
std::string TqmDkim::BuildKeyRecord() {
    TqmDkimKey record;
    record.SetVersion("DKIM1");
    record.SetKeyType(KeyTypeOf(FSignatureAlgorithm));
    FDnsSettings.ApplyTo(record);
    record.SetPublicKey(Base64(IsEd25519(FSignatureAlgorithm) ? Ed25519Key().GetPublicKey()
                                                              : Key().GetPublicKeyInfo()));
    return record.BuildKeyRecord();
}

// Takes a copy of the settings as they are now, so later changes to the component do not alter
// this entry. The body hash and the signature value are still missing and are filled in by Sign.
// The entry belongs to FSignatures, and the reference ends when that list is cleared.
TqmDkimSignature& TqmDkim::CreateSignature() {
    TqmDkimSignature& signature = FSignatures.Add();
    signature.SetVersion(1);
    signature.SetSignatureAlgorithm(FSignatureAlgorithm);
    signature.SetCanonicalization(FCanonicalization);
    signature.SetDomain(FDomain);
    signature.SetSelector(FSelector);
    signature.SetSignedHeaderFields(FSignedHeaderFields);
    signature.SetBodyLength(FBodyLength);
    signature.SetUserIdentity(FUserIdentity);
    signature.SetPublicKeyLocation(FPublicKeyLocation);
    signature.SetSignatureTimestamp(FSignatureTimestamp);
    signature.SetSignatureExpiration(FSignatureExpiration);
    return signature;
}

// Without a handler AKey stays as it was; GetPublicKeys passes an empty array and takes one that
// is still empty as the sign to ask DNS.
void TqmDkim::DoGetPublicKey(TqmDkimSignature& ASignature, TqmByteArray& AKey) {
    if (OnGetPublicKey)
        OnGetPublicKey(this, ASignature, AKey);
}

void TqmDkim::DoVerify(TqmDkimSignature& ASignature, TStrings& AMessage,
                       TqmDkimSignatureVerifyStatus& AVerifyStatus) {
    if (OnVerify)
        OnVerify(this, ASignature, AMessage, AVerifyStatus);
}

void TqmDkim::DoSign(TqmDkimSignature& ASignature, TStrings& AMessage) {
    if (OnSign)
        OnSign(this, ASignature, AMessage);
}

void TqmDkim::DoKeyReceived(TqmDkimSignature& ASignature, TqmDkimKey& AKey) {
    if (OnKeyReceived)
        OnKeyReceived(this, ASignature, AKey);
}

void TqmDkim::DoKeyRevoked(TqmDkimSignature& ASignature, TqmDkimKey& AKey) {
    if (OnKeyRevoked)
        OnKeyRevoked(this, ASignature, AKey);
}

TqmByteArray TqmDkim::BodyHash(const TqmDkimSignature& ASignature, TStrings& ALines) {
    TKeptHash& kept = Hasher(ASignature.GetHashAlgorithm());
    TqmHash& hash = *kept.Hash;
    // Done starts afresh: only a hash left midway (or a new one) needs Init.
    if (!kept.Fresh)
        hash.Init();
    // Stays false until Done has run, so an exception on the way leaves it false and the next call
    // starts with Init instead of adding to a half-fed hash.
    kept.Fresh = false;
    // l= counts canonical bytes; 0 hashes the whole body.
    const bool limited = ASignature.BodyLength() > 0;
    uint64_t left = limited ? uint64_t(ASignature.BodyLength()) : 0;
    Canonicalizer(ASignature.GetBodyCanonicalization())
        .WriteBody(ALines, [&](const TqmByteArray& block, size_t count) {
            if (limited) {
                // With l=100 and two blocks of 64 bytes, the first is hashed whole and leaves 36,
                // the second is cut to 36 and leaves 0, and the callback then returns false
                // because nothing more is wanted.
                count = size_t(std::min<uint64_t>(count, left));
                left -= count;
            }
            hash.Update(block, 0, int(count));
            return !limited || left > 0;
        });
    TqmByteArray digest;
    hash.Done(digest);
    kept.Fresh = true;
    return digest;
}

void TqmDkim::CopyHeaderFields(TqmDkimSignature& ASignature, TStrings& ALines) {
    TqmDkimHeaderFieldList list;
    list.Parse(0, ALines);
    TStringList fieldLines;
    for (int i = 0; i < FCopiedHeaderFields.Count(); ++i) {
        list.GetFieldLines(list.GetFieldIndex(Trimmed(FCopiedHeaderFields[i])), fieldLines);
        ASignature.CopiedHeaderFields().AddStrings(fieldLines);
    }
}

// Builds a signer for the current algorithm, loaded with the private key. The RSA key is measured
// by its modulus, so one below the minimum is refused before anything is signed; an empty modulus
// counts as 0 bits and is refused too. Ed25519 keys have a fixed size and need no such test.
std::unique_ptr<TqmSignature> TqmDkim::CreateSigner() {
    if (IsEd25519(FSignatureAlgorithm)) {
        std::unique_ptr<TqmSignatureEd25519Sha256> signer =
            Config().CreateEd25519Signature(FSignatureAlgorithm);
        signer->Init();
        signer->SetPrivateKey(Ed25519Key());
        return signer;
    }
    std::unique_ptr<TqmSignatureRsa> signer = Config().CreateSignature(FSignatureAlgorithm);
    signer->Init();
    signer->SetPrivateKey(Key());
    if (RsaKeyBits(Key()) < DkimMinimumRsaKeyLength)
        RaiseDkimError(SDkimWeakKey, DKIM_ERR_KEY_WEAK);
    return signer;
}

// Signs whatever bytes AFeed passes to the signer, touching neither a message nor FSignatures.
// Each call has a signer of its own, so no input of an earlier call can mix in.
TqmByteArray TqmDkim::SignData(const TqmDkimHashFeed& AFeed) {
    std::unique_ptr<TqmSignature> signer = CreateSigner();
    AFeed(*signer);
    return signer->Sign();
}

void TqmDkim::Sign(TStrings& ALines) {
    // Made before the list is cleared or the message is touched, so a missing or weak key leaves
    // both as they were.
    std::unique_ptr<TqmSignature> rsa = CreateSigner();
    FSignatures.Clear();
    TqmDkimSignature& signature = CreateSignature();
    // Every verifier refuses such a signature, so none is made.
    if (!SignsFrom(signature.SignedHeaderFields()) ||
        (!Trimmed(FUserIdentity).empty() &&
         !IdentityInDomain(Trimmed(FUserIdentity), Trimmed(FDomain))))
        RaiseDkimError(SDkimInvalidParameters, DKIM_ERR_PARAMETERS);
    TqmDkimCanonicalizer* canonicalizer = &Canonicalizer(signature.GetHeaderCanonicalization());
    // The copied fields and the body hash go into the signature before its field is built, because
    // the field's text is itself hashed below. Changing either afterwards would break the
    // signature.
    CopyHeaderFields(signature, ALines);
    signature.SetBodyHash(Base64(BodyHash(signature, ALines)));
    signature.BuildSignatureField(ALines, FCharsPerLine);

    // The listed header fields are hashed first and the signature field last, the same order as in
    // HashSignedHeaders; a change to one needs the same change in the other.
    rsa->Update(canonicalizer->CanonicalizeHeaders(ALines, signature.SignedHeaderFields()));
    // The field just written is the top one; an older signature below it must
    // not be hashed in its place.
    TqmDkimHeaderFieldList list;
    list.Parse(0, ALines);
    // Trimming removes the closing line break, since DKIM hashes the signature field without its
    // final CRLF. The signature value is not in the field yet at this point.
    rsa->Update(Trimmed(canonicalizer->CanonicalizeField(list, 0)));
    signature.SetSignature(Base64(rsa->Sign()));
    signature.SetSignatureValue(ALines, FCharsPerLine);
    DoSign(signature, ALines);
}

// Works on a copy, because the checks and the event handlers take a list they may change. Whatever
// a handler does to the lines does not reach the caller.
void TqmDkim::Verify(const TStrings& ALines) {
    TStringList lines;
    lines.Assign(ALines);
    Verify(static_cast<TStrings&>(lines));
}

// Checks the signature fields from the top down. With a bad, a good and another bad signature,
// dvmVerifyUntilFail throws at the first, dvmVerifyUntilSuccess stops after the second, and
// otherwise all three get an entry and no EqmError leaves. A message without signatures returns
// normally with FSignatures empty, so returning is no proof that something was verified.
void TqmDkim::Verify(TStrings& ALines) {
    FSignatures.Clear();
    TqmDkimHeaderFieldList list;
    list.Parse(0, ALines);
    for (int i = 0; i < list.Count(); ++i) {
        if (!SameName(list.FieldList().Line(i), SignatureFieldName))
            continue;
        try {
            VerifyField(ALines, list, i);
        } catch (const EqmError&) {
            if (FVerifyMode == dvmVerifyUntilFail)
                throw;
            continue;
        }
        if (FVerifyMode == dvmVerifyUntilSuccess)
            break;
    }
}

void TqmDkim::VerifyField(TStrings& ALines, const TqmDkimHeaderFieldList& AList, int AIndex) {
    // Added before parsing, so that a field that cannot even be read still has an entry to hold
    // its failure.
    TqmDkimSignature& signature = FSignatures.Add();
    TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
    TqmDkimVerifyNotes notes;
    const auto fail = [&](const std::string& message, int code) {
        status.SetFailed(message, code, notes);
        DoVerify(signature, ALines, status);
    };
    try {
        signature.ParseSignatureField(AList.GetDecodedFieldValue(AIndex));
        if (signature.Version() != 1)
            RaiseDkimError(SDkimUnknownVersion, DKIM_ERR_VERSION);
        CheckSignatureField(signature);
        // An rsa-sha1 signature is still checked and may pass; the note tells the caller that its
        // algorithm is weak.
        if (SameName(signature.SignatureAlgorithm(), "rsa-sha1"))
            notes.Include(dvnWeakAlgorithm);
        // The body hash needs no key, so a changed body is found before any key is fetched and
        // costs no DNS query.
        CheckBodyHash(signature, ALines);
        TqmDkimKeyList keys;
        GetPublicKeys(signature, keys);
        VerifyWithKeys(
            signature, keys,
            [&](TqmSignature& verifier) {
                HashSignedHeaders(verifier, signature, ALines, AList, AIndex);
            },
            notes);
    } catch (const EqmDkimError& e) {
        fail(e.what(), e.ErrorCode());
        throw;
    } catch (const EqmCryptError& e) {
        fail(e.what(), e.ErrorCode());
        throw;
    } catch (const std::exception& e) {
        // A DNS failure passed on by KeyRecords ends here. Its own code is replaced by -1, which
        // AuthenticationResult reports as temperror.
        fail(e.what(), -1);
        throw;
    }
    // Outside the try block, so an exception from the OnVerify handler does not turn a verified
    // signature into a failed one.
    status.SetVerified(notes);
    DoVerify(signature, ALines, status);
}

void TqmDkim::CheckSignatureField(const TqmDkimSignature& ASignature) {
    // RFC 6376 3.5: From is always signed, and i= lies within d=.
    if (!SignsFrom(ASignature.SignedHeaderFields()))
        RaiseDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
    if (!ASignature.UserIdentity().empty() &&
        !IdentityInDomain(ASignature.UserIdentity(), Trimmed(ASignature.Domain())))
        RaiseDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
    // An unknown algorithm is that, not a key that does not fit it.
    if (!Config().CreateInstance(ASignature.SignatureAlgorithm()))
        RaiseDkimError(SDkimInvalidAlgorithm, DKIM_ERR_ALGORITHM);
    // Zero stands for an absent tag, so each test below applies when its times are given.
    const TDateTime timestamp = ASignature.SignatureTimestamp();
    const TDateTime expiration = ASignature.SignatureExpiration();
    // RFC 6376 3.5: x= lies after t=.
    if (timestamp != 0 && expiration != 0 && expiration <= timestamp)
        RaiseDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
    const TDateTime now = Now();
    // TDateTime counts days, so the seconds are divided by 86400. With a skew of 300, a signature
    // that expired 240 seconds ago still passes and one that expired 360 seconds ago does not; a
    // timestamp in the future gets the same margin.
    const TDateTime skew = FClockSkew / 86400.0;
    if (timestamp != 0 && timestamp > now + skew)
        RaiseDkimError(SDkimFutureTimestamp, DKIM_ERR_FUTURE_TIMESTAMP);
    if (expiration != 0 && expiration < now - skew)
        RaiseDkimError(SDkimExpired, DKIM_ERR_EXPIRED);
}

void TqmDkim::CheckBodyHash(const TqmDkimSignature& ASignature, TStrings& ALines) {
    if (!SameBytes(BodyHash(ASignature, ALines), FromBase64(ASignature.BodyHash())))
        RaiseDkimError(SDkimBodyHashDiffers, DKIM_ERR_BODY_HASH);
}

// Fills AKeys with at least one key or raises. A key from the OnGetPublicKey handler comes first
// and rules out the DNS query, and the name tests with it, since no name is then looked up.
void TqmDkim::GetPublicKeys(TqmDkimSignature& ASignature, TqmDkimKeyList& AKeys) {
    TqmByteArray bytes;
    DoGetPublicKey(ASignature, bytes);
    if (!bytes.empty()) {
        // Handed out for this signature, so it is a key of its algorithm.
        TqmDkimKey& key = AKeys.Add();
        key.SetKeyType(KeyTypeOf(ASignature.SignatureAlgorithm()));
        key.SetPublicKey(KeyText(bytes));
        return;
    }
    if (!IsDomainName(ASignature.Selector()) || !IsDomainName(ASignature.Domain()))
        RaiseDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
    // A name may have several TXT records, for instance while a key is being replaced. Each
    // becomes a candidate, and VerifyWithKeys finds out which one fits.
    for (const std::string& text :
         KeyRecords(GetKeyDomainName(ASignature.Selector(), ASignature.Domain())))
        AKeys.Add().ParseKeyRecord(text);
    if (AKeys.Count() == 0)
        RaiseDkimError(SDkimKeyRequired, DKIM_ERR_KEY_REQUIRED);
}

// Returns the TXT texts at AName, from the cache while they are valid. An answer without TXT
// records gives an empty list, which GetPublicKeys reports as a missing key.
std::vector<std::string> TqmDkim::KeyRecords(const std::string& AName) {
    // Another server may answer otherwise, so it is part of the key.
    const std::string cacheKey =
        FDnsQuery->Server() + " " + std::to_string(FDnsQuery->Port()) + " " + AsciiLowerCase(AName);
    // Taken before the query, so the time the query needs counts against the lifetime and a record
    // is not kept longer than its TTL allows.
    const auto now = std::chrono::steady_clock::now();
    if (FCacheKeys) {
        const auto found = FKeyRecords.find(cacheKey);
        if (found != FKeyRecords.end() && found->second.Expires > now)
            return found->second.Texts;
    }
    try {
        FDnsQuery->Resolve(AName, cDnsTypeTXT);
    } catch (const EqmDnsError& e) {
        // No such name is no key record, as an empty answer is; any other
        // DNS failure may pass and stays what it is.
        if (e.ErrorCode() == cDnsNameError)
            RaiseDkimError(SDkimKeyRequired, DKIM_ERR_KEY_REQUIRED);
        throw;
    }
    std::vector<std::string> texts;
    // Starts at the longest time allowed and drops to the smallest TTL seen: records with 3600 and
    // 300 are kept together for 300 seconds at most.
    int ttl = MaximumKeyCacheSeconds;
    const TqmDnsRecordList& answers = FDnsQuery->Response().Answers();
    // An answer may hold other record types, such as the CNAME that led to the text; they are
    // passed over.
    for (int i = 0; i < answers.Count(); ++i)
        if (const auto* txt = dynamic_cast<const TqmDnsTXTRecord*>(answers.Items(i))) {
            texts.push_back(txt->Text());
            ttl = std::min(ttl, txt->TTL());
        }
    // A TTL of 0 forbids keeping the answer. An empty answer is not kept either, so a key
    // published later is found by the next query.
    if (FCacheKeys && ttl > 0 && !texts.empty())
        CacheKeyRecords(cacheKey, texts, now + std::chrono::seconds(ttl));
    return texts;
}

void TqmDkim::CacheKeyRecords(const std::string& AKey, const std::vector<std::string>& ATexts,
                              std::chrono::steady_clock::time_point AExpires) {
    // A long run meets many signers: the expired ones go before the table grows.
    if (FKeyRecords.size() >= 1024)
        std::erase_if(FKeyRecords, [now = std::chrono::steady_clock::now()](const auto& entry) {
            return entry.second.Expires <= now;
        });
    FKeyRecords[AKey] = {ATexts, AExpires};
}

// Decides whether the record may be used for this signature at all, before any cryptography. An
// absent version is accepted and an absent key type counts as rsa, so an ed25519-sha256 signature
// against a record without k= raises DKIM_ERR_KEY_INVALID.
void TqmDkim::CheckKeyRecord(const TqmDkimSignature& ASignature, const TqmDkimKey& AKey) const {
    const std::string keyType = AKey.KeyType().empty() ? "rsa" : AKey.KeyType();
    if ((!AKey.Version().empty() && AKey.Version() != "DKIM1") ||
        keyType != KeyTypeOf(ASignature.SignatureAlgorithm()))
        RaiseDkimError(SDkimInvalidKey, DKIM_ERR_KEY_INVALID);
    const TStringList& hashes = AKey.AcceptableHashAlgorithms();
    // An empty list means the record does not restrict the hash.
    if (!hashes.Empty() && hashes.IndexOf(ASignature.GetHashAlgorithm()) < 0)
        RaiseDkimError(SDkimHashNotAllowed, DKIM_ERR_HASH_NOT_ALLOWED);
    if (!AKey.AllowsEmail())
        RaiseDkimError(SDkimServiceType, DKIM_ERR_SERVICE_TYPE);
    // t=s: no subdomain of d= may sign; an absent i= stands for @d=.
    if (AKey.Flags().Contains(ddfCheckUserIdentityDomain) && !ASignature.UserIdentity().empty() &&
        !SameName(DomainOf(Trimmed(ASignature.UserIdentity())), Trimmed(ASignature.Domain())))
        RaiseDkimError(SDkimIdentityDomain, DKIM_ERR_IDENTITY_DOMAIN);
}

// The counterpart of SignData: fetches the keys and checks the signature over what AFeed supplies.
// The tags, the times and the body hash are not looked at, so a caller that needs those checks has
// to make them itself.
void TqmDkim::VerifyData(TqmDkimSignature& ASignature, const TqmDkimHashFeed& AFeed,
                         TqmDkimVerifyNotes& ANotes) {
    TqmDkimKeyList keys;
    GetPublicKeys(ASignature, keys);
    VerifyWithKeys(ASignature, keys, AFeed, ANotes);
}

// Returns at the first key that verifies, else throws the error of the last key tried. AKeys must
// not be empty: with no key the loop does not run and the method returns as if all were well.
// GetPublicKeys keeps this rule by raising when it finds none.
void TqmDkim::VerifyWithKeys(TqmDkimSignature& ASignature, TqmDkimKeyList& AKeys,
                             const TqmDkimHashFeed& AFeed, TqmDkimVerifyNotes& ANotes) {
    std::exception_ptr error;
    for (int k = 0; k < AKeys.Count(); ++k) {
        // Cleared for each key, so that a revoked record ahead of a good one does not spoil the
        // result.
        error = nullptr;
        TqmDkimKey& key = AKeys[k];
        try {
            CheckKeyRecord(ASignature, key);
        } catch (const EqmDkimError&) {
            error = std::current_exception();
            continue;
        }
        // DKIM marks a revoked key by an empty p=. The record was tested first, so one of the
        // wrong type is reported as invalid and not as revoked.
        if (key.PublicKey().empty()) {
            DoKeyRevoked(ASignature, key);
            error = std::make_exception_ptr(EqmDkimError(SDkimKeyRevoked, DKIM_ERR_KEY_REVOKED));
            continue;
        }
        // Noted before the check, so that a failed signature also shows that the domain is only
        // testing.
        if (key.Flags().Contains(ddfTestingDomain))
            ANotes.Include(dvnTesting);
        try {
            CheckSignature(ASignature, KeyBytes(key.PublicKey()), AFeed);
        } catch (const EqmDkimError&) {
            error = std::current_exception();
        } catch (const EqmCryptError&) {
            error = std::current_exception();
        } catch (const std::exception& e) {
            // Wrapped as an EqmError so that Verify can treat it by its mode like other failures;
            // a plain std::exception would pass through its handler.
            error = std::make_exception_ptr(EqmError(e.what(), -1));
        }
        if (!error) {
            // Called outside the try blocks, so an exception from the handler is not mistaken for
            // a key that does not fit.
            DoKeyReceived(ASignature, key);
            return;
        }
    }
    if (error)
        std::rethrow_exception(error);
}

// Remembers the last key encoded, since a handler often returns the same one for many messages.
// The reference holds until a call with other bytes replaces the entry.
const std::string& TqmDkim::KeyText(const TqmByteArray& ABytes) {
    if (!FEncodedKey.Set || ABytes != FEncodedKey.Bytes)
        FEncodedKey = {ABytes, Base64(ABytes), true};
    return FEncodedKey.Text;
}

// The reverse of KeyText, with a one-entry memory of its own. CheckSignature receives a reference
// into that entry, which stays valid until another text is decoded.
const TqmByteArray& TqmDkim::KeyBytes(const std::string& AText) {
    if (!FDecodedKey.Set || AText != FDecodedKey.Text)
        FDecodedKey = {FromBase64(AText), AText, true};
    return FDecodedKey.Bytes;
}

TqmRsaKey& TqmDkim::PublicKey(const TqmByteArray& APublicKey) {
    if (FPublicKey && SameBytes(FPublicKeyBytes, APublicKey))
        return *FPublicKey;
    // Dropped before the new key is read. If reading fails, no key is held, so the bytes
    // remembered from the old one cannot match on the next call; the new pair is stored once it is
    // complete.
    FPublicKey.reset();
    std::unique_ptr<TqmRsaKey> key = Config().CreateKey("rsa");
    key->Init();
    key->SetPublicKeyInfo(APublicKey);
    FPublicKey = std::move(key);
    FPublicKeyBytes = APublicKey;
    return *FPublicKey;
}

// Keeps the last key just as PublicKey does, but reads the bare key bytes.
TqmEd25519Key& TqmDkim::Ed25519PublicKey(const TqmByteArray& APublicKey) {
    if (FEd25519PublicKey && SameBytes(FEd25519PublicKeyBytes, APublicKey))
        return *FEd25519PublicKey;
    FEd25519PublicKey.reset();
    std::unique_ptr<TqmEd25519Key> key = Config().CreateEd25519Key("ed25519");
    key->Init();
    key->SetPublicKey(APublicKey);
    FEd25519PublicKey = std::move(key);
    FEd25519PublicKeyBytes = APublicKey;
    return *FEd25519PublicKey;
}

// Names come from received messages: only one that made an object is kept.
TqmDkim::TKeptHash& TqmDkim::Hasher(const std::string& AName) {
    auto found = FHashes.find(AName);
    // A new entry starts with Fresh false, which makes BodyHash call Init before its first use.
    if (found == FHashes.end())
        found = FHashes.emplace(AName, TKeptHash{Config().CreateHash(AName), false}).first;
    return found->second;
}

// Each canonicalizer is created once per name and held through a pointer, so it stays in place as
// others are added. Sign relies on that: it keeps its header canonicalizer while BodyHash may
// create another for the body.
TqmDkimCanonicalizer& TqmDkim::Canonicalizer(const std::string& AName) {
    auto found = FCanonicalizers.find(AName);
    if (found == FCanonicalizers.end())
        found = FCanonicalizers.emplace(AName, Config().CreateCanonicalizer(AName)).first;
    return *found->second;
}

// If creation throws, the slot stays null and the next call tries again. The object is reused for
// later signatures, so CheckSignature has to call Init on it each time.
TqmSignatureRsa& TqmDkim::Verifier(const std::string& AAlgorithm) {
    std::unique_ptr<TqmSignatureRsa>& verifier = FVerifiers[AAlgorithm];
    if (!verifier)
        verifier = Config().CreateSignature(AAlgorithm);
    return *verifier;
}

// ALines stays in the signature for callers of 0.2: AList holds all that is read of it.
void TqmDkim::HashSignedHeaders(TqmSignature& ASigner, const TqmDkimSignature& ASignature,
                                [[maybe_unused]] TStrings& ALines,
                                const TqmDkimHeaderFieldList& AList, int AIndex) {
    TqmDkimCanonicalizer& canonicalizer = Canonicalizer(ASignature.GetHeaderCanonicalization());
    ASigner.Update(canonicalizer.CanonicalizeHeaders(AList, ASignature.SignedHeaderFields()));

    TStringList field;
    // Empties b= and leaves the rest as received, because the signer hashed the field before it
    // had a value; bh= is another tag and keeps its own. AIndex names the very field being
    // checked, which matters when a message carries several signatures.
    AList.GetFieldLinesWithoutValue(AIndex, "b", field);
    TqmDkimHeaderFieldList fieldList;
    fieldList.Parse(0, field);
    ASigner.Update(Trimmed(canonicalizer.CanonicalizeField(fieldList, 0)));
}

// A mismatch has to come as an exception: VerifyWithKeys takes a plain return as a match.
void TqmDkim::CheckSignature(const TqmDkimSignature& ASignature, const TqmByteArray& APublicKey,
                             const TqmDkimHashFeed& AFeed) {
    if (IsEd25519(ASignature.SignatureAlgorithm())) {
        std::unique_ptr<TqmSignatureEd25519Sha256> verifier =
            Config().CreateEd25519Signature(ASignature.SignatureAlgorithm());
        verifier->Init();
        verifier->SetPublicKey(Ed25519PublicKey(APublicKey));
        AFeed(*verifier);
        verifier->Verify(FromBase64(ASignature.Signature()));
        return;
    }
    TqmRsaKey& key = PublicKey(APublicKey);
    if (key.KeyLength() < DkimMinimumRsaKeyLength)
        RaiseDkimError(SDkimWeakKey, DKIM_ERR_KEY_WEAK);
    TqmSignatureRsa& rsa = Verifier(ASignature.SignatureAlgorithm());
    // Clears what an earlier signature left in the kept verifier; this must come before the key is
    // set and the data is fed.
    rsa.Init();
    rsa.SetPublicKey(key);
    AFeed(rsa);
    rsa.Verify(FromBase64(ASignature.Signature()));
}

// Turns a status into the result word of an Authentication-Results field. A tag error such as an
// unknown version gives neutral, an unusable key record permerror, an expired signature policy,
// and a differing body hash fail. A new error code ends up as fail unless it gets a case here.
std::string TqmDkim::AuthenticationResult(const TqmDkimSignatureVerifyStatus& AStatus) {
    if (AStatus.Status() == dvsVerified)
        return "pass";
    switch (AStatus.ErrorCode()) {
    case DKIM_ERR_FORMAT:
    case DKIM_ERR_PARAMETERS:
    case DKIM_ERR_ALGORITHM:
    case DKIM_ERR_VERSION:
        return "neutral";
    case DKIM_ERR_KEY_REQUIRED:
    case DKIM_ERR_KEY_REVOKED:
    case DKIM_ERR_KEY_INVALID:
    case DKIM_ERR_HASH_NOT_ALLOWED:
    case DKIM_ERR_SERVICE_TYPE:
    case DKIM_ERR_IDENTITY_DOMAIN:
        return "permerror";
    case DKIM_ERR_KEY_WEAK:
    case DKIM_ERR_EXPIRED:
    case DKIM_ERR_FUTURE_TIMESTAMP:
        return "policy";
    case -1: // the key query did not get through
        return "temperror";
    default: // the body hash or the signature does not match
        return "fail";
    }
}

std::string TqmDkim::AuthenticationResults(const std::string& AAuthServId) const {
    std::string value = ResultValue(Trimmed(AAuthServId));
    if (FSignatures.Count() == 0)
        return value + "; dkim=none";
    for (int i = 0; i < FSignatures.Count(); ++i) {
        const TqmDkimSignature& signature = FSignatures[i];
        const TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
        // The list may also hold a signature that Sign has just made; an entry without an outcome
        // has nothing to report.
        if (status.Status() == dvsNotVerified)
            continue;
        const std::string result = AuthenticationResult(status);
        // The line break and tab fold the field, so each signature's result stands on a line of
        // its own within one header field.
        value += ";\r\n\tdkim=" + result;
        // The cryptographic layer's own text means nothing to the reader.
        const bool cryptoFailure = result == "fail" && status.ErrorCode() != DKIM_ERR_BODY_HASH;
        if (cryptoFailure)
            value += " reason=\"signature verification failed\"";
        else if (!status.StatusText().empty())
            value += " reason=" + ResultValue(status.StatusText());
        // An absent tag, such as an identity that was not given, is left out instead of written
        // with no value.
        const auto property = [&](const char* name, const std::string& text) {
            if (!text.empty())
                value += std::string(" header.") + name + "=" + ResultValue(text);
        };
        property("d", Trimmed(signature.Domain()));
        property("i", Trimmed(signature.UserIdentity()));
        property("s", Trimmed(signature.Selector()));
        property("a", Trimmed(signature.SignatureAlgorithm()));
        // RFC 6008: enough of b= to tell the signatures apart.
        property("b", signature.Signature().substr(0, 8));
    }
    return value;
}

// Reports the outcomes already stored and checks nothing itself, so Verify has to run first; with
// an empty list the field says dkim=none. It is inserted at index 0, above the fields the message
// came with.
void TqmDkim::AddAuthenticationResults(TStrings& ALines, const std::string& AAuthServId) const {
    InsertDkimField(ALines, 0, ResultsFieldName, AuthenticationResults(AAuthServId));
}

} // namespace qm
