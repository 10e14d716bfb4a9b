#pragma once
// Mail header encoding: RFC 2047 encoded words, RFC 2231 parameter values and
// a header field list that writes and reads fields, addresses and parameters
// through them.

#include "postgauge/mail/qmEmailAddress.h"
#include "postgauge/text/qmEncoder.h"
#include "postgauge/text/qmHeaderFieldList.h"
#include "postgauge/text/qmPercentEncoder.h"

#include <map>
#include <string>
#include <string_view>

namespace qm {

class TStream;

// RFC 2231 values: character set, "'", language, "'", percent-escaped bytes.
class TqmRfc2231HeaderEncoder : public TqmPercentEncoder {
public:
    // Both set by the last EncodeValue or DecodeValue.
    const std::string& Language() const { return FLanguage; }
    // The character set.
    const std::string& CharSet() const { return FCharSet; }

    // Safe are the attribute characters of RFC 2231: letters, digits and
    // "!#$&+-.^_`|~"; every other byte is escaped.
    bool IsUnsafeChar(uint8_t AByte) const override;
    // False, with an empty character set and language and the whole text as
    // value, when the text has fewer than two apostrophes.
    virtual bool ParseValue(std::string_view AText, std::string& ACharSet, std::string& AValue,
                            std::string& ALanguage) const;
    // The RFC 2231 form charset'language'value of AValue, percent-encoded.
    virtual std::string FormatValue(std::string_view AValue, std::string_view ACharSet,
                                    std::string_view ALanguage) const;
    // The value decoded when it carries the prefix; otherwise the text unchanged.
    std::string DecodeValue(std::string_view AText);
    // The formatted value; without a character set the text unchanged.
    std::string EncodeValue(std::string_view AText, std::string_view ACharSet,
                            std::string_view ALanguage);

private:
    std::string FLanguage;
    std::string FCharSet;
};

// A header field list that encodes and decodes mail fields: RFC 2047 encoded words, addresses and
// RFC 2231 parameters.
class TqmMailHeaderFieldList : public TqmHeaderFieldList {
public:
    // The list writes in ACharSet (empty: no encoding), folds at ACharsPerLine and encodes words
    // with AEncoding.
    explicit TqmMailHeaderFieldList(std::string ACharSet = {}, int ACharsPerLine = 0,
                                    TqmEncodeMethod AEncoding = cmNone);

    // Character set of the words written, and of raw 8-bit text read.
    const std::string& CharSet() const { return FCharSet; }
    void SetCharSet(const std::string& value) { FCharSet = value; }
    // Encoding of the words written; cmNone lets the encoder choose per value.
    TqmEncodeMethod HeaderEncoding() const { return FHeaderEncoding; }
    void SetHeaderEncoding(TqmEncodeMethod value) { FHeaderEncoding = value; }
    // The character set preferred for the encoded words of one field (a parsed
    // field's own); CharSet applies where it is empty or cannot carry a value.
    void SetFieldCharSet(std::string_view AName, const std::string& ACharSet);
    // True only while DecodeFieldItem reads a parameter whose name ends with "*".

    // True only while DecodeFieldItem reads a parameter whose name ends with "*".
    bool ParsingExtendedParameter() const { return FParsingExtendedParameter; }

    // Only the double quote while an extended parameter is read, else the base list's.
    TqmCharSet GetQuoteSymbols() const override;
    // The type before the parameters of a MIME field ("text/plain", "attachment"):
    // a token, so an apostrophe in it opens no quote and text after it that is
    // no parameter (a comment, a stray "?") does not join it.
    std::string GetMainItemValue(std::string_view ASource) const;
    // "subject": the raw value untrimmed; other fields unfolded with a "," put in
    // before a continuation line that follows a ">", then trimmed.
    std::string GetDecodedFieldValue(int index) const override;

    // Writing; each appends at HeaderEnd and re-parses. Line breaks in a value
    // are taken as folding white space, never as the start of another field.
    void AddEncodedField(const std::string& AName, const std::string& AValue);
    // Appends the field AName holding the full address AValue, its display name encoded.
    void AddEncodedEmail(const std::string& AName, const std::string& AValue);
    // Appends the field AName holding the addresses of AList, their display names encoded.
    void AddEncodedEmailList(const std::string& AName, const TqmEmailAddressList& AList);
    // Appends the parameter AItemName=AValue to the field AFieldName: in RFC 2231 form when
    // AItemName ends with "*", else quoted and encoded as words where needed. Nothing for a missing
    // field or an empty value.
    void AddEncodedFieldItem(std::string_view AFieldName, const std::string& AItemName,
                             const std::string& AValue);
    // A file name parameter both kinds of reader can read: AItemName*= in RFC
    // 2231 form (with continuations) when the name is not short printable
    // ASCII or AAlways holds, followed by AItemName="..." with the name in
    // ASCII, shortened to fit a line.
    void AddFileNameItem(std::string_view AFieldName, const std::string& AItemName,
                         const std::string& AValue, bool AAlways = false);

    // Reading.
    std::string DecodeField(std::string_view AName) const;
    // The full address of the field AName, its display name decoded.
    std::string DecodeEmailField(std::string_view AName) const;
    // Fills AList with the addresses of the field AName, display names decoded.
    void DecodeEmailListField(std::string_view AName, TqmEmailAddressList& AList) const;
    // The parameter of a field value, decoded: RFC 2047 for plain names, RFC 2231
    // (with continuations) for names ending in "*".
    std::string DecodeFieldItem(std::string_view AValue, std::string_view AItemName);

private:
    using TEncodeValue = std::string (*)(std::string_view, std::string_view, int, TqmEncodeMethod);
    // Appends parameter text (lines joined by CRLF) to the field at AIndex.
    void InsertItemText(int AIndex, const std::string& AText);
    // The field's own character set or CharSet, or UTF-8 for a value that
    // neither can carry.
    std::string CharSetFor(std::string_view AName, std::string_view AValue) const;
    void AddEncodedValue(const std::string& AName, const std::string& AValue, TEncodeValue AEncode);
    // The first line after 'Name: ', every further one after a TAB; a single
    // line is folded at its blanks only.
    void InsertEncodedLines(const std::string& AName, const std::string& AEncodedValue);

    std::string FCharSet;
    std::map<std::string, std::string> FFieldCharSets; // by lower-case name
    TqmEncodeMethod FHeaderEncoding;
    bool FParsingExtendedParameter = false;
};

// Unit operations.

// One encoded word of the text's bytes in ACharSet ("=?cs?Q?...?="), or the text
// itself for a method without a letter. With cmNone the encoder chooses;
// AEncoding receives the method used.
std::string EncodeWord(std::string_view AText, std::string_view ACharSet,
                       TqmEncodeMethod& AEncoding);
// Cuts AText into pieces of equal length, as many as AEncodedLength needs lines
// of AMaxLength.
void SplitForEncoding(std::string_view AText, int AEncodedLength, TStrings& AList, int AMaxLength);
// The text as it stands when it is plain and fits AMaxLength; otherwise encoded
// words joined by CRLF, each at most AMaxLength (and 75) characters, each holding
// whole characters.
std::string EncodeText(std::string_view AText, std::string_view ACharSet, int AMaxLength,
                       TqmEncodeMethod AEncoding);
// A full address with its display name encoded; the bracketed address moves to
// a line of its own when it does not fit after the name, and is never cut.
std::string EncodeEmail(std::string_view AFullAddress, std::string_view ACharSet, int AMaxLength,
                        TqmEncodeMethod AEncoding);
// 'name*=cs''value', or numbered continuations 'name*0*=cs''...;' CRLF
// 'name*1*=...' of at most AMaxLength characters of value each.
std::string EncodeRfc2231Value(std::string_view AName, std::string_view AValue, int AMaxLength,
                               std::string_view ACharSet);
// Decodes the encoded words of a text; a text without any is converted from
// ACharSet.
std::string DecodeEncodedWords(std::string_view AText, std::string_view ACharSet);
// AText decoded from AEncoding (base64 or quoted-printable) and converted from ACharSet.
std::string DecodeText(std::string_view AText, std::string_view ACharSet,
                       TqmEncodeMethod AEncoding);
// A full address with its display name decoded and re-quoted.
std::string DecodeEmail(std::string_view AValue, std::string_view ACharSet);
// AName is an RFC 2231 extended parameter name (ending with "*").
bool IsExtendedName(std::string_view AName);
// Whether the text (in the system code page) converts to ACharSet and back
// unchanged; the character set to write it in is UTF-8 otherwise.
bool CanCarry(std::string_view AText, std::string_view ACharSet);
// ACharSet when it can carry AText, else "utf-8".
std::string CharSetCarrying(std::string_view AText, std::string_view ACharSet);
// The character set of the first encoded word of a text; empty without one.
std::string EncodedWordCharSet(std::string_view AText);
// The encoding of an encoded word's letter: B base64, Q quoted-printable; cmNone for others.
TqmEncodeMethod GetEncodingByLetter(std::string_view ALetter);

// Reads the header of a message text from AStream's position into ALines, a
// line per entry, up to and with the empty line that ends it (or to the end of
// the stream); lines end at CRLF, LF or a lone CR. The stream is left at the
// first byte after the header, so it must be able to seek back.
void ReadHeaderLines(TStream& AStream, TStrings& ALines);

} // namespace qm
