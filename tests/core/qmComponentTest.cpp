/*
 * Checks change events and references between components, collections that own their items, and
 * typed values written to a stream and read back. Small subclasses stand in for real components
 * and items: their setters go through the base class, and the tests count the events that come
 * out. Updates and loading are bracketed by paired calls, with different results: an update block
 * delivers one event at its end, a loading block none. The filer tests share one stream between
 * writer and reader, so it has to be rewound between them.
 */
#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmCollection.h"
#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmFiler.h"
#include "postgauge/core/qmStreams.h"

#include <gtest/gtest.h>

#include <memory>

using namespace qm;

namespace {

// A component with one plain property and one reference to another component, enough to exercise
// change events and free notification.
class TSampleComponent : public TComponent {
public:
    using TComponent::TComponent;
    // Called here and not left to the base destructor: once this destructor has finished, the
    // members are gone and virtual calls no longer reach this class's Notification.
    ~TSampleComponent() override { Destroying(); }
    const std::string& Server() const { return FServer; }
    // SetProperty assigns and raises the event only for a differing value, as the first test
    // shows.
    void SetServer(const std::string& value) { SetProperty(FServer, value); }
    TComponent* Peer() const { return FPeer; }
    void SetPeer(TComponent* peer) {
        FPeer = peer;
        // Asks to be told when the peer is destroyed. Without it Notification would not hear of
        // that, and FPeer would be left dangling.
        FreeNotification(peer);
    }

protected:
    void Notification(TComponent* component, TOperation operation) override {
        // Removal of some other component must leave FPeer alone, hence the comparison.
        if (operation == opRemove && component == FPeer)
            FPeer = nullptr;
    }

private:
    std::string FServer;
    TComponent* FPeer = nullptr;
};

TEST(Component, SetterRaisesOnChangedOnlyWhenTheValueDiffers) {
    TSampleComponent component;
    int changes = 0;
    component.OnChanged = [&](TComponent* sender) {
        EXPECT_EQ(sender, &component);
        ++changes;
    };
    component.SetServer("mail");
    component.SetServer("mail");
    EXPECT_EQ(changes, 1);
    component.BeginUpdate();
    component.SetServer("a");
    component.SetServer("b");
    // Both values set inside the block are held back; EndUpdate then raises one event for the two,
    // which takes the count from 1 to 2.
    EXPECT_EQ(changes, 1);
    component.EndUpdate();
    EXPECT_EQ(changes, 2);
}

TEST(Component, LoadingSuppressesChanged) {
    TSampleComponent component;
    int changes = 0;
    component.OnChanged = [&](TComponent*) { ++changes; };
    component.BeginLoading();
    component.SetServer("x");
    component.Loaded();
    // Loaded does not make up for the suppressed event, unlike EndUpdate.
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(component.IsLoading());
}

TEST(Component, FreeNotificationClearsTheReferenceEitherWay) {
    TSampleComponent holder;
    {
        auto peer = std::make_unique<TSampleComponent>();
        holder.SetPeer(peer.get());
        EXPECT_EQ(holder.Peer(), peer.get());
    }
    EXPECT_EQ(holder.Peer(), nullptr);

    // The holder going first must not leave the peer pointing at it.
    TSampleComponent peer;
    {
        TSampleComponent shortLived;
        // This also puts shortLived on the list of those that peer must notify. Since peer is
        // destroyed later, it must have forgotten that listener by then.
        shortLived.SetPeer(&peer);
        peer.SetPeer(&shortLived);
    }
    EXPECT_EQ(peer.Peer(), nullptr);
}

// Both objects are of the same class, but TSampleComponent does not override Assign, so the call
// ends in the base class, which raises.
TEST(Persistent, AssignOfUnrelatedClassesRaises) {
    TSampleComponent a, b;
    EXPECT_THROW(a.Assign(b), EConvertError);
}

class TNamedItem : public TCollectionItem {
public:
    using TCollectionItem::TCollectionItem;
    std::string Value;
    // Reports the edit to the collection through Changed. Writing to Value directly would raise no
    // update.
    void SetValue(const std::string& value) {
        Value = value;
        Changed();
    }
    // Copies the value without calling Changed. A source of another type makes the cast return
    // null and is passed on to the base class.
    void Assign(const TPersistent& source) override {
        if (auto* item = dynamic_cast<const TNamedItem*>(&source)) {
            Value = item->Value;
            return;
        }
        TCollectionItem::Assign(source);
    }
};

TEST(Collection, OwnsItemsKnowsIndexesAndReportsUpdates) {
    TOwnedCollection<TNamedItem> items;
    int updates = 0;
    TCollectionItem* lastItem = nullptr;
    items.OnUpdate = [&](TCollection&, TCollectionItem* item) {
        ++updates;
        lastItem = item;
    };
    items.Add().SetValue("a");
    items.Add().SetValue("b");
    // Add raises an update itself, so two calls of Add and two of SetValue make four.
    EXPECT_EQ(updates, 4);
    EXPECT_EQ(lastItem, &items[1]);
    EXPECT_EQ(items[1].Index(), 1);
    items.Move(1, 0);
    EXPECT_EQ(items[0].Value, "b");

    TOwnedCollection<TNamedItem> copy;
    copy.Assign(items);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy[1].Value, "a");
    // The copied items must belong to the new collection and not to the one they came from.
    EXPECT_EQ(copy[1].Collection(), &copy);
    items.Delete(0);
    EXPECT_EQ(items.Count(), 1);
    EXPECT_THROW(items.Items(1), EListError);
}

TEST(Filer, ValuesRoundTripWithEscapes) {
    TMemoryStream stream;
    TWriter writer(stream);
    writer.WriteIdent("TqmTextBody");
    writer.WriteListBegin();
    writer.WriteString("two\r\nlines \\ and more");
    writer.WriteInteger(-42);
    writer.WriteBoolean(true);
    writer.WriteFloat(45000.25);
    writer.WriteListEnd();
    stream.SetPosition(0);

    TReader reader(stream);
    EXPECT_EQ(reader.ReadIdent(), "TqmTextBody");
    reader.ReadListBegin();
    EXPECT_FALSE(reader.EndOfList());
    EXPECT_EQ(reader.NextValue(), vaString);
    EXPECT_EQ(reader.ReadString(), "two\r\nlines \\ and more");
    // The failed read must not consume the value: the next line still gets -42.
    EXPECT_THROW(reader.ReadBoolean(), EReadError); // an integer comes next
    EXPECT_EQ(reader.ReadInteger(), -42);
    EXPECT_TRUE(reader.ReadBoolean());
    EXPECT_DOUBLE_EQ(reader.ReadFloat(), 45000.25);
    EXPECT_TRUE(reader.EndOfList());
    reader.ReadListEnd();
    EXPECT_TRUE(reader.EndOfList()); // nothing left
}

class TRegisteredThing : public TPersistent {};

TEST(Filer, RegistryCreatesByNameAndRefusesUnknownNames) {
    RegisterClass("TRegisteredThing", [] { return std::make_unique<TRegisteredThing>(); });
    EXPECT_TRUE(IsClassRegistered("TRegisteredThing"));
    auto object = CreateRegisteredClass("TRegisteredThing");
    EXPECT_NE(dynamic_cast<TRegisteredThing*>(object.get()), nullptr);
    EXPECT_THROW(CreateRegisteredClass("TNoSuchClass"), EClassNotFound);
}

} // namespace
