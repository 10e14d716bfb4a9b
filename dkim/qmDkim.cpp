/*
 * Signs mail messages with DKIM and checks the signatures found in received ones. Signing hashes
 * the body, writes a signature field at the top of the message, hashes the chosen headers and that
 * field, and then fills in the RSA result. Verifying repeats those hashes for each signature
 * field, with keys from a handler or from DNS. Both start by clearing the shared signature list
 * and leave their results in it. The RSA verifiers and the last public key are kept between
 * checks.
 */
#include "dkim/qmDkim.h"

#include <algorithm>

#include "dns/qmDnsMessage.h"
#include "security/qmCryptUtils.h"
#include "text/qmEncoder.h"
#include "text/qmUtils.h"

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

bool SignsFrom(const TStrings& names) {
    for (int i = 0; i < names.Count(); ++i)
        if (SameName(Trimmed(names[i]), "From"))
            return true;
    return false;
}

// The identity's domain is the signing domain or one below it.
bool IdentityInDomain(const std::string& identity, const std::string& domain) {
    // The last @ counts, because a quoted local part may contain one itself.
    const size_t at = identity.rfind('@');
    if (at == std::string::npos || domain.empty())
        return false;
    const std::string_view own = std::string_view(identity).substr(at + 1);
    if (SameName(own, domain))
        return true;
    // For domain example.com (11 characters), mail.example.com (16) has its dot at index 4 and
    // passes, while badexample.com (14) has a "d" at index 2 and fails. The length test keeps the
    // index from wrapping below zero.
    return own.size() > domain.size() + 1 && own[own.size() - domain.size() - 1] == '.' &&
           SameName(own.substr(own.size() - domain.size()), domain);
}

bool IsLabelChar(unsigned char c) {
    // Bytes from 0x80 up let internationalised names in UTF-8 through; the underscore occurs in
    // DNS names that are not host names.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c >= 0x80;
}

// Dot-separated labels of name characters only, so that a selector or domain
// taken from a received message cannot make the key query ask for anything
// but a name below _domainkey of that domain.
bool IsDomainName(std::string_view name) {
    // Length of the current label, 63 being the DNS limit. A dot after an empty label refuses
    // ".com" and "a..b"; the final test refuses an empty name and a trailing dot.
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

} // namespace

TqmDkim::TqmDkim(TComponent* AOwner)
    : TqmMessageSigner(AOwner), FDnsQuery(std::make_unique<TqmDnsQuery>()) {
    FDnsQuery->SetIsRecursiveDesired(true);
    InitSignedHeaderFields();
}

TqmDkim::~TqmDkim() {
    Destroying();
}

std::unique_ptr<TqmDkimConfig> TqmDkim::CreateConfig() {
    return std::make_unique<TqmDkimConfig>();
}

// From has to be in the list, as Sign refuses to work without it.
void TqmDkim::InitSignedHeaderFields() {
    FSignedHeaderFields.Assign(
        TStringList{"Date", "From", "To", "Subject", "MIME-Version", "Content-Type"});
}

TqmDkimConfig& TqmDkim::Config() {
    if (!FConfig)
        FConfig = CreateConfig();
    return *FConfig;
}

// Made on first use and then handed out again, so a key loaded through this reference is the one
// Sign and BuildKeyRecord work with.
TqmRsaKey& TqmDkim::Key() {
    if (!FKey) {
        FKey = Config().CreateKey("rsa");
        FKey->Init();
    }
    return *FKey;
}

void TqmDkim::SetCopiedHeaderFields(const TStrings& AValue) {
    // An equal list causes no Changed call, unlike SetDnsSettings, which reports each assignment.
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

// Selector "mail" and domain "example.com" give mail._domainkey.example.com, the name the key
// record is published under.
std::string TqmDkim::GetKeyDomainName(const std::string& ASelector, const std::string& ADomain) {
    return ASelector + "._domainkey." + ADomain;
}

std::string TqmDkim::BuildKeyRecord() {
    TqmDkimKey record;
    record.SetVersion("DKIM1");
    record.SetKeyType("rsa");
    FDnsSettings.ApplyTo(record);
    // Set after the DNS settings were applied, so the record carries the public half of Key()
    // whatever they hold.
    record.SetPublicKey(Base64(Key().GetPublicKeyInfo()));
    return record.BuildKeyRecord();
}

// Takes over the component's settings only. The copied headers, the body hash and the signature
// value depend on the message and are added by Sign.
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

// Without a handler AKey stays empty, which sends GetPublicKeys to DNS.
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

// Serves signing and verifying alike, so both canonicalize and cut the body in the same way.
TqmByteArray TqmDkim::BodyHash(const TqmDkimSignature& ASignature, TStrings& ALines) {
    std::unique_ptr<TqmHash> hash = Config().CreateHash(ASignature.GetHashAlgorithm());
    hash->Init();
    // l= counts canonical bytes; 0 hashes the whole body.
    const bool limited = ASignature.BodyLength() > 0;
    uint64_t left = limited ? uint64_t(ASignature.BodyLength()) : 0;
    Config()
        .CreateCanonicalizer(ASignature.GetBodyCanonicalization())
        ->WriteBody(ALines, [&](const TqmByteArray& block, size_t count) {
            // With a limit of 100 and two blocks of 64 bytes, the first is hashed whole and leaves
            // 36, the second is cut to 36, and the false returned then tells WriteBody that no
            // more is needed.
            if (limited) {
                count = size_t(std::min<uint64_t>(count, left));
                left -= count;
            }
            hash->Update(block, 0, int(count));
            return !limited || left > 0;
        });
    TqmByteArray digest;
    hash->Done(digest);
    return digest;
}

// Has to run before BuildSignatureField, so that the copies are part of the field when it is
// written and hashed.
void TqmDkim::CopyHeaderFields(TqmDkimSignature& ASignature, TStrings& ALines) {
    TqmDkimHeaderFieldList list;
    list.Parse(0, ALines);
    TStringList fieldLines;
    for (int i = 0; i < FCopiedHeaderFields.Count(); ++i) {
        list.GetFieldLines(list.GetFieldIndex(Trimmed(FCopiedHeaderFields[i])), fieldLines);
        ASignature.CopiedHeaderFields().AddStrings(fieldLines);
    }
}

// The steps depend on each other: the body hash is part of the signature field, and the field is
// part of what RSA signs. The parameters are checked before the message is touched, so a refusal
// leaves ALines unchanged.
void TqmDkim::Sign(TStrings& ALines) {
    std::unique_ptr<TqmSignatureRsa> rsa = Config().CreateSignature(FSignatureAlgorithm);
    rsa->Init();
    rsa->SetPrivateKey(Key());
    FSignatures.Clear();
    TqmDkimSignature& signature = CreateSignature();
    // Every verifier refuses such a signature, so none is made.
    if (!SignsFrom(signature.SignedHeaderFields()) ||
        (!Trimmed(FUserIdentity).empty() &&
         !IdentityInDomain(Trimmed(FUserIdentity), Trimmed(FDomain))))
        RaiseDkimError(SDkimInvalidParameters, DKIM_ERR_PARAMETERS);
    std::unique_ptr<TqmDkimCanonicalizer> canonicalizer =
        Config().CreateCanonicalizer(signature.GetHeaderCanonicalization());
    CopyHeaderFields(signature, ALines);
    signature.SetBodyHash(Base64(BodyHash(signature, ALines)));
    // Written before there is a signature value, because the field is hashed with an empty b=.
    signature.BuildSignatureField(ALines, FCharsPerLine);

    rsa->Update(canonicalizer->CanonicalizeHeaders(ALines, signature.SignedHeaderFields()));
    // The field just written is the top one; an older signature below it must
    // not be hashed in its place.
    TqmDkimHeaderFieldList list;
    list.Parse(0, ALines);
    // RFC 6376 3.7 puts the signature's own field last and without its closing line break, hence
    // the trim. CheckSignature has to build the same bytes.
    rsa->Update(Trimmed(canonicalizer->CanonicalizeField(list, 0)));
    signature.SetSignature(Base64(rsa->Sign()));
    // The rest of the field is already hashed and must keep its form; only the b= value may be
    // filled in.
    signature.SetSignatureValue(ALines, FCharsPerLine);
    DoSign(signature, ALines);
}

// Works on a copy, because the other overload passes a changeable list to the OnVerify handler.
void TqmDkim::Verify(const TStrings& ALines) {
    TStringList lines;
    lines.Assign(ALines);
    Verify(static_cast<TStrings&>(lines));
}

// Tries the signature fields from the top down and leaves a status for each one tried.
// dvmVerifyUntilFail passes on the first failure, dvmVerifyUntilSuccess stops at the first
// success, and otherwise failures are only recorded. A message without a signature returns
// normally with an empty list, so callers have to look at the list too.
void TqmDkim::Verify(TStrings& ALines) {
    FSignatures.Clear();
    TqmDkimHeaderFieldList list;
    list.Parse(0, ALines);
    for (int i = 0; i < list.Count(); ++i) {
        if (!SameName(list.FieldList()[i], SignatureFieldName))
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

// Runs the checks that need only the message first, so a bad field or body hash costs no DNS
// query. The entry is added before parsing, so that a malformed field also shows up as failed.
void TqmDkim::VerifyField(TStrings& ALines, const TqmDkimHeaderFieldList& AList, int AIndex) {
    TqmDkimSignature& signature = FSignatures.Add();
    TqmDkimSignatureVerifyStatus& status = signature.VerifyStatus();
    const auto fail = [&](const std::string& message, int code) {
        status.SetFailed(message, code);
        DoVerify(signature, ALines, status);
    };
    try {
        signature.ParseSignatureField(AList.GetDecodedFieldValue(AIndex));
        if (signature.Version() != 1)
            RaiseDkimError(SDkimUnknownVersion, DKIM_ERR_VERSION);
        CheckSignatureField(signature);
        CheckBodyHash(signature, ALines);
        TqmDkimKeyList keys;
        GetPublicKeys(signature, keys);
        VerifyWithKeys(signature, keys, ALines, AList, AIndex);
    } catch (const EqmDkimError& e) {
        fail(e.what(), e.ErrorCode());
        throw;
    } catch (const EqmCryptError& e) {
        fail(e.what(), e.ErrorCode());
        throw;
    } catch (const std::exception& e) {
        fail(e.what(), -1);
        throw;
    }
    // Outside the try block, so an exception from the OnVerify handler is not recorded as a failed
    // signature.
    status.SetVerified();
    DoVerify(signature, ALines, status);
}

void TqmDkim::CheckSignatureField(const TqmDkimSignature& ASignature) const {
    // RFC 6376 3.5: From is always signed, and i= lies within d=.
    if (!SignsFrom(ASignature.SignedHeaderFields()))
        RaiseDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
    // i= is optional and defaults to the signing domain, so an empty one needs no test.
    if (!ASignature.UserIdentity().empty() &&
        !IdentityInDomain(ASignature.UserIdentity(), Trimmed(ASignature.Domain())))
        RaiseDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
}

void TqmDkim::CheckBodyHash(const TqmDkimSignature& ASignature, TStrings& ALines) {
    if (!SameBytes(BodyHash(ASignature, ALines), FromBase64(ASignature.BodyHash())))
        RaiseDkimError(SDkimBodyHashDiffers, DKIM_ERR_BODY_HASH);
}

// A key supplied by the handler takes precedence, and no query is made then.
void TqmDkim::GetPublicKeys(TqmDkimSignature& ASignature, TqmDkimKeyList& AKeys) {
    TqmByteArray bytes;
    DoGetPublicKey(ASignature, bytes);
    if (!bytes.empty()) {
        // Encoded again because VerifyWithKeys expects keys as the base64 text of a key record.
        AKeys.Add().SetPublicKey(Base64(bytes));
        return;
    }
    if (!IsDomainName(ASignature.Selector()) || !IsDomainName(ASignature.Domain()))
        RaiseDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
    FDnsQuery->Resolve(GetKeyDomainName(ASignature.Selector(), ASignature.Domain()), cDnsTypeTXT);
    const TqmDnsRecordList& answers = FDnsQuery->Response().Answers();
    // Answers of other types are passed over, such as a CNAME that led to the record.
    for (int i = 0; i < answers.Count(); ++i)
        if (const auto* txt = dynamic_cast<const TqmDnsTXTRecord*>(answers.Items(i)))
            AKeys.Add().ParseKeyRecord(txt->Text());
    if (AKeys.Count() == 0)
        RaiseDkimError(SDkimKeyRequired, DKIM_ERR_KEY_REQUIRED);
}

// Tries the keys in turn until one verifies; if none does, the error of the last one is raised.
// AKeys must hold at least one key, since an empty list leaves no error to raise; GetPublicKeys
// ensures that.
void TqmDkim::VerifyWithKeys(TqmDkimSignature& ASignature, TqmDkimKeyList& AKeys, TStrings& ALines,
                             const TqmDkimHeaderFieldList& AList, int AIndex) {
    const std::string hashName = ASignature.GetHashAlgorithm();
    std::exception_ptr error;
    for (int k = 0; k < AKeys.Count(); ++k) {
        error = nullptr;
        TqmDkimKey& key = AKeys[k];
        const TStringList& hashes = key.AcceptableHashAlgorithms();
        // These tags are optional in a key record, so an empty one excludes nothing.
        if ((!key.Version().empty() && key.Version() != "DKIM1") ||
            (!hashes.Empty() && hashes.IndexOf(hashName) < 0) ||
            (!key.KeyType().empty() && key.KeyType() != "rsa")) {
            error = std::make_exception_ptr(EqmDkimError(SDkimInvalidKey, DKIM_ERR_KEY_INVALID));
            continue;
        }
        // In a key record an empty p= means that the key was revoked.
        if (key.PublicKey().empty()) {
            DoKeyRevoked(ASignature, key);
            error = std::make_exception_ptr(EqmDkimError(SDkimKeyRevoked, DKIM_ERR_KEY_REVOKED));
            continue;
        }
        try {
            CheckSignature(ASignature, FromBase64(key.PublicKey()), ALines, AList, AIndex);
        } catch (const EqmDkimError&) {
            error = std::current_exception();
        } catch (const EqmCryptError&) {
            error = std::current_exception();
        } catch (const std::exception& e) {
            // Wrapped as an EqmError so that Verify can catch it and go on to the next signature.
            error = std::make_exception_ptr(EqmError(e.what(), -1));
        }
        if (!error) {
            // Called only for the key that verified the signature. An exception from the handler
            // still makes VerifyField mark the signature as failed.
            DoKeyReceived(ASignature, key);
            return;
        }
    }
    if (error)
        std::rethrow_exception(error);
}

// Keeps the last key, which saves decoding it again when several signatures share it. The
// reference holds until a different key is asked for.
TqmRsaKey& TqmDkim::PublicKey(const TqmByteArray& APublicKey) {
    if (FPublicKey && SameBytes(FPublicKeyBytes, APublicKey))
        return *FPublicKey;
    FPublicKey.reset();
    std::unique_ptr<TqmRsaKey> key = Config().CreateKey("rsa");
    key->Init();
    key->SetPublicKeyInfo(APublicKey);
    // Stored only once the bytes were accepted; if SetPublicKeyInfo throws, the cache stays empty
    // and the next call starts over.
    FPublicKey = std::move(key);
    FPublicKeyBytes = APublicKey;
    return *FPublicKey;
}

TqmSignatureRsa& TqmDkim::Verifier(const std::string& AAlgorithm) {
    // A reference to the map's slot, so the verifier created below is stored there. If creation
    // throws, the slot stays empty and is tried again next time.
    std::unique_ptr<TqmSignatureRsa>& verifier = FVerifiers[AAlgorithm];
    if (!verifier)
        verifier = Config().CreateSignature(AAlgorithm);
    return *verifier;
}

void TqmDkim::CheckSignature(const TqmDkimSignature& ASignature, const TqmByteArray& APublicKey,
                             TStrings& ALines, const TqmDkimHeaderFieldList& AList, int AIndex) {
    TqmSignatureRsa& rsa = Verifier(ASignature.SignatureAlgorithm());
    // The verifier is shared by signatures of the same algorithm, so each check has to start it
    // afresh.
    rsa.Init();
    rsa.SetPublicKey(PublicKey(APublicKey));
    std::unique_ptr<TqmDkimCanonicalizer> canonicalizer =
        Config().CreateCanonicalizer(ASignature.GetHeaderCanonicalization());
    rsa.Update(canonicalizer->CanonicalizeHeaders(ALines, ASignature.SignedHeaderFields()));

    TStringList field;
    // The field under test is parsed from its own copy, so emptying b= changes neither the message
    // nor the list that later signatures are read from.
    AList.GetFieldLines(AIndex, field);
    TqmDkimHeaderFieldList fieldList;
    fieldList.Parse(0, field);
    fieldList.ClearFieldItemValue(0, "b");
    rsa.Update(Trimmed(canonicalizer->CanonicalizeField(fieldList, 0)));
    // A mismatch has to arrive as an exception, as VerifyWithKeys takes a normal return for a
    // pass.
    rsa.Verify(FromBase64(ASignature.Signature()));
}
