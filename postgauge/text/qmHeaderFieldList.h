#pragma once
// A view over the header lines of a string list owned by someone else: indexes
// the fields, unfolds values, reads and edits the name=value items of a value,
// and adds, folds and removes fields in place.

#include "postgauge/core/qmStrings.h"
#include "postgauge/text/qmUtils.h"

#include <functional>
#include <string>
#include <string_view>

namespace qm {

class TqmHeaderFieldList {
public:
    TqmHeaderFieldList() = default;
    virtual ~TqmHeaderFieldList() = default;
    TqmHeaderFieldList(const TqmHeaderFieldList&) = delete;
    TqmHeaderFieldList& operator=(const TqmHeaderFieldList&) = delete;

    // One entry per field: the lower-case name, with the Source index of the
    // field's first line as its associated integer.
    const TStringList& FieldList() const { return FFieldList; }
    int Count() const { return FFieldList.Count(); }
    TStrings* Source() const { return FSource; }
    int HeaderStart() const { return FHeaderStart; }
    // Index of the empty line that ends the header, or the line count.
    int HeaderEnd() const { return FHeaderEnd; }
    // Fold limit for added fields and items; 0 or less: no folding.
    int CharsPerLine() const { return FCharsPerLine; }
    void SetCharsPerLine(int value) { FCharsPerLine = value; }
    char ItemDelimiter() const { return FItemDelimiter; }
    void SetItemDelimiter(char value) { FItemDelimiter = value; }

    virtual TqmCharSet GetQuoteSymbols() const;
    virtual TqmCharSet GetItemDelimiters() const;
    virtual TqmCharSet GetSpecialSymbols() const;
    virtual TqmCharSet GetWhiteSpaces() const;
    // The raw value with continuation lines joined (one leading TAB of each removed).
    virtual std::string GetFieldValue(int index) const;
    // Finds an item (an empty name: the main value) in a value text; positions are
    // 1-based, 0 when absent. value is the item's text after "name=", quotes kept.
    virtual void GetItemPosition(std::string_view source, std::string_view itemName,
                                 std::string& value, int& itemPos, int& itemLength) const;
    // Inserts a field line; line breaks inside it become folding white space, and
    // with fold a long line is folded before blanks it holds. Re-parses; returns
    // the new HeaderEnd.
    virtual int InsertField(int index, const std::string& line, bool fold);
    // Appends an item to the field; does not re-parse.
    virtual void InsertFieldItem(int index, const std::string& itemName, const std::string& value,
                                 bool onNewLine);
    virtual std::string RemoveItem(std::string_view source, std::string_view itemName) const;
    // The item keeps only "name=".
    virtual std::string ClearItemValue(std::string_view source, std::string_view itemName) const;
    virtual void InsertLines(int index, const TStrings& lines);
    virtual void DeleteFieldLines(int index);
    // Binds to source from startIndex and rebuilds the index; returns HeaderEnd.
    virtual int Parse(int startIndex, TStrings& source);
    virtual std::string GetDecodedFieldValue(int index) const;
    // The item's value trimmed and unquoted.
    virtual std::string GetItemValue(std::string_view source, std::string_view itemName) const;
    // An item's value as GetItemValue gives it: trimmed and unquoted.
    std::string ItemValueText(std::string_view value) const;

    // Index of the first field of that name (ignoring case); -1 when none.
    int GetFieldIndex(std::string_view name) const;
    int GetFieldStart(int index) const;
    int GetFieldEnd(int index) const;
    std::string GetFieldName(int index) const;
    void GetFieldLines(int index, TStrings& lines) const;
    std::string GetFieldValueByName(std::string_view name) const;

    void AddField(const std::string& name, const std::string& value);
    void AddNonFoldedField(const std::string& name, const std::string& value);
    void AddUniqueField(const std::string& name, const std::string& value);
    void AddEmptyField(const std::string& name);
    void InsertEmptyField(int lineIndex, const std::string& name);
    void AddFields(const TStrings& lines);
    void AddEndOfHeader();

    void AddFieldItem(std::string_view fieldName, const std::string& itemName,
                      const std::string& value, bool onNewLine = false);
    void AddFieldItem(int index, const std::string& itemName, const std::string& value,
                      bool onNewLine = false);
    void AddQuotedFieldItem(std::string_view fieldName, const std::string& itemName,
                            const std::string& value, bool onNewLine = false);
    void AddQuotedFieldItem(int index, const std::string& itemName, const std::string& value,
                            bool onNewLine = false);
    void AddEmptyFieldItem(std::string_view fieldName, const std::string& itemName,
                           bool onNewLine = false);
    void AddEmptyFieldItem(int index, const std::string& itemName, bool onNewLine = false);

    void RemoveField(std::string_view name);
    void RemoveField(int index);
    void RemoveFieldItem(std::string_view name, std::string_view itemName);
    void RemoveFieldItem(int index, std::string_view itemName);
    void ClearFieldItemValue(int index, std::string_view itemName);

    // 'Name: value', or 'Name:' for an empty value.
    static std::string FormatField(std::string_view name, std::string_view value);
    // name, "=" unless name is empty or ends with "=", value.
    static std::string JoinItem(std::string_view name, std::string_view value);
    // Finds "itemName" followed by optional white space and "="; pos is 1-based,
    // 0 when absent; returns the text from the name through the "=".
    std::string FindItem(std::string_view source, std::string_view itemName, int& pos) const;

    // A caller's text as one header line: a line break followed by white space is
    // removed (unfolded), any other line break becomes one blank.
    static std::string JoinLineBreaks(std::string_view text);
    // Without blanks and control characters at either end.
    static std::string TrimValue(std::string_view text);

protected:
    bool ValidIndex(int index) const { return index >= 0 && index < Count(); }
    // Cuts text into fixed-length pieces inserted as lines at index (moving it and
    // HeaderEnd); used for items, whose readers ignore the inserted prefix.
    void InsertFolded(int& index, std::string_view text, std::string_view nextPrefix,
                      std::string_view firstPrefix);
    // Inserts a line folded only before blanks it holds (at most CharsPerLine
    // characters a line where there is a blank to fold at), so that removing the
    // line breaks gives the line back.
    void InsertFoldedAtBlanks(int& index, std::string_view line);
    void InsertSourceLine(int& index, const std::string& line);
    bool IsContinuation(int lineIndex) const;
    // The field's value with its continuation lines joined, one leading TAB of
    // each removed; with commaAfterAngle a "," goes in after a line ending in ">".
    std::string UnfoldFieldValue(int index, bool commaAfterAngle) const;
    // GetItemPosition without the value.
    void GetItemSpan(std::string_view source, std::string_view itemName, int& pos,
                     int& length) const;
    // Replaces the field's lines by edit of their text joined with CRLF; re-parses.
    void EditFieldText(int index, const std::function<std::string(std::string_view)>& edit);

private:
    TStringList FFieldList;
    TStrings* FSource = nullptr;
    int FHeaderEnd = 0;
    int FHeaderStart = 0;
    int FCharsPerLine = 0;
    char FItemDelimiter = ';';
};

} // namespace qm
