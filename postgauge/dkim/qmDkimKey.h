#pragma once
// One DKIM public key record (the TXT data at selector._domainkey.domain) and
// an owning list of them.

#include <memory>
#include <string>
#include <vector>

#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/security/qmCertificateStore.h"

namespace qm {

// A key record's s= service types: all ("*") or e-mail.
enum TqmDkimKeyServiceType { ddsAll, ddsEmail };
// A set of service types.
using TqmDkimKeyServiceTypes = TqmFlagSet<TqmDkimKeyServiceType>;

// A key record's t= flags: y (testing) and s (the identity's domain must be the signing domain).
enum TqmDkimKeyFlag { ddfTestingDomain, ddfCheckUserIdentityDomain };
// A set of key flags.
using TqmDkimKeyFlags = TqmFlagSet<TqmDkimKeyFlag>;

// A DKIM key record (the TXT record at selector._domainkey.domain).
class TqmDkimKey {
public:
    TqmDkimKey() = default;
    virtual ~TqmDkimKey() = default;
    TqmDkimKey(const TqmDkimKey&) = delete;
    TqmDkimKey& operator=(const TqmDkimKey&) = delete;

    // Replaces every field by the tags of a key record ("v=DKIM1; k=rsa; p=...").
    virtual void ParseKeyRecord(const std::string& text);
    // The record text in the order v, h, k, n, s, t, p; p is always written.
    virtual std::string BuildKeyRecord() const;
    // Clears every tag.
    virtual void Clear();

    const std::string& Version() const { return FVersion; }
    void SetVersion(const std::string& value) { FVersion = value; }
    // Empty: any hash.
    TStringList& AcceptableHashAlgorithms() { return FAcceptableHashAlgorithms; }
    const TStringList& AcceptableHashAlgorithms() const { return FAcceptableHashAlgorithms; }
    void SetAcceptableHashAlgorithms(const TStrings& value) {
        FAcceptableHashAlgorithms.Assign(value);
    }
    const std::string& KeyType() const { return FKeyType; }
    void SetKeyType(const std::string& value) { FKeyType = value; }
    const std::string& Notes() const { return FNotes; }
    void SetNotes(const std::string& value) { FNotes = value; }
    // Base64 of the DER SubjectPublicKeyInfo; empty for a revoked key.
    const std::string& PublicKey() const { return FPublicKey; }
    void SetPublicKey(const std::string& value) { FPublicKey = value; }
    // Empty: every service, unless a record named only services unknown here.
    TqmDkimKeyServiceTypes ServiceType() const { return FServiceType; }
    void SetServiceType(TqmDkimKeyServiceTypes value) {
        FServiceType = value;
        FOtherServicesOnly = false;
    }
    // The key may sign e-mail: s= absent, or naming "*" or "email".
    bool AllowsEmail() const {
        return !FOtherServicesOnly && (FServiceType.Empty() || FServiceType.Contains(ddsAll) ||
                                       FServiceType.Contains(ddsEmail));
    }
    TqmDkimKeyFlags Flags() const { return FFlags; }
    void SetFlags(TqmDkimKeyFlags value) { FFlags = value; }

private:
    std::string FVersion;
    TStringList FAcceptableHashAlgorithms;
    std::string FKeyType;
    std::string FNotes;
    std::string FPublicKey;
    TqmDkimKeyServiceTypes FServiceType;
    bool FOtherServicesOnly = false;
    TqmDkimKeyFlags FFlags;
};

// The "s=" and "t=" texts of the sets ("*:email", "y:s"); also used by the
// component's key record settings.
std::string DkimServiceTypesText(TqmDkimKeyServiceTypes types);
// The t= text of the flags.
std::string DkimKeyFlagsText(TqmDkimKeyFlags flags);

// Owns its keys, in the order they were added.
class TqmDkimKeyList {
public:
    // Takes ownership of key; returns it.
    TqmDkimKey& Add(std::unique_ptr<TqmDkimKey> key);
    // A new, empty key record, added and owned by the list.
    TqmDkimKey& Add() { return Add(std::make_unique<TqmDkimKey>()); }
    // Deletes every key.
    void Clear() { FItems.clear(); }
    // The number of keys.
    int Count() const { return int(FItems.size()); }
    // Raises EListError for an index out of range.
    TqmDkimKey& Items(int index) const;
    TqmDkimKey& operator[](int index) const { return Items(index); }

private:
    std::vector<std::unique_ptr<TqmDkimKey>> FItems;
};

} // namespace qm
