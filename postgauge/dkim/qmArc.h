#pragma once
// ARC: seals a message with its next set of ARC-Authentication-Results,
// ARC-Message-Signature and ARC-Seal, and validates the chain of sets a
// message carries. The signing key, the key queries and the signed header
// fields are those of a DKIM component, so that RSA and Ed25519 both work.

#include <string>
#include <vector>

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmStrings.h"
#include "postgauge/dkim/qmDkim.h"

namespace qm {

// The cv= of an ARC chain: none, pass or fail.
enum TqmArcChainValidation { acvNone, acvPass, acvFail };

// The limit of i= in an ARC set.
constexpr int ArcMaxInstances = 50;
// The error code of a Seal over a message with ArcMaxInstances sets.
constexpr int DKIM_ERR_ARC_INSTANCES = -26;
// The text of DKIM_ERR_ARC_INSTANCES.
inline constexpr const char* SArcTooManyInstances = "The message has 50 ARC sets already";

// The ARC component (RFC 8617): seals a message with its next ARC set and validates the chain of
// sets, signing and checking through its Dkim.
class TqmArc : public TComponent {
public:
    explicit TqmArc(TComponent* AOwner = nullptr);
    ~TqmArc() override;

    // Adds the next set on top of the header: "AAUTHSERVID; ARESULTS" (or
    // "; none") as its ARC-Authentication-Results, the message signed as
    // Dkim() signs it (its Domain, Selector, SignatureAlgorithm and key,
    // SignedHeaderFields; Canonicalization here), and the seal with the
    // chain's validation as cv=. A chain that fails is sealed with cv=fail
    // over the new set alone. Raises EqmDkimError DKIM_ERR_ARC_INSTANCES
    // when there are 50 sets already.
    void Seal(TStrings& ALines, const std::string& AAuthServId, const std::string& AResults = {});
    // Validates the chain: every instance 1..N once with all three fields,
    // N at most 50, each seal and message signature checked with the keys
    // Dkim() finds. The outcome is also in the properties below.
    TqmArcChainValidation Verify(const TStrings& ALines);

    // "none", "pass" or "fail".
    static std::string ChainValidationText(TqmArcChainValidation AValue);

    // The signer and key source of the sets.
    TqmDkim& Dkim() { return FDkim; }
    // Of the message signatures that Seal writes; relaxed/relaxed by default.
    const std::string& Canonicalization() const { return FCanonicalization; }
    void SetCanonicalization(const std::string& AValue) { SetProperty(FCanonicalization, AValue); }

    // The last Verify: its result, the highest instance found, the lowest
    // instance from which every message signature up to N still verifies (0:
    // all of them do), and why the chain failed.
    TqmArcChainValidation ChainValidation() const { return FChainValidation; }
    // The highest instance found.
    int InstanceCount() const { return FInstanceCount; }
    // The lowest instance from which every message signature up to the highest still verifies; 0
    // when all do.
    int OldestPass() const { return FOldestPass; }
    // Why the chain failed; empty when it did not.
    const std::string& StatusText() const { return FStatusText; }

private:
    TqmArcChainValidation Fail(const std::string& AText);
    // Checks the message signature of the field at AIndex; false with the reason.
    bool CheckMessageSignature(TStrings& ALines, const TqmDkimHeaderFieldList& AList, int AIndex,
                               std::string& AReason);
    // Checks the seal of instance AInstance over the sets 1..AInstance.
    bool CheckSeal(const TqmDkimHeaderFieldList& AList, const std::vector<int>& ASetFields,
                   int AInstance, std::string& AReason);

    TqmDkim FDkim;
    std::string FCanonicalization = "relaxed/relaxed";
    TqmArcChainValidation FChainValidation = acvNone;
    int FInstanceCount = 0;
    int FOldestPass = 0;
    std::string FStatusText;
};

} // namespace qm
