#pragma once
// The "simple" and "relaxed" canonicalizations of header fields and bodies.

#include <string>
#include <string_view>

#include "core/qmStrings.h"
#include "dkim/qmDkimUtils.h"
#include "security/qmConfig.h"

class TqmDkimCanonicalizer : public TqmConfigObject {
public:
    // One body line, without its line end.
    virtual std::string CanonicalizeBodyLine(const std::string& line) = 0;
    // The field's value after its colon, CRLF-terminated.
    virtual std::string CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list, int index) = 0;
    virtual std::string CanonicalizeHeaderName(const std::string& name) = 0;
    // The body after the header's empty line, each line followed by CRLF, empty
    // lines at the end dropped; an empty body gives CRLF ("simple") or nothing
    // ("relaxed").
    virtual std::string CanonicalizeBody(TStrings& lines);
    // The fields named, in order; a name listed again takes the next occurrence
    // from the bottom upwards, and a missing one contributes nothing.
    virtual std::string CanonicalizeHeaders(TStrings& lines, const TStrings& names);

    std::string CanonicalizeHeader(TStrings& lines, const std::string& name);
    // One field by its index in an already parsed list: name, ":" and value.
    std::string CanonicalizeField(const TqmDkimHeaderFieldList& list, int index);

protected:
    // What an empty body canonicalizes to.
    virtual std::string EmptyBody() const { return "\r\n"; }
    // Appends CanonicalizeBodyLine(line); overridden where that can skip a copy.
    virtual void AppendBodyLine(std::string& text, const std::string& line);
};

class TqmDkimSimpleCanonicalizer : public TqmDkimCanonicalizer {
public:
    std::string CanonicalizeBodyLine(const std::string& line) override { return line; }
    std::string CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list, int index) override;
    std::string CanonicalizeHeaderName(const std::string& name) override { return name; }

protected:
    void AppendBodyLine(std::string& text, const std::string& line) override { text += line; }
};

class TqmDkimRelaxedCanonicalizer : public TqmDkimCanonicalizer {
public:
    std::string CanonicalizeBodyLine(const std::string& line) override;
    std::string CanonicalizeHeaderValue(const TqmDkimHeaderFieldList& list, int index) override;
    std::string CanonicalizeHeaderName(const std::string& name) override;

protected:
    std::string EmptyBody() const override { return {}; }
    void AppendBodyLine(std::string& text, const std::string& line) override;
};
