/*
 * Keeps an ordered list that owns its items and reports changes through OnUpdate. Edits of the
 * list and edits of a single item both end in TCollection::Changed, which stays silent while
 * FUpdateCount is above zero. New items come from FFactory, so InsertItem and Assign produce the
 * item class of this collection, not that of a source.
 */
#include "postgauge/core/qmCollection.h"

namespace qm {

int TCollectionItem::Index() const {
    return FCollection ? FCollection->IndexOf(this) : -1;
}

void TCollectionItem::Changed() {
    if (FCollection)
        FCollection->Changed(this);
}

TCollectionItem& TCollection::Item(int index) const {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return *FItems[size_t(index)];
}

TCollectionItem& TCollection::AddItem() {
    return InsertItem(Count());
}

TCollectionItem& TCollection::InsertItem(int index) {
    if (index < 0 || index > Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    auto item = FFactory(this);
    // Set here as well, so Index and Changed work even when the factory ignores its argument.
    item->FCollection = this;
    TCollectionItem& ref = *item;
    FItems.insert(FItems.begin() + index, std::move(item));
    Changed(nullptr);
    return ref;
}

void TCollection::Delete(int index) {
    // Called for its range check alone, which throws before the erase can use a bad position.
    Item(index);
    FItems.erase(FItems.begin() + index);
    Changed(nullptr);
}

void TCollection::Clear() {
    if (FItems.empty())
        return;
    FItems.clear();
    Changed(nullptr);
}

void TCollection::Move(int curIndex, int newIndex) {
    Item(curIndex);
    Item(newIndex);
    auto item = std::move(FItems[size_t(curIndex)]);
    FItems.erase(FItems.begin() + curIndex);
    // newIndex is the final position, counted after the removal: moving 0 to 2 in A B C D gives B
    // C A D.
    FItems.insert(FItems.begin() + newIndex, std::move(item));
    Changed(nullptr);
}

int TCollection::IndexOf(const TCollectionItem* item) const {
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i].get() == item)
            return int(i);
    return -1;
}

void TCollection::Assign(const TPersistent& source) {
    const auto* other = dynamic_cast<const TCollection*>(&source);
    if (!other) {
        TPersistent::Assign(source);
        return;
    }
    if (other == this)
        return;
    // Holds back the notice of each AddItem, so a copy raises a single one from the outermost
    // EndUpdate.
    BeginUpdate();
    FItems.clear();
    for (const auto& item : other->FItems)
        AddItem().Assign(*item);
    EndUpdate();
}

void TCollection::EndUpdate() {
    if (FUpdateCount > 0 && --FUpdateCount == 0)
        Changed(nullptr);
}

void TCollection::Changed(TCollectionItem* item) {
    if (FUpdateCount == 0 && OnUpdate)
        OnUpdate(*this, item);
}

} // namespace qm
