#pragma once
// One DKIM-Signature header field: its tags, how they are written at the top of
// a message and read back, and the outcome of verifying it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "postgauge/core/qmDateTime.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/dkim/qmDkimUtils.h"
#include "postgauge/security/qmCertificateStore.h"

namespace qm {

// Where a signature's verification stands.
enum TqmDkimSignatureStatus : uint8_t { dvsNotVerified = 0, dvsVerified = 1, dvsFailed = 2 };

// What a verifier is told beside the outcome: the key is a testing key (t=y),
// the signature uses rsa-sha1 (verified all the same).
enum TqmDkimVerifyNote { dvnTesting, dvnWeakAlgorithm };
// The notes of one verified signature.
using TqmDkimVerifyNotes = TqmFlagSet<TqmDkimVerifyNote>;

// The outcome of verifying one signature.
class TqmDkimSignatureVerifyStatus {
public:
    // The error's message; for a verified signature its notes ("testing",
    // "weak algorithm", joined by ", "), empty when there are none.
    const std::string& StatusText() const { return FStatusText; }
    // Not verified yet, verified, or failed.
    TqmDkimSignatureStatus Status() const { return FStatus; }
    // The EqmDkimError code of a failure; 0 otherwise.
    int ErrorCode() const { return FErrorCode; }
    // What was noted on the way (testing key, weak algorithm).
    TqmDkimVerifyNotes Notes() const { return FNotes; }

    // Back to not verified, without text, code or notes.
    void Reset();
    void SetVerified(TqmDkimVerifyNotes notes = {});
    // Notes found on the way stay with the failure.
    void SetFailed(const std::string& statusText, int errorCode, TqmDkimVerifyNotes notes = {});

private:
    std::string FStatusText;
    TqmDkimSignatureStatus FStatus = dvsNotVerified;
    int FErrorCode = 0;
    TqmDkimVerifyNotes FNotes;
};

// "testing", "weak algorithm" or both joined by ", ".
std::string DkimVerifyNotesText(TqmDkimVerifyNotes notes);

// One DKIM-Signature: its tags, built into a field or parsed from one, and the outcome of its
// verification.
class TqmDkimSignature {
public:
    TqmDkimSignature();
    virtual ~TqmDkimSignature() = default;
    TqmDkimSignature(const TqmDkimSignature&) = delete;
    TqmDkimSignature& operator=(const TqmDkimSignature&) = delete;

    // Reads every tag of a DKIM-Signature field value (folding already removed
    // or not: white space between tags does not matter). Raises EqmDkimError -10.
    virtual void ParseSignatureField(const std::string& value);
    // Inserts a new DKIM-Signature field at line 0 with an empty b tag.
    // Raises EqmDkimError -11 for missing or contradictory parameters.
    virtual void BuildSignatureField(TStrings& lines, int charsPerLine);
    // Writes Signature into the b tag of the first DKIM-Signature field.
    virtual void SetSignatureValue(TStrings& lines, int charsPerLine);
    // Clears every tag and the verification outcome.
    virtual void Clear();

    // The second word of SignatureAlgorithm ("sha256" for "rsa-sha256");
    // raises EqmDkimError -12 unless it is exactly two words joined by "-".
    std::string GetHashAlgorithm() const;
    // The header canonicalization: the first word of c=, "simple" when c= is empty.
    std::string GetHeaderCanonicalization() const;
    // The body canonicalization: the second word of c=, "simple" when there is none.
    std::string GetBodyCanonicalization() const;
    // Domain trimmed, IDN-encoded.
    std::string GetDomainText() const;
    // UserIdentity trimmed, IDN-encoded and dkim-quoted-printable encoded.
    std::string GetUserIdentityText() const;
    // The h= text: SignedHeaderFields joined by ":".
    std::string GetSignedHeaderFieldsText() const;
    // The copied fields "|"-separated, continuation lines joined by CRLF, each
    // dkim-quoted-printable encoded with its own "|" as "=7C".
    std::string GetCopiedHeaderFieldsText() const;

    int Version() const { return FVersion; }
    void SetVersion(int value) { FVersion = value; }
    // Local time; 0 when absent.
    TDateTime SignatureTimestamp() const { return FSignatureTimestamp; }
    void SetSignatureTimestamp(TDateTime value) { FSignatureTimestamp = value; }
    const std::string& Domain() const { return FDomain; }
    void SetDomain(const std::string& value) { FDomain = value; }
    const std::string& UserIdentity() const { return FUserIdentity; }
    void SetUserIdentity(const std::string& value) { FUserIdentity = value; }
    // Body bytes hashed; 0 for the whole body.
    int64_t BodyLength() const { return FBodyLength; }
    void SetBodyLength(int64_t value) { FBodyLength = value; }
    const std::string& BodyHash() const { return FBodyHash; }
    void SetBodyHash(const std::string& value) { FBodyHash = value; }
    const std::string& PublicKeyLocation() const { return FPublicKeyLocation; }
    void SetPublicKeyLocation(const std::string& value) { FPublicKeyLocation = value; }
    const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
    void SetSignatureAlgorithm(const std::string& value) { FSignatureAlgorithm = value; }
    TStringList& CopiedHeaderFields() { return FCopiedHeaderFields; }
    const TStringList& CopiedHeaderFields() const { return FCopiedHeaderFields; }
    void SetCopiedHeaderFields(const TStrings& value) { FCopiedHeaderFields.Assign(value); }
    const std::string& Signature() const { return FSignature; }
    void SetSignature(const std::string& value) { FSignature = value; }
    TDateTime SignatureExpiration() const { return FSignatureExpiration; }
    void SetSignatureExpiration(TDateTime value) { FSignatureExpiration = value; }
    TStringList& SignedHeaderFields() { return FSignedHeaderFields; }
    const TStringList& SignedHeaderFields() const { return FSignedHeaderFields; }
    void SetSignedHeaderFields(const TStrings& value) { FSignedHeaderFields.Assign(value); }
    const std::string& Canonicalization() const { return FCanonicalization; }
    void SetCanonicalization(const std::string& value) { FCanonicalization = value; }
    const std::string& Selector() const { return FSelector; }
    void SetSelector(const std::string& value) { FSelector = value; }
    // The outcome of verifying the signature.
    TqmDkimSignatureVerifyStatus& VerifyStatus() { return FVerifyStatus; }
    const TqmDkimSignatureVerifyStatus& VerifyStatus() const { return FVerifyStatus; }

private:
    int FVersion = 0;
    TDateTime FSignatureTimestamp = 0;
    std::string FDomain;
    std::string FUserIdentity;
    int64_t FBodyLength = 0;
    std::string FBodyHash;
    std::string FPublicKeyLocation;
    std::string FSignatureAlgorithm;
    TStringList FCopiedHeaderFields;
    std::string FSignature;
    TDateTime FSignatureExpiration = 0;
    TStringList FSignedHeaderFields;
    std::string FCanonicalization;
    std::string FSelector;
    TqmDkimSignatureVerifyStatus FVerifyStatus;
};

// Owns its signatures, in the order they were added.
class TqmDkimSignatureList {
public:
    // The new signature; the list keeps owning it.
    TqmDkimSignature& Add(std::unique_ptr<TqmDkimSignature> signature);
    // A new, empty signature, added and owned by the list.
    TqmDkimSignature& Add() { return Add(std::make_unique<TqmDkimSignature>()); }
    // Deletes every signature.
    void Clear() { FItems.clear(); }
    // The number of signatures.
    int Count() const { return int(FItems.size()); }
    // The signature at index; raises EListError out of range.
    TqmDkimSignature& Items(int index) const;
    TqmDkimSignature& operator[](int index) const { return Items(index); }

private:
    std::vector<std::unique_ptr<TqmDkimSignature>> FItems;
};

} // namespace qm
