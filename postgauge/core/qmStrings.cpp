/*
 * Keeps a list of text lines in one shared buffer, where each line is followed by CRLF and an item
 * records only its offset and length. Edits append new text at the buffer's end and rearrange
 * items, so list order and buffer order can differ; the bytes left behind are counted in FUnused
 * and squeezed out once they dominate. Loading can adopt a whole CRLF text, or a mapped file, as
 * the buffer without copying lines. Changes are bracketed by Changing and Changed, which drive the
 * events and honour BeginUpdate and EndUpdate. The string list adds sorting, binary search and a
 * duplicate policy on top.
 */
#include "postgauge/core/qmStrings.h"

#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStreams.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qm {

namespace {

// Compares byte by byte, so the sign orders the two and a prefix comes first: "ab" against "ABC"
// gives -1. The casts matter because tolower is undefined for negative char values.
int CompareNoCase(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca - cb;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The LFs in text. A byte-wide sum per block of 255 stays in vector lanes at
// -O3, many times std::count's speed, which widens every byte to a counter.
size_t CountLineFeeds(std::string_view text) {
    size_t count = 0;
    const char* p = text.data();
    for (size_t left = text.size(); left > 0;) {
        const size_t block = std::min<size_t>(left, 255);
        // Each byte adds at most 1, so a block of 255 cannot overflow this sum; a larger block
        // could.
        unsigned char sum = 0;
        for (size_t i = 0; i < block; ++i)
            sum = static_cast<unsigned char>(sum + (p[i] == '\n'));
        count += sum;
        p += block;
        left -= block;
    }
    return count;
}

// A large buffer is backed by huge pages where the system allows them: filling
// it then costs a page fault per 2 MiB, not per 4 KiB.
void AdviseHugePages(const void* AData, size_t ASize) {
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    if (ASize < 4 * huge)
        return;
    // The start is rounded up and the end down, so only whole 2 MiB units inside the block are
    // advised. A 9 MiB block at address 3 MiB gives the range 4 to 12 MiB. The call is a hint, so
    // its result is ignored.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(AData) + huge - 1) & ~(huge - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(AData) + ASize) & ~(huge - 1);
    if (last > first)
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

} // namespace

TStrings::TStrings(std::initializer_list<std::string> lines) {
    for (const auto& line : lines)
        AppendLine(line);
}

TStrings& TStrings::operator=(const TStrings& other) {
    Assign(other);
    return *this;
}

// limit is exclusive. Insertion passes Count() + 1, which makes the place just after the last line
// valid.
void TStrings::CheckIndex(int index, int limit) const {
    if (index < 0 || index >= limit)
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

// Packs offset and length into one 64-bit word. A length that reaches LongLength is kept in Extra,
// and the length bits then hold LongLength itself as the marker. An existing Extra is left in
// place, so the object and cached string survive a move of the text.
void TStrings::Item::Place(size_t offset, size_t length) {
    if (uint64_t(offset) >> (64 - LengthBits))
        throw EListError("String list too large");
    const bool isLong = length >= LongLength;
    if (isLong) {
        if (!Extra)
            Extra = std::make_unique<ItemExtra>();
        Extra->Length = length;
    }
    Bits = uint64_t(offset) << LengthBits | (isLong ? LongLength : uint64_t(length));
}

TStrings::Item TStrings::NewItem(std::string_view line) {
    Item item;
    // Placed before the append, while the buffer's size is still the new line's offset. A throw
    // here leaves the buffer unchanged.
    item.Place(FText.size(), line.size());
    std::string& text = FText.Owned();
    text.append(line);
    text.append("\r\n");
    return item;
}

void TStrings::SetObjectOf(Item& item, intptr_t object) {
    // Storing 0 on an item without Extra allocates nothing, which keeps plain lines small.
    if (!item.Extra) {
        if (object == 0)
            return;
        item.Extra = std::make_unique<ItemExtra>();
    }
    item.Extra->Object = object;
}

void TStrings::AppendLine(std::string_view line) {
    FItems.push_back(NewItem(line));
}

// The argument must end with its own CRLF: the last two bytes are excluded from the length, and
// fewer than two would make the subtraction wrap.
void TStrings::AppendLineAndBreak(std::string_view lineAndBreak) {
    Item item;
    item.Place(FText.size(), lineAndBreak.size() - 2);
    FText.Owned().append(lineAndBreak);
    FItems.push_back(std::move(item));
}

// Both counts are additional to what the list holds, and bytes must include two per line for the
// CRLF. The advice comes right after reserving, before the new room is filled and its pages are
// faulted in.
void TStrings::Reserve(size_t lines, size_t bytes) {
    FItems.reserve(FItems.size() + lines);
    std::string& text = FText.Owned();
    text.reserve(text.size() + bytes);
    AdviseHugePages(FItems.data(), FItems.capacity() * sizeof(Item));
    AdviseHugePages(text.data(), text.capacity());
}

// Call this after the item has been removed or pointed at its new text, because Compact copies
// whatever the items still refer to. Compaction waits for more than 4096 dead bytes that are also
// over half the buffer: of 10000 bytes, 5000 dead are not enough but 5001 are.
void TStrings::Forget(size_t length) {
    FUnused += length + 2;
    if (FUnused > 4096 && FUnused > FText.size() / 2)
        Compact();
}

void TStrings::Compact() {
    std::string text;
    text.reserve(FText.size() - FUnused);
    // Lines are copied in list order, so afterwards list order and buffer order agree again and
    // Text can use its single-copy path.
    for (Item& item : FItems) {
        const size_t offset = text.size();
        text.append(FText.data() + item.Offset(), item.Length() + 2);
        item.Place(offset, item.Length());
    }
    FText.Take(std::move(text));
    FUnused = 0;
}

void TStrings::ReplaceItems(std::vector<Item>&& items, TBuffer& text) {
    Changing();
    FItems = std::move(items);
    // The swap hands the old buffer to the caller's variable, which releases it. Resetting FUnused
    // is right only because the new items cover the new text completely.
    FText.swap(text);
    FUnused = 0;
    Changed();
}

// The list is emptied first, so source must be another list; Assign checks for that. The copy
// comes out without the source's dead bytes.
void TStrings::CopyItems(const TStrings& source) {
    FItems.clear();
    FText.clear();
    FUnused = 0;
    AppendItems(source);
}

void TStrings::AppendItems(const TStrings& source) {
    // Counted first: source may be this list, which grows.
    const size_t count = source.FItems.size();
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i)
        bytes += source.FItems[i].Length() + 2;
    Reserve(count, bytes);
    for (size_t i = 0; i < count; ++i) {
        const Item& from = source.FItems[i];
        Item item;
        item.Place(FText.size(), from.Length());
        // One append of line and CRLF; appending from this list's own buffer is safe.
        FText.Owned().append(source.FText.view(), from.Offset(), from.Length() + 2);
        SetObjectOf(item, ObjectOf(from));
        FItems.push_back(std::move(item));
    }
}

// The view points into the buffer and does not outlive a change to it, such as an append that
// reallocates.
std::string_view TStrings::Line(int index) const {
    CheckIndex(index, Count());
    return View(FItems[size_t(index)]);
}

// Makes a std::string for the line on first request and caches it in Extra, so this const method
// writes to the item. The reference survives a reordering of items, since the string has its own
// allocation, but ends when SetStrings resets it or the item is deleted.
const std::string& TStrings::Strings(int index) const {
    const std::string_view line = Line(index);
    const Item& item = FItems[size_t(index)];
    if (!item.Extra)
        item.Extra = std::make_unique<ItemExtra>();
    if (!item.Extra->Text)
        item.Extra->Text = std::make_unique<std::string>(line);
    return *item.Extra->Text;
}

void TStrings::SetStrings(int index, const std::string& value) {
    CheckIndex(index, Count());
    Changing();
    Item& item = FItems[size_t(index)];
    // value may be the line's own string: it is copied before that goes.
    const size_t oldLength = item.Length();
    const size_t offset = FText.size();
    std::string& text = FText.Owned();
    // The new text goes to the end even when it is shorter than the old, so replacing a line takes
    // it out of buffer order and leaves its former bytes as dead space.
    text.append(value);
    text.append("\r\n");
    item.Place(offset, value.size());
    if (item.Extra)
        item.Extra->Text.reset();
    Forget(oldLength);
    Changed();
}

intptr_t TStrings::Objects(int index) const {
    CheckIndex(index, Count());
    return ObjectOf(FItems[size_t(index)]);
}

void TStrings::SetObjects(int index, intptr_t value) {
    CheckIndex(index, Count());
    Changing();
    SetObjectOf(FItems[size_t(index)], value);
    Changed();
}

int TStrings::Add(const std::string& line) {
    return Add(std::string(line));
}

int TStrings::Add(std::string&& line) {
    Insert(Count(), std::move(line));
    return Count() - 1;
}

int TStrings::AddObject(const std::string& line, intptr_t object) {
    const int index = Add(line);
    SetObjectOf(FItems[size_t(index)], object);
    return index;
}

void TStrings::Insert(int index, const std::string& line) {
    Insert(index, std::string(line));
}

// Passes through to InsertObject with object 0, where the index is checked and the events are
// raised.
void TStrings::Insert(int index, std::string&& line) {
    InsertObject(index, std::move(line), 0);
}

void TStrings::InsertObject(int index, const std::string& line, intptr_t object) {
    CheckIndex(index, Count() + 1);
    Changing();
    // The text always goes to the buffer's end; only the item lands at index. Inserting at the
    // front therefore shifts items but no text.
    Item item = NewItem(line);
    SetObjectOf(item, object);
    FItems.insert(FItems.begin() + index, std::move(item));
    Changed();
}

// The line is copied into the shared buffer in either case, so moving the string would gain
// nothing.
void TStrings::InsertObject(int index, std::string&& line, intptr_t object) {
    InsertObject(index, static_cast<const std::string&>(line), object);
}

// Never drops lines. With 10 lines and a capacity of 16, a value of 20 reserves, 12 does nothing,
// and 10 or less asks the vector to release its spare room.
void TStrings::SetCapacity(int value) {
    if (value > Capacity())
        FItems.reserve(size_t(value));
    else if (value <= Count())
        FItems.shrink_to_fit();
}

void TStrings::Delete(int index) {
    CheckIndex(index, Count());
    Changing();
    // Read before the erase, since Forget needs the length of an item that no longer exists by
    // then.
    const size_t length = FItems[size_t(index)].Length();
    FItems.erase(FItems.begin() + index);
    Forget(length);
    Changed();
}

// An already empty list returns early and raises no events.
void TStrings::Clear() {
    if (FItems.empty())
        return;
    Changing();
    FItems.clear();
    FText.clear();
    FUnused = 0;
    Changed();
}

void TStrings::Exchange(int index1, int index2) {
    CheckIndex(index1, Count());
    CheckIndex(index2, Count());
    Changing();
    // Only the items trade places. The text stays put, so the list may no longer match buffer
    // order although FUnused is unchanged.
    std::swap(FItems[size_t(index1)], FItems[size_t(index2)]);
    Changed();
}

void TStrings::Move(int curIndex, int newIndex) {
    if (curIndex == newIndex)
        return;
    CheckIndex(curIndex, Count());
    CheckIndex(newIndex, Count());
    Changing();
    Item item = std::move(FItems[size_t(curIndex)]);
    FItems.erase(FItems.begin() + curIndex);
    // newIndex counts positions after the removal: moving 1 to 3 in A B C D gives A C D B.
    FItems.insert(FItems.begin() + newIndex, std::move(item));
    Changed();
}

void TStrings::Assign(const TStrings& source) {
    if (&source == this)
        return;
    Changing();
    CopyItems(source);
    Changed();
}

void TStrings::AddStrings(const TStrings& source) {
    if (source.FItems.empty())
        return;
    Changing();
    AppendItems(source);
    Changed();
}

int TStrings::IndexOf(std::string_view s) const {
    for (int i = 0; i < Count(); ++i)
        if (CompareNoCase(Line(i), s) == 0)
            return i;
    return -1;
}

int TStrings::IndexOfObject(intptr_t object) const {
    for (int i = 0; i < Count(); ++i)
        if (ObjectOf(FItems[size_t(i)]) == object)
            return i;
    return -1;
}

std::string TStrings::Names(int index) const {
    const std::string_view line = Line(index);
    const size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : std::string(line.substr(0, eq));
}

std::string TStrings::ValueFromIndex(int index) const {
    const std::string_view line = Line(index);
    // The first '=' splits the line, so "a=b=c" has the name "a" and the value "b=c". A line
    // without '=' yields an empty string here and in Names.
    const size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : std::string(line.substr(eq + 1));
}

int TStrings::IndexOfName(std::string_view name) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string_view line = Line(i);
        const size_t eq = line.find('=');
        // Lines without '=' are skipped, so an empty name matches only a line that begins with
        // '='.
        if (eq != std::string::npos && CompareNoCase(line.substr(0, eq), name) == 0)
            return i;
    }
    return -1;
}

// An empty result can mean a missing name or an empty value; IndexOfName tells them apart.
std::string TStrings::Values(std::string_view name) const {
    const int index = IndexOfName(name);
    return index < 0 ? std::string() : ValueFromIndex(index);
}

void TStrings::SetValues(std::string_view name, const std::string& value) {
    const int index = IndexOfName(name);
    // Built before the list changes, because name may be a view into this list's buffer.
    const std::string line = std::string(name) + "=" + value;
    // An empty value removes the first line of that name, or does nothing if there is none, so
    // this method does not store "name=".
    if (value.empty()) {
        if (index >= 0)
            Delete(index);
    } else if (index >= 0) {
        SetStrings(index, line);
    } else {
        Add(line);
    }
}

namespace {

// Calls write(first, size) for each run of lines that stand one after another in text.
template <class TItems, class TWrite>
void ForEachRun(const char* text, const TItems& items, TWrite write) {
    // A run grows while each line starts where the previous one's CRLF ended. Lines at offsets 0,
    // 3 and 20 with lengths 1, 2 and 3 give write(0, 7) and write(20, 5), skipping the gap.
    size_t first = 0, end = 0;
    for (const auto& item : items) {
        const size_t offset = item.Offset();
        if (offset != end) {
            if (end > first)
                write(text + first, end - first);
            first = offset;
        }
        end = offset + item.Length() + 2;
    }
    if (end > first)
        write(text + first, end - first);
}

} // namespace

std::string TStrings::Text() const {
    // The single copy is valid only if the lines tile the buffer exactly: no dead bytes, first
    // line at 0, last CRLF at the end and no jumps between. Lines "a" and "bc" sit at 0 and 3 and
    // end at 7.
    if (FUnused == 0 && !FItems.empty() && FItems.front().Offset() == 0 &&
        FItems.back().Offset() + FItems.back().Length() + 2 == FText.size()) {
        // Most often the lines stand in order: one copy of the buffer.
        bool inOrder = true;
        for (size_t i = 1; inOrder && i < FItems.size(); ++i)
            inOrder = FItems[i].Offset() == FItems[i - 1].Offset() + FItems[i - 1].Length() + 2;
        if (inOrder)
            return std::string(FText.view());
    }
    size_t size = 0;
    for (const auto& item : FItems)
        size += item.Length() + 2;
    std::string text;
    text.reserve(size);
    ForEachRun(FText.data(), FItems, [&](const char* p, size_t n) { text.append(p, n); });
    return text;
}

void TStrings::SetText(std::string_view text) {
    // Lines are gathered in a separate list, so text may point into this one and a failure midway
    // leaves this one as it was. The single ReplaceItems call also means one change event, not one
    // per line.
    TStrings lines;
    // Every line but one ends at a LF in most texts.
    const size_t breaks = CountLineFeeds(text);
    // The room allows one added CR per LF plus a CRLF for a last line without a break: "a\nb"
    // reserves 2 lines and 3 + 1 + 2 = 6 bytes, exactly "a\r\nb\r\n".
    lines.Reserve(breaks + 1, text.size() + breaks + 2);
    ForEachTextLine(text, [&](std::string_view line) { lines.AppendLine(line); });
    ReplaceItems(std::move(lines.FItems), lines.FText);
}

std::string TStrings::CommaText() const {
    std::string result;
    for (int i = 0; i < Count(); ++i) {
        if (i > 0)
            result += ',';
        const std::string_view s = Line(i);
        // An empty line is quoted too, so a list holding one empty line gives "" in quotes while
        // an empty list gives nothing. Inner quotes are doubled: say "hi" becomes "say ""hi""".
        const bool quote = s.empty() || s.find_first_of(" ,\"") != std::string::npos;
        if (!quote) {
            result += s;
            continue;
        }
        result += '"';
        for (char c : s) {
            if (c == '"')
                result += '"';
            result += c;
        }
        result += '"';
    }
    return result;
}

namespace {

// The items of text when every line in it ends with CRLF, which lets text be
// the buffer as it stands; false when one does not: a line holds a CR, or a
// LF comes without its CR.
template <class TItem> bool CrlfItems(std::string_view text, std::vector<TItem>& items) {
    if (!text.ends_with("\r\n"))
        return false;
    // Untouched room costs no memory; most messages have lines of 32 bytes and more.
    items.reserve(text.size() / 32 + 16);
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin; p < end;) {
        // There is one: the text ends with a LF.
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        // The lf == p test must come first, since it keeps lf[-1] within the current line. A CR
        // anywhere before the closing one also fails, as in "a\rb\r\n". On failure items may be
        // partly filled, and the callers drop them.
        if (lf == p || lf[-1] != '\r' || std::memchr(p, '\r', size_t(lf - 1 - p)))
            return false;
        TItem item;
        // The CR is excluded from the length: "ab\r\n\r\n" gives (0, 2) and (4, 0).
        item.Place(size_t(p - begin), size_t(lf - 1 - p));
        items.push_back(std::move(item));
        p = lf + 1;
    }
    return true;
}

} // namespace

void TStrings::LoadFromStream(TStream& stream) {
    // Only the part from the stream's current position to its end is loaded; the stream is not
    // rewound.
    const int64_t size = stream.Size() - stream.Position();
    std::string bytes(size_t(std::max<int64_t>(0, size)), '\0');
    if (!bytes.empty())
        stream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    std::vector<Item> items;
    if (!CrlfItems(bytes, items)) {
        SetText(bytes);
        return;
    }
    TBuffer text;
    // Items hold offsets rather than pointers, so they stay valid when the string is moved into
    // the buffer.
    text.Take(std::move(bytes));
    ReplaceItems(std::move(items), text);
}

// A false result leaves the list untouched and raises no events, so a caller can still load the
// text another way. The mapping then ends with the local buffer.
bool TStrings::LoadMapped(int handle, int64_t offset, int64_t size) {
    TBuffer mapped;
    std::vector<Item> items;
    if (size <= 0 || !mapped.Map(handle, offset, size) || !CrlfItems(mapped.view(), items))
        return false;
    ReplaceItems(std::move(items), mapped);
    return true;
}

bool TStrings::TBuffer::Map(int handle, int64_t offset, int64_t size) {
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    // mmap needs a page-aligned file offset, so the mapping starts at or before the wanted byte.
    // With 4096-byte pages, offset 5000 and size 100 map 1004 bytes from 4096, and FMapped points
    // 904 bytes in.
    const int64_t base = offset / page * page;
    const size_t length = size_t(offset + size - base);
    // Populated at once: the whole file is read, and a fault per page would cost more.
    void* map = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, handle, base);
    if (map == MAP_FAILED)
        return false;
    // munmap needs the length as well as the address, so the deleter captures it.
    FMapping = std::shared_ptr<void>(map, [length](void* p) { ::munmap(p, length); });
    FMapped = static_cast<const char*>(map) + (offset - base);
    FMappedSize = size_t(size);
    return true;
}

void TStrings::TBuffer::Own() {
    // The bytes must be copied before the mapping is let go, as the source may be unmapped by the
    // reset.
    FOwned.assign(FMapped, FMappedSize);
    FMapping.reset();
}

void TStrings::SaveToStream(TStream& stream) const {
    ForEachRun(FText.data(), FItems,
               [&](const char* p, size_t n) { stream.WriteBuffer(p, int64_t(n)); });
}

// Writes the first count lines and removes them, with count clamped to the list's size. Writing
// comes first, so a stream error leaves the list intact. The remaining lines are repacked from
// offset 0, and neither OnChanging nor OnChange is called.
void TStrings::WriteOutFirstLines(TStream& stream, int count) {
    const size_t written = size_t(std::clamp(count, 0, Count()));
    ForEachRun(FText.data(), std::span<const Item>(FItems.data(), written),
               [&](const char* p, size_t n) { stream.WriteBuffer(p, int64_t(n)); });
    std::string kept;
    for (size_t i = written; i < FItems.size(); ++i) {
        Item& item = FItems[i];
        const size_t offset = kept.size();
        kept.append(FText.data() + item.Offset(), item.Length() + 2);
        item.Place(offset, item.Length());
    }
    FItems.erase(FItems.begin(), FItems.begin() + std::ptrdiff_t(written));
    FText.clear();
    FText.Owned().append(kept);
    FUnused = 0;
}

void TStrings::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead);
    LoadFromStream(file);
}

void TStrings::SaveToFile(const std::string& fileName) const {
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

// Calls nest; changes are reported only when the outermost EndUpdate is reached.
void TStrings::BeginUpdate() {
    ++FUpdateCount;
}

void TStrings::EndUpdate() {
    if (FUpdateCount == 0)
        return;
    if (--FUpdateCount == 0 && FChangedWhileUpdating) {
        // Cleared before the event, so a handler that changes the list inside its own update
        // starts with a fresh flag. Several changes in one update give a single OnChange.
        FChangedWhileUpdating = false;
        if (OnChange)
            OnChange(*this);
    }
}

const std::vector<std::string> TStrings::Lines() const {
    std::vector<std::string> lines;
    lines.reserve(FItems.size());
    for (int i = 0; i < Count(); ++i)
        lines.emplace_back(Line(i));
    return lines;
}

// Compares bytes exactly, case included, and ignores the objects attached to lines.
bool TStrings::operator==(const TStrings& other) const {
    if (Count() != other.Count())
        return false;
    for (int i = 0; i < Count(); ++i)
        if (Line(i) != other.Line(i))
            return false;
    return true;
}

// Inside an update OnChanging is suppressed altogether; unlike OnChange, it is not made up for
// later.
void TStrings::Changing() {
    if (FUpdateCount == 0 && OnChanging)
        OnChanging(*this);
}

void TStrings::Changed() {
    if (FUpdateCount > 0) {
        FChangedWhileUpdating = true;
        return;
    }
    if (OnChange)
        OnChange(*this);
}

int TStringList::Compare(std::string_view a, std::string_view b) const {
    return FCaseSensitive ? a.compare(b) : CompareNoCase(a, b);
}

int TStringList::Add(const std::string& line) {
    return Add(std::string(line));
}

int TStringList::Add(std::string&& line) {
    if (!FSorted)
        return TStrings::Add(std::move(line));
    int index = 0;
    // Find sets index to the insertion place even when nothing matches. With dupAccept a match
    // falls through, and the new line goes before its equals.
    if (Find(line, index)) {
        if (FDuplicates == dupIgnore)
            return index;
        if (FDuplicates == dupError)
            throw EListError("String list does not allow duplicates");
    }
    // Goes straight to InsertObject because this class's Insert refuses a sorted list.
    TStrings::InsertObject(index, std::move(line), 0);
    return index;
}

void TStringList::Insert(int index, const std::string& line) {
    Insert(index, std::string(line));
}

void TStringList::Insert(int index, std::string&& line) {
    if (FSorted)
        throw EListError("Operation not allowed on sorted list");
    TStrings::Insert(index, std::move(line));
}

int TStringList::IndexOf(std::string_view s) const {
    if (!FSorted) {
        if (!FCaseSensitive)
            return TStrings::IndexOf(s);
        for (int i = 0; i < Count(); ++i)
            if (Line(i) == s)
                return i;
        return -1;
    }
    int index = 0;
    return Find(s, index) ? index : -1;
}

void TStringList::SetSorted(bool value) {
    // Turning sorting on sorts the existing lines first, since Find depends on their order.
    // Turning it off leaves them as they are.
    if (value && !FSorted)
        Sort();
    FSorted = value;
}

void TStringList::SetCaseSensitive(bool value) {
    if (value == FCaseSensitive)
        return;
    FCaseSensitive = value;
    // The two comparisons order lines differently, so a sorted list must be sorted again before
    // Find can search it.
    if (FSorted)
        Sort();
}

void TStringList::Sort() {
    Changing();
    // Being stable, the sort keeps equal lines in their earlier order: "b", "A", "a" without case
    // becomes "A", "a", "b". Only items move, so the views used in comparing stay valid.
    std::stable_sort(FItems.begin(), FItems.end(), [this](const Item& a, const Item& b) {
        return Compare(View(a), View(b)) < 0;
    });
    Changed();
}

// Binary search that needs the lines sorted by the current Compare. Without a match, index is
// where s belongs: "bb" in "a", "b", "b", "c" gives 3.
bool TStringList::Find(std::string_view s, int& index) const {
    int low = 0, high = Count() - 1;
    bool found = false;
    while (low <= high) {
        const int mid = (low + high) / 2;
        const int c = Compare(Line(mid), s);
        if (c < 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
            if (c == 0) {
                found = true;
                // With dupAccept the search goes on to the left and ends at the first equal line:
                // "b" in "a", "b", "b", "c" gives 1. In the other modes low = mid passes high,
                // which ends the loop with this match as index.
                if (FDuplicates != dupAccept)
                    low = mid;
            }
        }
    }
    index = low;
    return found;
}

} // namespace qm
