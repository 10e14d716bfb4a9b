#pragma once
// String lists: lines of byte strings, each with an associated integer or pointer.

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class TStream;

// Calls each(line) with every line of text, split at CRLF, CR or LF; a break
// at the very end starts no further line. Every byte is looked at once.
template <class TEach> void ForEachTextLine(std::string_view text, TEach each) {
    if (text.empty())
        return;
    const char* p = text.data();
    const char* const end = p + text.size();
    auto next = [end](const char* from, char c) {
        const void* found = std::memchr(from, c, size_t(end - from));
        return found ? static_cast<const char*>(found) : end;
    };
    // The next CR and LF at or after p (end when none), searched again only once passed.
    const char* cr = next(p, '\r');
    const char* lf = next(p, '\n');
    while (p < end) {
        if (cr < p)
            cr = next(p, '\r');
        if (lf < p)
            lf = next(p, '\n');
        const char* stop = cr < lf ? cr : lf;
        each(std::string_view(p, size_t(stop - p)));
        if (stop == end)
            return;
        p = stop + 1;
        if (stop == cr && p < end && *p == '\n')
            ++p;
    }
}

class TStrings {
public:
    using TNotify = std::function<void(TStrings& sender)>;

    TStrings() = default;
    TStrings(std::initializer_list<std::string> lines);
    // Copies lines and objects, not the handlers.
    TStrings(const TStrings& other) : FItems(other.FItems) {}
    TStrings& operator=(const TStrings& other);
    virtual ~TStrings() = default;

    int Count() const { return int(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    const std::string& operator[](int index) const { return Strings(index); }
    const std::string& Strings(int index) const;
    void SetStrings(int index, const std::string& value);
    // The associated value: an integer, or a pointer the list does not own.
    intptr_t Objects(int index) const;
    void SetObjects(int index, intptr_t value);

    // Each line is taken over by the moving overloads; a descendant that
    // overrides one overload of Add or Insert overrides both.
    virtual int Add(const std::string& line);
    virtual int Add(std::string&& line);
    int AddObject(const std::string& line, intptr_t object);
    void Append(const std::string& line) { Add(line); }
    virtual void Insert(int index, const std::string& line);
    virtual void Insert(int index, std::string&& line);
    void InsertObject(int index, const std::string& line, intptr_t object);
    void InsertObject(int index, std::string&& line, intptr_t object);
    // Room for lines, made ahead of many additions; never below Count().
    int Capacity() const { return int(FItems.capacity()); }
    void SetCapacity(int value);
    void Delete(int index);
    void Clear();
    void Exchange(int index1, int index2);
    void Move(int curIndex, int newIndex);
    void Assign(const TStrings& source);
    void AddStrings(const TStrings& source);

    // First line equal to s, ignoring ASCII case; -1 when none.
    virtual int IndexOf(std::string_view s) const;
    int IndexOfObject(intptr_t object) const;

    // "Name=Value" access.
    std::string Names(int index) const;
    std::string ValueFromIndex(int index) const;
    int IndexOfName(std::string_view name) const;
    std::string Values(std::string_view name) const;
    void SetValues(std::string_view name, const std::string& value);

    // Each line followed by CRLF; setting splits at CRLF, CR or LF.
    std::string Text() const;
    void SetText(std::string_view text);
    // Lines joined by commas, quoted where needed.
    std::string CommaText() const;

    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream) const;
    void LoadFromFile(const std::string& fileName);
    void SaveToFile(const std::string& fileName) const;

    // While updates are suspended, OnChange fires once at the last EndUpdate.
    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return FUpdateCount; }

    const std::vector<std::string> Lines() const;
    bool operator==(const TStrings& other) const;

    TNotify OnChange;
    TNotify OnChanging;

protected:
    struct Item {
        std::string Text;
        intptr_t Object = 0;
        bool operator==(const Item&) const = default;
    };
    void Changing();
    void Changed();
    void CheckIndex(int index, int limit) const;
    std::vector<Item> FItems;

private:
    int FUpdateCount = 0;
    bool FChangedWhileUpdating = false;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

// A string list that can keep itself sorted.
class TStringList : public TStrings {
public:
    using TStrings::TStrings;
    TStringList(const TStringList& other) = default;
    TStringList& operator=(const TStringList& other) = default;

    int Add(const std::string& line) override;
    int Add(std::string&& line) override;
    void Insert(int index, const std::string& line) override;
    void Insert(int index, std::string&& line) override;
    int IndexOf(std::string_view s) const override;

    bool Sorted() const { return FSorted; }
    void SetSorted(bool value);
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool value);
    TDuplicates Duplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates value) { FDuplicates = value; }
    void Sort();
    // In a sorted list: true when found; index is the position of s or where it belongs.
    bool Find(std::string_view s, int& index) const;

private:
    int Compare(std::string_view a, std::string_view b) const;
    bool FSorted = false;
    bool FCaseSensitive = false;
    TDuplicates FDuplicates = dupIgnore;
};

} // namespace qm
