#pragma once
// Chain-verification flags and their translation, the small flag-set type the
// TLS settings use, and loading certificates and keys from files.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace qm {

class TqmCertificate;
class TqmCertificateList;

// A set of the values of a plain enumeration (at most 32 of them).
template <class E> class TqmFlagSet {
public:
    constexpr TqmFlagSet() = default;
    constexpr TqmFlagSet(std::initializer_list<E> values) {
        for (E value : values)
            FBits |= Bit(value);
    }

    constexpr bool Contains(E value) const { return FBits & Bit(value); }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr TqmFlagSet& Include(E value) {
        FBits |= Bit(value);
        return *this;
    }
    constexpr TqmFlagSet& Exclude(E value) {
        FBits &= ~Bit(value);
        return *this;
    }
    constexpr uint32_t Bits() const { return FBits; }
    constexpr bool operator==(const TqmFlagSet&) const = default;

private:
    static constexpr uint32_t Bit(E value) { return uint32_t(1) << unsigned(value); }
    uint32_t FBits = 0;
};

enum TqmCertificateChainVerifyFlag {
    rfCheckEndOnly,
    rfCheckAll,
    rfExcludeRoot,
    rfCacheEndCert,
    rfCheckCacheOnly,
    rfUseCacheOnlyUrlRetrieval,
    rfDisableRootAutoUpdate,
    rfAccumulativeTimeout,
};
using TqmCertificateChainVerifyFlags = TqmFlagSet<TqmCertificateChainVerifyFlag>;

// The system chain flags of the set (CERT_CHAIN_* values): one revocation scope,
// the first present of rfCheckEndOnly, rfCheckAll, rfExcludeRoot, plus the others.
uint32_t GetChainFlags(TqmCertificateChainVerifyFlags flags);

// The OpenSSL verification flags (X509_V_FLAG_*) that carry out the chain flags:
// the revocation scopes become CRL checks; the cache and retrieval flags have no
// counterpart because nothing is fetched from the network.
unsigned long GetVerifyFlags(TqmCertificateChainVerifyFlags flags);

// Loads every certificate of a PEM, DER or PKCS #12 file into list, in file
// order. A private key found in the file is attached to the certificate it
// belongs to (KeyContainer is then the file name). password opens a PKCS #12
// file or an encrypted PEM key. Raises EFOpenError when the file cannot be
// read and EqmCryptError when it holds no certificate or cannot be decoded.
void LoadCertificatesFromFile(const std::string& fileName, TqmCertificateList& list,
                              const std::string& password = {});

// A client certificate with its key: the certificate of the file that has its
// key in the file (else the first), or, when keyFileName is given, the first
// certificate with the key from that file (PEM or DER; KeyContainer names it).
std::unique_ptr<TqmCertificate> LoadCertificateFromFile(const std::string& fileName,
                                                        const std::string& password = {},
                                                        const std::string& keyFileName = {});

} // namespace qm
