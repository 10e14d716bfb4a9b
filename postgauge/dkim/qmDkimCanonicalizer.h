#pragma once
// The "simple" and "relaxed" canonicalizations of header fields and bodies.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "postgauge/core/qmStrings.h"
#include "postgauge/dkim/qmDkimUtils.h"
#include "postgauge/security/qmConfig.h"
#include "postgauge/text/qmTranslator.h"

namespace qm {

// A DKIM canonicalization (RFC 6376 3.4) of header fields and body, created by name through the
// DKIM configuration.
class TqmDkimCanonicalizer : public TqmConfigObject {
public:
    // Takes the first count bytes of block; false stops the body early.
    using TBodyWriter = std::function<bool(const TqmByteArray& block, size_t count)>;
    // About how many bytes WriteBody hands over at a time.
    static constexpr size_t BodyBlockSize = 64 * 1024;
    // The room AppendBodyLine finds in the block beyond the line's own bytes:
    // its line end and sixteen bytes for vector stores.
    static constexpr size_t BodyLineSlack = 18;

    // One body line, without its line end.
    virtual std::string CanonicalizeBodyLine(const std::string& line) = 0;
    // The field's value after its colon, CRLF-terminated.
    virtual std::string CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list, int index) = 0;
    // The field name as the canonicalization writes it.
    virtual std::string CanonicalizeHeaderName(const std::string& name) = 0;
    // The body after the header's empty line, each line followed by CRLF, empty
    // lines at the end dropped; an empty body gives CRLF ("simple") or nothing
    // ("relaxed").
    virtual std::string CanonicalizeBody(TStrings& lines);
    // What CanonicalizeBody gives, in blocks, without ever holding the whole
    // canonical body: for hashing large messages.
    virtual void WriteBody(TStrings& lines, const TBodyWriter& write);
    // The fields named, in order; a name listed again takes the next occurrence
    // from the bottom upwards, and a missing one contributes nothing.
    virtual std::string CanonicalizeHeaders(TStrings& lines, const TStrings& names);
    // The same from the message's header already parsed (from its first line).
    virtual std::string CanonicalizeHeaders(const TqmDkimHeaderFieldList& list,
                                            const TStrings& names);

    // The canonical form of the field name, as CanonicalizeHeaders gives it for one name.
    std::string CanonicalizeHeader(TStrings& lines, const std::string& name);
    // One field by its index in an already parsed list: name, ":" and value.
    std::string CanonicalizeField(const TqmDkimHeaderFieldList& list, int index);

protected:
    // What an empty body canonicalizes to.
    virtual std::string EmptyBody() const { return "\r\n"; }
    // Appends CanonicalizeBodyLine(line) to block at used and moves used past
    // it. block has room for line.size() + BodyLineSlack bytes at used; an
    // override that may write more must grow block itself.
    virtual void AppendBodyLine(TqmByteArray& block, size_t& used, std::string_view line);
};

// The simple canonicalization: fields and body as they stand, trailing empty lines of the body
// dropped.
class TqmDkimSimpleCanonicalizer : public TqmDkimCanonicalizer {
public:
    std::string CanonicalizeBodyLine(const std::string& line) override { return line; }
    std::string CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list, int index) override;
    // The name as it stands.
    std::string CanonicalizeHeaderName(const std::string& name) override { return name; }

protected:
    void AppendBodyLine(TqmByteArray& block, size_t& used, std::string_view line) override;
};

// The relaxed canonicalization: names in lower case, white space runs folded to one blank, trailing
// blanks and empty lines dropped.
class TqmDkimRelaxedCanonicalizer : public TqmDkimCanonicalizer {
public:
    std::string CanonicalizeBodyLine(const std::string& line) override;
    std::string CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list, int index) override;
    // The name in lower case.
    std::string CanonicalizeHeaderName(const std::string& name) override;
    // Whether white space is compressed with the processor's vector code
    // (AVX-512 VBMI2 or SSSE3) where it has it; false keeps to the byte loop.
    // The output is the same either way.
    bool VectorCode() const { return FVectorCode; }
    void SetVectorCode(bool value) { FVectorCode = value; }

protected:
    std::string EmptyBody() const override { return {}; }
    void AppendBodyLine(TqmByteArray& block, size_t& used, std::string_view line) override;

private:
    bool FVectorCode = true;
};

} // namespace qm
