#pragma once
// The persistent and component bases: assignment, free notification and the
// change pattern shared by every component of the suite.

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace qm {

// The base of everything that can be copied with Assign.
class TPersistent {
public:
    virtual ~TPersistent() = default;

    // Copies from source; raises EConvertError when the classes do not fit.
    virtual void Assign(const TPersistent& source);
    // The name of the object's class.
    virtual std::string ClassName() const;

protected:
    TPersistent() = default;
    // Copies, for descendants.
    TPersistent(const TPersistent&) = default;
    // Copies, for descendants.
    TPersistent& operator=(const TPersistent&) = default;
    // Copies to dest for Assign; raises EConvertError here.
    virtual void AssignTo(TPersistent& dest) const;
};

class TComponent;
// An event with only its sender.
using TNotifyEvent = std::function<void(TComponent* sender)>;

// What Notification tells: a component inserted, or going away.
enum TOperation { opInsert, opRemove };

// The flags of ComponentState.
enum TComponentStateFlag : unsigned {
    csLoading = 1,
    csDestroying = 2,
    csDesigning = 4,
};

// A component names its owner (not owned) and tells the components that asked
// for it (FreeNotification) when it goes away. It does not own other components:
// ownership is by members.
class TComponent : public TPersistent {
public:
    // Names owner as the owner, which does not free it.
    explicit TComponent(TComponent* owner = nullptr) : FOwner(owner) {}
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    // The owner named at construction; nullptr when none.
    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& value) { FName = value; }
    // The state flags (TComponentStateFlag).
    unsigned ComponentState() const { return FState; }
    // Between BeginLoading and Loaded.
    bool IsLoading() const { return FState & csLoading; }
    // The destructor is running.
    bool IsDestroying() const { return FState & csDestroying; }

    // Asks to be told through Notification(this, opRemove) when this goes away.
    void FreeNotification(TComponent* other);
    // Takes back a FreeNotification.
    void RemoveFreeNotification(TComponent* other);

    // Loading from a stored form: BeginLoading, set properties, then Loaded.
    void BeginLoading() { FState |= csLoading; }
    // Loading ends; a component that derives from the loaded values does so here.
    virtual void Loaded() { FState &= ~unsigned(csLoading); }

    // The change pattern: Changed raises OnChanged through DoChanged unless the
    // component is loading, being destroyed or between BeginUpdate and EndUpdate.
    void BeginUpdate() { ++FUpdateCount; }
    // Ends an update begun with BeginUpdate, then calls Changed.
    void EndUpdate();
    // The depth of BeginUpdate calls not yet ended.
    int UpdateCount() const { return FUpdateCount; }
    // Raises OnChanged through DoChanged, unless loading, being destroyed or inside an update.
    virtual void Changed();

    // Raised when a property of the component changed.
    TNotifyEvent OnChanged;

protected:
    // Told that component is inserted or goes away (opRemove): a component holding a pointer to it
    // forgets it.
    virtual void Notification(TComponent* component, TOperation operation);
    // Raises OnChanged.
    virtual void DoChanged();
    // Marks destruction; derived destructors call it first so that Changed is quiet.
    void Destroying() { FState |= csDestroying; }
    // Stores value and calls Changed when it differs; true when it did.
    template <class T, class U> bool SetProperty(T& field, U&& value) {
        if (field == value)
            return false;
        field = std::forward<U>(value);
        Changed();
        return true;
    }

private:
    TComponent* FOwner;
    std::string FName;
    unsigned FState = 0;
    int FUpdateCount = 0;
    std::vector<TComponent*> FFreeNotifies;
};

} // namespace qm
