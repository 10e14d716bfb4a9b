#pragma once
// Owned collections: a list that owns its items, which know their collection.

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmExceptions.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qm {

class TCollection;

class TCollectionItem : public TPersistent {
public:
    explicit TCollectionItem(TCollection* collection = nullptr) : FCollection(collection) {}

    TCollection* Collection() const { return FCollection; }
    int Index() const;
    virtual std::string DisplayName() const { return ClassName(); }

protected:
    // Items call this after an edit so the collection can tell its owner.
    void Changed();

private:
    friend class TCollection;
    TCollection* FCollection;
};

class TCollection : public TPersistent {
public:
    using TItemFactory = std::function<std::unique_ptr<TCollectionItem>(TCollection*)>;
    explicit TCollection(TItemFactory factory) : FFactory(std::move(factory)) {}
    TCollection(const TCollection&) = delete;
    TCollection& operator=(const TCollection&) = delete;

    int Count() const { return int(FItems.size()); }
    TCollectionItem& Item(int index) const;
    TCollectionItem& AddItem();
    TCollectionItem& InsertItem(int index);
    void Delete(int index);
    void Clear();
    void Move(int curIndex, int newIndex);
    int IndexOf(const TCollectionItem* item) const;
    void Assign(const TPersistent& source) override;

    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate();

    // Raised after each change of the list or of an item (item is null for the list).
    std::function<void(TCollection& sender, TCollectionItem* item)> OnUpdate;

protected:
    friend class TCollectionItem;
    void Changed(TCollectionItem* item);

private:
    TItemFactory FFactory;
    std::vector<std::unique_ptr<TCollectionItem>> FItems;
    int FUpdateCount = 0;
};

// A collection whose items are all of class Item, with typed access.
template <class ItemT> class TOwnedCollection : public TCollection {
public:
    explicit TOwnedCollection(TPersistent* owner = nullptr)
        : TCollection([](TCollection* c) { return std::make_unique<ItemT>(c); }), FOwner(owner) {}

    TPersistent* Owner() const { return FOwner; }
    ItemT& Items(int index) const { return static_cast<ItemT&>(Item(index)); }
    ItemT& operator[](int index) const { return Items(index); }
    ItemT& Add() { return static_cast<ItemT&>(AddItem()); }
    ItemT& Insert(int index) { return static_cast<ItemT&>(InsertItem(index)); }

private:
    TPersistent* FOwner;
};

} // namespace qm
