/*
 * Keeps the names that DKIM objects are created by and turns a name into an object of the wanted
 * type. The constructor binds each name to a class; the Create methods then differ only in the
 * type they ask for and the error code they pass to CreateAs. The settings class stands apart from
 * this and carries published service types, notes, hashes and flags into a key record.
 */
#include "postgauge/dkim/qmDkimConfig.h"

namespace qm {

void TqmDkimDnsSettings::Assign(const TPersistent& source) {
    const auto* settings = dynamic_cast<const TqmDkimDnsSettings*>(&source);
    if (settings == nullptr) {
        TPersistent::Assign(source);
        return;
    }
    FServiceType = settings->FServiceType;
    FNotes = settings->FNotes;
    FAcceptableHashAlgorithms.Assign(settings->FAcceptableHashAlgorithms);
    FFlags = settings->FFlags;
}

void TqmDkimDnsSettings::ApplyTo(TqmDkimKey& key) const {
    // In a key that was parsed before, this call also drops the mark for a record naming only
    // unknown services, so AllowsEmail then goes by the new set alone.
    key.SetServiceType(FServiceType);
    key.SetNotes(FNotes);
    key.SetAcceptableHashAlgorithms(FAcceptableHashAlgorithms);
    key.SetFlags(FFlags);
}

TqmDkimConfig::TqmDkimConfig() {
    SetType<TqmSha1>("sha1");
    SetType<TqmSha256>("sha256");
    SetType<TqmSignatureRsaSha1>("rsa-sha1");
    SetType<TqmSignatureRsaSha256>("rsa-sha256");
    SetType<TqmCryptApiRsaKey>("rsa");
    SetType<TqmSignatureEd25519Sha256>("ed25519-sha256");
    SetType<TqmEd25519Key>("ed25519");
    SetType<TqmDkimSimpleCanonicalizer>("simple");
    SetType<TqmDkimRelaxedCanonicalizer>("relaxed");
}

template <class T>
std::unique_ptr<T> TqmDkimConfig::CreateAs(const std::string& name, int errorCode) {
    std::unique_ptr<TqmConfigObject> object = CreateInstance(name);
    // The cast comes before release, so an object of the wrong type still belongs to object and is
    // destroyed when the throw below unwinds. A null object fails the cast too and ends in the
    // same error.
    if (auto* typed = dynamic_cast<T*>(object.get())) {
        object.release();
        return std::unique_ptr<T>(typed);
    }
    throw EqmDkimError(errorCode == DKIM_ERR_ALGORITHM ? SDkimInvalidAlgorithm
                                                       : SDkimInvalidParameters,
                       errorCode);
}

std::unique_ptr<TqmHash> TqmDkimConfig::CreateHash(const std::string& name) {
    return CreateAs<TqmHash>(name, DKIM_ERR_ALGORITHM);
}

std::unique_ptr<TqmSignatureRsa> TqmDkimConfig::CreateSignature(const std::string& name) {
    return CreateAs<TqmSignatureRsa>(name, DKIM_ERR_ALGORITHM);
}

std::unique_ptr<TqmRsaKey> TqmDkimConfig::CreateKey(const std::string& name) {
    return CreateAs<TqmRsaKey>(name, DKIM_ERR_PARAMETERS);
}

std::unique_ptr<TqmSignatureEd25519Sha256>
TqmDkimConfig::CreateEd25519Signature(const std::string& name) {
    return CreateAs<TqmSignatureEd25519Sha256>(name, DKIM_ERR_ALGORITHM);
}

std::unique_ptr<TqmEd25519Key> TqmDkimConfig::CreateEd25519Key(const std::string& name) {
    return CreateAs<TqmEd25519Key>(name, DKIM_ERR_PARAMETERS);
}

std::unique_ptr<TqmDkimCanonicalizer> TqmDkimConfig::CreateCanonicalizer(const std::string& name) {
    return CreateAs<TqmDkimCanonicalizer>(name, DKIM_ERR_PARAMETERS);
}

} // namespace qm
