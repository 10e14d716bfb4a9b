#pragma once
// The names DKIM creates its objects by (hashes, RSA and Ed25519 keys and signatures,
// canonicalizers), and the key record settings of the DKIM component.

#include <memory>
#include <string>

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/dkim/qmDkimCanonicalizer.h"
#include "postgauge/dkim/qmDkimKey.h"
#include "postgauge/dkim/qmEd25519.h"
#include "postgauge/dkim/qmRsaKey.h"
#include "postgauge/dkim/qmRsaSignature.h"
#include "postgauge/security/qmConfig.h"
#include "postgauge/security/qmCryptHash.h"

namespace qm {

// What the component publishes in its key record (BuildKeyRecord); signing and
// verifying do not read these.
class TqmDkimDnsSettings : public TPersistent {
public:
    TqmDkimKeyServiceTypes ServiceType() const { return FServiceType; }
    void SetServiceType(TqmDkimKeyServiceTypes value) { FServiceType = value; }
    const std::string& Notes() const { return FNotes; }
    void SetNotes(const std::string& value) { FNotes = value; }
    TStringList& AcceptableHashAlgorithms() { return FAcceptableHashAlgorithms; }
    const TStringList& AcceptableHashAlgorithms() const { return FAcceptableHashAlgorithms; }
    void SetAcceptableHashAlgorithms(const TStrings& value) {
        FAcceptableHashAlgorithms.Assign(value);
    }
    TqmDkimKeyFlags Flags() const { return FFlags; }
    void SetFlags(TqmDkimKeyFlags value) { FFlags = value; }

    void Assign(const TPersistent& source) override;
    // Copies the settings into a key record (its version, type and key untouched).
    void ApplyTo(TqmDkimKey& key) const;

private:
    TqmDkimKeyServiceTypes FServiceType;
    std::string FNotes;
    TStringList FAcceptableHashAlgorithms;
    TqmDkimKeyFlags FFlags;
};

// The DKIM configuration: the names its hashes, keys, signatures and canonicalizers are created by
// ("rsa-sha256", "relaxed"...).
class TqmDkimConfig : public TqmConfig {
public:
    TqmDkimConfig();

    // CreateInstance of a name that must stand for that kind of object; an
    // unknown name (or one of another kind) raises EqmDkimError: the
    // algorithm error (-12) for hashes and signatures, the parameter error
    // (-11) for keys and canonicalizers.
    std::unique_ptr<TqmHash> CreateHash(const std::string& name);
    // The RSA signature object of name ("rsa-sha1", "rsa-sha256").
    std::unique_ptr<TqmSignatureRsa> CreateSignature(const std::string& name);
    // The RSA key object of name ("rsa").
    std::unique_ptr<TqmRsaKey> CreateKey(const std::string& name);
    // The Ed25519 signature object of name ("ed25519-sha256").
    std::unique_ptr<TqmSignatureEd25519Sha256> CreateEd25519Signature(const std::string& name);
    // The Ed25519 key object of name ("ed25519").
    std::unique_ptr<TqmEd25519Key> CreateEd25519Key(const std::string& name);
    // The canonicalizer of name ("simple", "relaxed").
    std::unique_ptr<TqmDkimCanonicalizer> CreateCanonicalizer(const std::string& name);

private:
    template <class T> std::unique_ptr<T> CreateAs(const std::string& name, int errorCode);
};

} // namespace qm
