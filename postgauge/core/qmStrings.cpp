#include "postgauge/core/qmStrings.h"

#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStreams.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

namespace qm {

namespace {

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

} // namespace

TStrings::TStrings(std::initializer_list<std::string> lines) {
    for (const auto& line : lines)
        FItems.push_back({line, 0});
}

TStrings& TStrings::operator=(const TStrings& other) {
    Assign(other);
    return *this;
}

void TStrings::CheckIndex(int index, int limit) const {
    if (index < 0 || index >= limit)
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

const std::string& TStrings::Strings(int index) const {
    CheckIndex(index, Count());
    return FItems[size_t(index)].Text;
}

void TStrings::SetStrings(int index, const std::string& value) {
    CheckIndex(index, Count());
    Changing();
    FItems[size_t(index)].Text = value;
    Changed();
}

intptr_t TStrings::Objects(int index) const {
    CheckIndex(index, Count());
    return FItems[size_t(index)].Object;
}

void TStrings::SetObjects(int index, intptr_t value) {
    CheckIndex(index, Count());
    Changing();
    FItems[size_t(index)].Object = value;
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
    FItems[size_t(index)].Object = object;
    return index;
}

void TStrings::Insert(int index, const std::string& line) {
    Insert(index, std::string(line));
}

void TStrings::Insert(int index, std::string&& line) {
    InsertObject(index, std::move(line), 0);
}

void TStrings::InsertObject(int index, const std::string& line, intptr_t object) {
    InsertObject(index, std::string(line), object);
}

void TStrings::InsertObject(int index, std::string&& line, intptr_t object) {
    CheckIndex(index, Count() + 1);
    Changing();
    FItems.insert(FItems.begin() + index, Item{std::move(line), object});
    Changed();
}

void TStrings::SetCapacity(int value) {
    if (value > Capacity())
        FItems.reserve(size_t(value));
    else if (value <= Count())
        FItems.shrink_to_fit();
}

void TStrings::Delete(int index) {
    CheckIndex(index, Count());
    Changing();
    FItems.erase(FItems.begin() + index);
    Changed();
}

void TStrings::Clear() {
    if (FItems.empty())
        return;
    Changing();
    FItems.clear();
    Changed();
}

void TStrings::Exchange(int index1, int index2) {
    CheckIndex(index1, Count());
    CheckIndex(index2, Count());
    Changing();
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
    FItems.insert(FItems.begin() + newIndex, std::move(item));
    Changed();
}

void TStrings::Assign(const TStrings& source) {
    if (&source == this)
        return;
    Changing();
    FItems = source.FItems;
    Changed();
}

void TStrings::AddStrings(const TStrings& source) {
    if (source.FItems.empty())
        return;
    Changing();
    const auto copy = source.FItems; // source may be this list
    FItems.insert(FItems.end(), copy.begin(), copy.end());
    Changed();
}

int TStrings::IndexOf(std::string_view s) const {
    for (int i = 0; i < Count(); ++i)
        if (CompareNoCase(FItems[size_t(i)].Text, s) == 0)
            return i;
    return -1;
}

int TStrings::IndexOfObject(intptr_t object) const {
    for (int i = 0; i < Count(); ++i)
        if (FItems[size_t(i)].Object == object)
            return i;
    return -1;
}

std::string TStrings::Names(int index) const {
    const std::string& line = Strings(index);
    const size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(0, eq);
}

std::string TStrings::ValueFromIndex(int index) const {
    const std::string& line = Strings(index);
    const size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

int TStrings::IndexOfName(std::string_view name) const {
    for (int i = 0; i < Count(); ++i) {
        const std::string& line = FItems[size_t(i)].Text;
        const size_t eq = line.find('=');
        if (eq != std::string::npos &&
            CompareNoCase(std::string_view(line).substr(0, eq), name) == 0)
            return i;
    }
    return -1;
}

std::string TStrings::Values(std::string_view name) const {
    const int index = IndexOfName(name);
    return index < 0 ? std::string() : ValueFromIndex(index);
}

void TStrings::SetValues(std::string_view name, const std::string& value) {
    const int index = IndexOfName(name);
    const std::string line = std::string(name) + "=" + value;
    if (value.empty()) {
        if (index >= 0)
            Delete(index);
    } else if (index >= 0) {
        SetStrings(index, line);
    } else {
        Add(line);
    }
}

std::string TStrings::Text() const {
    size_t size = 0;
    for (const auto& item : FItems)
        size += item.Text.size() + 2;
    std::string text;
    text.reserve(size);
    for (const auto& item : FItems) {
        text += item.Text;
        text += "\r\n";
    }
    return text;
}

void TStrings::SetText(std::string_view text) {
    std::vector<Item> items;
    ForEachTextLine(text, [&](std::string_view line) { items.push_back({std::string(line), 0}); });
    Changing();
    FItems = std::move(items);
    Changed();
}

std::string TStrings::CommaText() const {
    std::string result;
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (i > 0)
            result += ',';
        const std::string& s = FItems[i].Text;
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

void TStrings::LoadFromStream(TStream& stream) {
    const int64_t size = stream.Size() - stream.Position();
    std::string bytes(size_t(std::max<int64_t>(0, size)), '\0');
    if (!bytes.empty())
        stream.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    SetText(bytes);
}

void TStrings::SaveToStream(TStream& stream) const {
    stream.WriteString(Text());
}

void TStrings::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead);
    LoadFromStream(file);
}

void TStrings::SaveToFile(const std::string& fileName) const {
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

void TStrings::BeginUpdate() {
    ++FUpdateCount;
}

void TStrings::EndUpdate() {
    if (FUpdateCount == 0)
        return;
    if (--FUpdateCount == 0 && FChangedWhileUpdating) {
        FChangedWhileUpdating = false;
        if (OnChange)
            OnChange(*this);
    }
}

const std::vector<std::string> TStrings::Lines() const {
    std::vector<std::string> lines;
    lines.reserve(FItems.size());
    for (const auto& item : FItems)
        lines.push_back(item.Text);
    return lines;
}

bool TStrings::operator==(const TStrings& other) const {
    if (Count() != other.Count())
        return false;
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].Text != other.FItems[i].Text)
            return false;
    return true;
}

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
    if (Find(line, index)) {
        if (FDuplicates == dupIgnore)
            return index;
        if (FDuplicates == dupError)
            throw EListError("String list does not allow duplicates");
    }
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
            if (FItems[size_t(i)].Text == s)
                return i;
        return -1;
    }
    int index = 0;
    return Find(s, index) ? index : -1;
}

void TStringList::SetSorted(bool value) {
    if (value && !FSorted)
        Sort();
    FSorted = value;
}

void TStringList::SetCaseSensitive(bool value) {
    if (value == FCaseSensitive)
        return;
    FCaseSensitive = value;
    if (FSorted)
        Sort();
}

void TStringList::Sort() {
    Changing();
    std::stable_sort(FItems.begin(), FItems.end(),
                     [this](const Item& a, const Item& b) { return Compare(a.Text, b.Text) < 0; });
    Changed();
}

bool TStringList::Find(std::string_view s, int& index) const {
    int low = 0, high = Count() - 1;
    bool found = false;
    while (low <= high) {
        const int mid = (low + high) / 2;
        const int c = Compare(FItems[size_t(mid)].Text, s);
        if (c < 0) {
            low = mid + 1;
        } else {
            high = mid - 1;
            if (c == 0) {
                found = true;
                if (FDuplicates != dupAccept)
                    low = mid;
            }
        }
    }
    index = low;
    return found;
}

} // namespace qm
