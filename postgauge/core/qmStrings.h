#pragma once
// String lists: lines of byte strings, each with an associated integer or pointer.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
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

// A list of lines, each a byte string (UTF-8 in the suite) with an integer or pointer beside it. An
// index outside the list raises EListError. The lines are held in one buffer, each followed by
// CRLF, with a table of where each starts: a large list costs no allocation per line, and it is
// saved straight from that buffer.
class TStrings {
public:
    // An OnChange or OnChanging handler.
    using TNotify = std::function<void(TStrings& sender)>;

    TStrings() = default;
    // A list of lines.
    TStrings(std::initializer_list<std::string> lines);
    // Copies lines and objects, not the handlers.
    TStrings(const TStrings& other) { CopyItems(other); }
    // Copies lines and objects, not the handlers.
    TStrings& operator=(const TStrings& other);
    virtual ~TStrings() = default;

    // The number of lines.
    int Count() const { return int(FItems.size()); }
    // The list holds no line.
    bool Empty() const { return FItems.empty(); }
    // Strings(index).
    const std::string& operator[](int index) const { return Strings(index); }
    // The line as a string, made on first use and kept until the line changes; Line spares
    // the copy.
    const std::string& Strings(int index) const;
    // The bytes of the line, valid until the list changes.
    std::string_view Line(int index) const;
    void SetStrings(int index, const std::string& value);
    // The associated value: an integer, or a pointer the list does not own.
    intptr_t Objects(int index) const;
    void SetObjects(int index, intptr_t value);

    // Each line is taken over by the moving overloads; a descendant that
    // overrides one overload of Add or Insert overrides both.
    virtual int Add(const std::string& line);
    // The same, taking line over; returns its index.
    virtual int Add(std::string&& line);
    // Adds line with object beside it; returns its index.
    int AddObject(const std::string& line, intptr_t object);
    // Add, without the index.
    void Append(const std::string& line) { Add(line); }
    // Inserts line before index (Count() appends).
    virtual void Insert(int index, const std::string& line);
    // The same, taking line over.
    virtual void Insert(int index, std::string&& line);
    // Inserts line with object beside it before index.
    void InsertObject(int index, const std::string& line, intptr_t object);
    // The same, taking line over.
    void InsertObject(int index, std::string&& line, intptr_t object);
    // Room for lines, made ahead of many additions; never below Count().
    int Capacity() const { return int(FItems.capacity()); }
    void SetCapacity(int value);
    // Deletes the line at index.
    void Delete(int index);
    // Deletes every line.
    void Clear();
    // Swaps two lines with their objects.
    void Exchange(int index1, int index2);
    // Moves the line at curIndex to newIndex.
    void Move(int curIndex, int newIndex);
    // Replaces the lines and objects by source's.
    void Assign(const TStrings& source);
    // Appends source's lines and objects.
    void AddStrings(const TStrings& source);

    // First line equal to s, ignoring ASCII case; -1 when none.
    virtual int IndexOf(std::string_view s) const;
    // The first line with object beside it; -1 when none.
    int IndexOfObject(intptr_t object) const;

    // "Name=Value" access.
    std::string Names(int index) const;
    // The Value of a "Name=Value" line.
    std::string ValueFromIndex(int index) const;
    // The first line whose Name is name; -1 when none.
    int IndexOfName(std::string_view name) const;
    // The Value of the first line whose Name is name; empty when none.
    std::string Values(std::string_view name) const;
    void SetValues(std::string_view name, const std::string& value);

    // Each line followed by CRLF; setting splits at CRLF, CR or LF.
    std::string Text() const;
    void SetText(std::string_view text);
    // Lines joined by commas, quoted where needed.
    std::string CommaText() const;

    // Replaces the lines by the rest of stream, split as SetText splits.
    void LoadFromStream(TStream& stream);
    // Takes as its lines the bytes [offset, offset + size) of the regular file open on handle,
    // mapped rather than read, when every line there ends with CRLF: a large message then costs
    // no copy. The mapping is held until the list changes; the file must not shrink meanwhile.
    // Returns false, the list unchanged, when a line ends otherwise or the file cannot be mapped.
    bool LoadMapped(int handle, int64_t offset, int64_t size);
    // Writes Text to stream.
    void SaveToStream(TStream& stream) const;
    // LoadFromStream from the file fileName; raises EFOpenError when it cannot be opened.
    void LoadFromFile(const std::string& fileName);
    // SaveToStream to the file fileName, created anew.
    void SaveToFile(const std::string& fileName) const;

    // While updates are suspended, OnChange fires once at the last EndUpdate.
    void BeginUpdate();
    // Ends a BeginUpdate; OnChange fires at the last one when the list changed.
    void EndUpdate();
    // The depth of BeginUpdate calls not yet ended.
    int UpdateCount() const { return FUpdateCount; }

    // The lines, copied.
    const std::vector<std::string> Lines() const;
    // The same lines and objects.
    bool operator==(const TStrings& other) const;

    // Raised after the list changed.
    TNotify OnChange;
    // Raised before the list changes.
    TNotify OnChanging;

protected:
    // What few lines carry: an object, the line made into a string by Strings, or a length
    // too large for the item.
    struct ItemExtra {
        // The object beside the line.
        intptr_t Object = 0;
        // The line as Strings hands it out; empty until asked for.
        std::unique_ptr<std::string> Text;
        // The length of a line of 16 MiB or more.
        size_t Length = 0;
    };
    // One line in 16 bytes: where its bytes start in FText, how many there are, and what else
    // it carries.
    struct Item {
        // Lines start below 1 TiB; from 16 MiB on the length is kept in Extra.
        static constexpr uint64_t LengthBits = 24;
        static constexpr uint64_t LongLength = (uint64_t(1) << LengthBits) - 1;
        // The offset of the line in FText.
        size_t Offset() const { return size_t(Bits >> LengthBits); }
        // Its length, without the CRLF that follows it in FText.
        size_t Length() const {
            return (Bits & LongLength) == LongLength ? Extra->Length : size_t(Bits & LongLength);
        }
        // Sets where the line stands; raises EListError past 1 TiB.
        void Place(size_t offset, size_t length);
        // Offset and length, packed.
        uint64_t Bits = 0;
        // The object, the string form and a long length; null while none is there.
        mutable std::unique_ptr<ItemExtra> Extra;
    };
    // Appends line to the list without raising OnChanging or OnChange: for descendants that
    // fill the list in one go.
    void AppendLine(std::string_view line);
    // The same for a line that ends with CRLF in lineAndBreak: both are copied at once.
    void AppendLineAndBreak(std::string_view lineAndBreak);
    // The bytes of the lines: a string of the list's own, or a read-only mapping of a file
    // until the first change copies it into one.
    class TBuffer {
    public:
        const char* data() const { return FMapping ? FMapped : FOwned.data(); }
        size_t size() const { return FMapping ? FMappedSize : FOwned.size(); }
        std::string_view view() const { return std::string_view(data(), size()); }
        // The string to change; a mapping is copied into it first.
        std::string& Owned() {
            if (FMapping)
                Own();
            return FOwned;
        }
        // Drops the bytes; the string keeps its room.
        void clear() {
            FMapping.reset();
            FOwned.clear();
        }
        // Takes text as the bytes.
        void Take(std::string&& text) {
            FMapping.reset();
            FOwned = std::move(text);
        }
        void swap(TBuffer& other) {
            FOwned.swap(other.FOwned);
            FMapping.swap(other.FMapping);
            std::swap(FMapped, other.FMapped);
            std::swap(FMappedSize, other.FMappedSize);
        }
        // Maps bytes [offset, offset + size) of the file open on handle; false when it cannot.
        bool Map(int handle, int64_t offset, int64_t size);

    private:
        void Own();
        std::string FOwned;
        // The mapping, unmapped when the last holder goes; FMapped is where the bytes start.
        std::shared_ptr<void> FMapping;
        const char* FMapped = nullptr;
        size_t FMappedSize = 0;
    };
    // Exchanges the lines and objects with other's, raising no events.
    void SwapItems(TStrings& other) {
        FItems.swap(other.FItems);
        FText.swap(other.FText);
        std::swap(FUnused, other.FUnused);
    }
    // Room for lines more lines of bytes more bytes in all.
    void Reserve(size_t lines, size_t bytes);
    // Writes the first count lines to stream and drops them, raising no events; the lines after
    // them move to the front of the buffer, which keeps its room: a list that is filled and
    // written out in turns stays as small as one turn.
    void WriteOutFirstLines(TStream& stream, int count);
    // The bytes of item's line.
    std::string_view View(const Item& item) const {
        return std::string_view(FText.data() + item.Offset(), item.Length());
    }
    // Raises OnChanging.
    void Changing();
    // Raises OnChange, or notes the change while updating.
    void Changed();
    // Raises EListError unless 0 <= index < limit.
    void CheckIndex(int index, int limit) const;
    std::vector<Item> FItems;

private:
    // Puts line into FText and returns its item.
    Item NewItem(std::string_view line);
    // The object beside item.
    static intptr_t ObjectOf(const Item& item) { return item.Extra ? item.Extra->Object : 0; }
    // Sets the object beside item.
    static void SetObjectOf(Item& item, intptr_t object);
    // Replaces the lines by items over text (taken, left with the old bytes), raising the events.
    void ReplaceItems(std::vector<Item>&& items, TBuffer& text);
    // Replaces the lines and objects by source's, in a buffer of their own.
    void CopyItems(const TStrings& source);
    // Appends the lines and objects of source, which may be this list.
    void AppendItems(const TStrings& source);
    // Counts the bytes of a line of length no longer used; the buffer is compacted once most of
    // it is unused.
    void Forget(size_t length);
    // Rewrites FText with only the bytes the lines use.
    void Compact();
    // The bytes of the lines, each followed by CRLF, in any order.
    TBuffer FText;
    // Bytes of FText no line uses.
    size_t FUnused = 0;
    int FUpdateCount = 0;
    bool FChangedWhileUpdating = false;
};

// What a sorted list does with a line it holds already: skip it, add it, raise EListError.
enum TDuplicates { dupIgnore, dupAccept, dupError };

// A string list that can keep itself sorted.
class TStringList : public TStrings {
public:
    using TStrings::TStrings;
    // Copies lines, objects and the sort settings, not the handlers.
    TStringList(const TStringList& other) = default;
    // The same.
    TStringList& operator=(const TStringList& other) = default;

    int Add(const std::string& line) override;
    // The same, taking line over.
    int Add(std::string&& line) override;
    // Inserts line before index; raises EListError in a sorted list.
    void Insert(int index, const std::string& line) override;
    // The same, taking line over.
    void Insert(int index, std::string&& line) override;
    int IndexOf(std::string_view s) const override;

    bool Sorted() const { return FSorted; }
    void SetSorted(bool value);
    bool CaseSensitive() const { return FCaseSensitive; }
    void SetCaseSensitive(bool value);
    TDuplicates Duplicates() const { return FDuplicates; }
    void SetDuplicates(TDuplicates value) { FDuplicates = value; }
    // Sorts the lines as Compare orders them (CaseSensitive or ASCII case ignored).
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
