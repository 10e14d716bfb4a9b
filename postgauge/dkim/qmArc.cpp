/*
 * Checks the ARC sets in a message header and adds a new one on top. Verify groups the fields by
 * their i= tag, tests that the sets are complete and their cv= values fit, then checks the message
 * signatures and after them the seals, leaving its verdict in the object's fields. Seal starts by
 * running Verify, because the new instance number and cv= come from that result. Fields are passed
 * around as indexes into a parsed header list, so the list has to be parsed again after lines are
 * inserted. Signing and checking a seal both go through SealFieldText and must hash the same
 * fields in the same order.
 */
#include "postgauge/dkim/qmArc.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmUtils.h"

namespace qm {

namespace {

constexpr const char* ResultsFieldName = "ARC-Authentication-Results";
constexpr const char* SignatureFieldName = "ARC-Message-Signature";
constexpr const char* SealFieldName = "ARC-Seal";

std::string Trimmed(const std::string& text) {
    return TqmHeaderFieldList::TrimValue(text);
}

std::string Base64(const TqmByteArray& bytes) {
    return TqmEncoder::QuickEncodeBytesInline(bytes, cmBase64);
}

std::string Tag(const TqmDkimHeaderFieldList& list, const std::string& value, const char* name) {
    return Trimmed(list.GetItemValue(value, name));
}

// i= as 1..50; 0 for anything else.
int Instance(const TqmDkimHeaderFieldList& list, const std::string& value) {
    const std::string text = Tag(list, value, "i");
    int instance = 0;
    // The whole text has to be consumed: "3" gives 3, while "3x", "+3" and a number too large for
    // an int give 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), instance);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || instance < 1 ||
        instance > ArcMaxInstances)
        return 0;
    return instance;
}

// The three fields of one instance, as indexes into the header field list.
struct TArcSet {
    // Minus one marks a field not met yet, since 0 is a valid index.
    int Results = -1;
    int Signature = -1;
    int Seal = -1;
};

// The sets by instance; false with the reason when a field has no valid
// instance or one comes twice.
bool CollectSets(const TqmDkimHeaderFieldList& list, std::map<int, TArcSet>& sets,
                 std::string& reason) {
    for (int i = 0; i < list.Count(); ++i) {
        const std::string& field = list.FieldList()[i];
        const char* name = nullptr;
        // A pointer to the member lets the three kinds of field share the instance and duplicate
        // checks below.
        int TArcSet::*slot = nullptr;
        if (AsciiSameText(field, ResultsFieldName)) {
            name = ResultsFieldName;
            slot = &TArcSet::Results;
        } else if (AsciiSameText(field, SignatureFieldName)) {
            name = SignatureFieldName;
            slot = &TArcSet::Signature;
        } else if (AsciiSameText(field, SealFieldName)) {
            name = SealFieldName;
            slot = &TArcSet::Seal;
        } else {
            continue;
        }
        const int instance = Instance(list, list.GetDecodedFieldValue(i));
        if (instance == 0) {
            reason = std::string(name) + " has no valid instance";
            return false;
        }
        // The set is created when its first field turns up, so a set in the map may still lack
        // fields; Verify tests for that separately.
        TArcSet& set = sets[instance];
        if (set.*slot >= 0) {
            reason = std::string(name) + " i=" + std::to_string(instance) + " comes twice";
            return false;
        }
        set.*slot = i;
    }
    return true;
}

// The seal's own field as it is hashed: relaxed, b= empty, no line end.
std::string SealFieldText(TqmDkimCanonicalizer& canonicalizer, const TqmDkimHeaderFieldList& list,
                          int index) {
    // A signature can't cover its own value, so the field is taken without it and parsed into a
    // list of its own, where its index is 0 wherever it stood in list.
    TStringList field;
    list.GetFieldLinesWithoutValue(index, "b", field);
    TqmDkimHeaderFieldList own;
    own.Parse(0, field);
    return Trimmed(canonicalizer.CanonicalizeField(own, 0));
}

// Text a caller gives for a field value: its line breaks may only fold it.
void CheckFieldText(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // A break not followed by a space or tab would start a new header field. "a\r\n b" passes;
        // "a\r\nb", a lone LF and a CRLF at the very end throw.
        const bool folds = text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
                           (text[i + 2] == ' ' || text[i + 2] == '\t');
        if (folds)
            i += 1;
        else if (text[i] == '\r' || text[i] == '\n')
            throw EqmDkimError(SDkimInvalidParameters, DKIM_ERR_PARAMETERS);
    }
}

// The fields a seal of instance n covers: the sets 1..n, each in the order
// ARC-Authentication-Results, ARC-Message-Signature, ARC-Seal.
std::vector<int> SealedFields(const std::map<int, TArcSet>& sets, int first, int last) {
    std::vector<int> fields;
    for (int k = first; k <= last; ++k) {
        // Throws when instance k is not in the map. The seal of the last set ends up at the back,
        // which is where CheckSeal and Seal look for the field to hash without its signature.
        const TArcSet& set = sets.at(k);
        fields.insert(fields.end(), {set.Results, set.Signature, set.Seal});
    }
    return fields;
}

} // namespace

TqmArc::TqmArc(TComponent* AOwner) : TComponent(AOwner) {}

TqmArc::~TqmArc() {
    Destroying();
}

std::string TqmArc::ChainValidationText(TqmArcChainValidation AValue) {
    return AValue == acvPass ? "pass" : AValue == acvFail ? "fail" : "none";
}

// Returns the verdict so that Verify can leave in one statement; the instance count and oldest
// pass keep the values they have by then.
TqmArcChainValidation TqmArc::Fail(const std::string& AText) {
    FChainValidation = acvFail;
    FStatusText = AText;
    return FChainValidation;
}

bool TqmArc::CheckMessageSignature(TStrings& ALines, const TqmDkimHeaderFieldList& AList,
                                   int AIndex, std::string& AReason) {
    const std::string value = AList.GetDecodedFieldValue(AIndex);
    const std::string prefix =
        std::string(SignatureFieldName) + " i=" + std::to_string(Instance(AList, value)) + ": ";
    try {
        // The tags are those of a DKIM signature but v=, and i= is no identity.
        TqmDkimSignature signature;
        signature.ParseSignatureField("v=1; " + value);
        signature.SetUserIdentity("");
        if (Trimmed(signature.Canonicalization()).empty())
            signature.SetCanonicalization("relaxed/relaxed");
        for (int i = 0; i < signature.SignedHeaderFields().Count(); ++i)
            if (AsciiSameText(signature.SignedHeaderFields()[i], SealFieldName))
                throw EqmDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
        // The signature covers the bh= tag and not the body itself, so the body has to be hashed
        // and compared as well.
        if (!SameBytes(FDkim.ComputeBodyHash(signature, ALines),
                       TqmEncoder::QuickDecodeBytes(signature.BodyHash(), cmBase64)))
            throw EqmDkimError(SDkimBodyHashDiffers, DKIM_ERR_BODY_HASH);
        TqmDkimVerifyNotes notes;
        FDkim.VerifyData(
            signature,
            [&](TqmSignature& verifier) {
                FDkim.HashSignedHeaders(verifier, signature, ALines, AList, AIndex);
            },
            notes);
    } catch (const std::exception& e) {
        // Success is the absence of an exception: a parse error, a differing hash or a failure in
        // VerifyData all end here as false with a reason.
        AReason = prefix + e.what();
        return false;
    }
    return true;
}

bool TqmArc::CheckSeal(const TqmDkimHeaderFieldList& AList, const std::vector<int>& ASetFields,
                       int AInstance, std::string& AReason) {
    const int index = ASetFields.back();
    const std::string value = AList.GetDecodedFieldValue(index);
    try {
        // Filled tag by tag instead of parsed as a signature field, because a seal has neither h=
        // nor bh=; what it covers is fixed by ASetFields.
        TqmDkimSignature seal;
        seal.SetVersion(1);
        seal.SetSignatureAlgorithm(Tag(AList, value, "a"));
        seal.SetDomain(Tag(AList, value, "d"));
        seal.SetSelector(Tag(AList, value, "s"));
        std::string signature = AList.GetItemValue(value, "b");
        // Folding may have left blanks inside the base64 text.
        std::erase_if(signature, [](char c) { return c == ' ' || c == '\t'; });
        seal.SetSignature(signature);
        seal.SetCanonicalization("relaxed/relaxed");
        if (seal.SignatureAlgorithm().empty() || seal.Domain().empty() || seal.Selector().empty() ||
            signature.empty() || !AList.GetItemValue(value, "h").empty())
            throw EqmDkimError(SDkimInvalidFormat, DKIM_ERR_FORMAT);
        std::unique_ptr<TqmDkimCanonicalizer> relaxed =
            FDkim.Config().CreateCanonicalizer("relaxed");
        TqmDkimVerifyNotes notes;
        FDkim.VerifyData(
            seal,
            [&](TqmSignature& verifier) {
                // Stops one short of the end, as the last entry is the seal under test. For
                // instance 2 that means five fields hashed whole, then the sixth without its b=
                // value.
                for (size_t i = 0; i + 1 < ASetFields.size(); ++i)
                    verifier.Update(relaxed->CanonicalizeField(AList, ASetFields[i]));
                verifier.Update(SealFieldText(*relaxed, AList, index));
            },
            notes);
    } catch (const std::exception& e) {
        AReason = std::string(SealFieldName) + " i=" + std::to_string(AInstance) + ": " + e.what();
        return false;
    }
    return true;
}

TqmArcChainValidation TqmArc::Verify(const TStrings& ALines) {
    FChainValidation = acvNone;
    FInstanceCount = 0;
    FOldestPass = 0;
    FStatusText.clear();
    // A working copy, since ALines is const and CheckMessageSignature takes a list it could
    // change.
    TStringList lines;
    lines.Assign(ALines);
    TqmDkimHeaderFieldList list;
    list.Parse(0, lines);
    std::map<int, TArcSet> sets;
    std::string reason;
    if (!CollectSets(list, sets, reason)) {
        // The highest instance collected before the faulty field, so that Seal can still number a
        // set on a broken chain.
        FInstanceCount = sets.empty() ? 0 : sets.rbegin()->first;
        return Fail(reason);
    }
    if (sets.empty())
        return FChainValidation;
    FInstanceCount = sets.rbegin()->first;
    for (int k = 1; k <= FInstanceCount; ++k) {
        // Finds gaps too: with instances 1 and 3 present, the count is 3 and k = 2 fails. Past
        // this loop sets[k] exists and is complete for 1 to FInstanceCount.
        const auto found = sets.find(k);
        if (found == sets.end() || found->second.Results < 0 || found->second.Signature < 0 ||
            found->second.Seal < 0)
            return Fail("the ARC set i=" + std::to_string(k) + " is incomplete");
    }
    for (int k = FInstanceCount; k >= 1; --k) {
        const std::string cv = Tag(list, list.GetDecodedFieldValue(sets[k].Seal), "cv");
        // A failure is reported as such just for the newest seal; in an older one "fail" is an
        // unexpected value. Three sets need cv= pass, pass and none, from newest to oldest.
        if (k == FInstanceCount && AsciiSameText(cv, "fail"))
            return Fail("ARC-Seal i=" + std::to_string(k) + " reports a failed chain");
        if (!AsciiSameText(cv, k == 1 ? "none" : "pass"))
            return Fail("ARC-Seal i=" + std::to_string(k) + " has cv=" + cv);
    }
    // The newest message signature must verify; where an older one fails,
    // the chain still passes from the one above it.
    for (int k = FInstanceCount; k >= 1; --k) {
        if (CheckMessageSignature(lines, list, sets[k].Signature, reason))
            continue;
        if (k == FInstanceCount)
            return Fail(reason);
        // With three sets where 3 and 2 verify and 1 does not, this becomes 2. It stays 0 when
        // every message signature verifies.
        FOldestPass = k + 1;
        break;
    }
    for (int k = FInstanceCount; k >= 1; --k)
        if (!CheckSeal(list, SealedFields(sets, 1, k), k, reason))
            return Fail(reason);
    FChainValidation = acvPass;
    return FChainValidation;
}

void TqmArc::Seal(TStrings& ALines, const std::string& AAuthServId, const std::string& AResults) {
    // Has to run before any field is inserted, as cv= describes the message as it arrived.
    const TqmArcChainValidation chain = Verify(ALines);
    const int instance = FInstanceCount + 1;
    if (instance > ArcMaxInstances)
        throw EqmDkimError(SArcTooManyInstances, DKIM_ERR_ARC_INSTANCES);
    const std::string domain = Trimmed(FDkim.Domain());
    const std::string selector = Trimmed(FDkim.Selector());
    const std::string authServId = Trimmed(AAuthServId);
    // These checks precede the first insertion, so a throw here leaves ALines unchanged. A
    // semicolon is refused in the server id because it would end the id early.
    CheckFieldText(authServId);
    CheckFieldText(AResults);
    if (domain.empty() || selector.empty() || authServId.empty() ||
        authServId.find(';') != std::string::npos)
        throw EqmDkimError(SDkimInvalidParameters, DKIM_ERR_PARAMETERS);
    const std::string i = "i=" + std::to_string(instance) + "; ";
    // Built once, so the message signature and the seal carry the same time.
    const std::string common = "a=" + FDkim.SignatureAlgorithm() + "; d=" + domain +
                               "; s=" + selector + "; t=" + std::to_string(std::time(nullptr));

    InsertDkimField(ALines, 0, ResultsFieldName,
                    i + authServId + "; " + (AResults.empty() ? "none" : AResults));

    TqmDkimSignature signature;
    signature.SetVersion(1);
    signature.SetSignatureAlgorithm(FDkim.SignatureAlgorithm());
    signature.SetCanonicalization(FCanonicalization);
    signature.SetDomain(domain);
    signature.SetSelector(selector);
    signature.SetSignedHeaderFields(FDkim.SignedHeaderFields());
    // Computed before the field is written, since bh= is part of the text that gets signed.
    const std::string bodyHash = Base64(FDkim.ComputeBodyHash(signature, ALines));
    // b= on a line of its own, so that writing it changes no other line.
    InsertDkimField(ALines, 0, SignatureFieldName,
                    i + common + "; c=" + signature.Canonicalization() +
                        ";\r\n\th=" + signature.GetSignedHeaderFieldsText() +
                        ";\r\n\tbh=" + bodyHash + ";\r\n\tb=");
    // Parsed after the insertion, so the new signature field has index 0, the index handed to
    // HashSignedHeaders.
    TqmDkimHeaderFieldList list;
    list.Parse(0, ALines);
    const TqmByteArray messageSignature = FDkim.SignData(
        [&](TqmSignature& signer) { FDkim.HashSignedHeaders(signer, signature, ALines, list, 0); });
    ALines.SetStrings(3, "\tb=" + Base64(messageSignature));

    InsertDkimField(ALines, 0, SealFieldName,
                    i + common + "; cv=" + ChainValidationText(chain) + ";\r\n\tb=");
    // The seal field moved the others down by one, and the seal must cover the message signature
    // with its b= filled in, so the earlier list no longer serves.
    list.Parse(0, ALines);
    std::map<int, TArcSet> sets;
    std::string reason;
    // The result can be ignored: the three new fields stand on top and are collected first, even
    // when an older field stops the collection.
    CollectSets(list, sets, reason);
    // A failed chain is not vouched for: the seal covers its own set only.
    const std::vector<int> sealed = SealedFields(sets, chain == acvFail ? instance : 1, instance);
    std::unique_ptr<TqmDkimCanonicalizer> relaxed = FDkim.Config().CreateCanonicalizer("relaxed");
    // Has to feed the same bytes as CheckSeal, or the new seal would not verify.
    const TqmByteArray seal = FDkim.SignData([&](TqmSignature& signer) {
        for (size_t k = 0; k + 1 < sealed.size(); ++k)
            signer.Update(relaxed->CanonicalizeField(list, sealed[k]));
        signer.Update(SealFieldText(*relaxed, list, sealed.back()));
    });
    ALines.SetStrings(1, "\tb=" + Base64(seal));
}

} // namespace qm
