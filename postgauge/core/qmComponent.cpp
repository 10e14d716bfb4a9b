/*
 * Implements copying, free notification and change events for the base classes. Assign hands the
 * work to the source's AssignTo, whose base version throws. Components linked by FreeNotification
 * hold each other's pointers, and the destructor walks those links to tell the others. Changed is
 * the gate in front of DoChanged and OnChanged.
 */
#include "postgauge/core/qmComponent.h"

#include "postgauge/core/qmExceptions.h"

#include <algorithm>
#include <cxxabi.h>
#include <memory>

namespace qm {

void TPersistent::Assign(const TPersistent& source) {
    source.AssignTo(*this);
}

void TPersistent::AssignTo(TPersistent& dest) const {
    throw EConvertError("Cannot assign a " + ClassName() + " to a " + dest.ClassName());
}

std::string TPersistent::ClassName() const {
    int status = 0;
    const char* mangled = typeid(*this).name();
    // The demangler returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
    // mangled name is the result.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string result = status == 0 && name ? std::string(name.get()) : std::string(mangled);
    // Stored forms and the class registry know a class by its own name.
    constexpr std::string_view ns = "qm::";
    if (result.starts_with(ns))
        result.erase(0, ns.size());
    return result;
}

TComponent::~TComponent() {
    FState |= csDestroying;
    // Notify on a copy: a receiver may remove itself while being told.
    const auto others = FFreeNotifies;
    FFreeNotifies.clear();
    for (TComponent* other : others) {
        // The link is cut before the notice. The derived parts of this are already destroyed by
        // now, so a receiver may compare the pointer but must not use it as its derived class.
        other->RemoveFreeNotification(this);
        other->Notification(this, opRemove);
    }
}

void TComponent::FreeNotification(TComponent* other) {
    if (!other || other == this)
        return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), other) == FFreeNotifies.end())
        FFreeNotifies.push_back(other);
    // Both directions, so that whichever goes first tells the other.
    auto& back = other->FFreeNotifies;
    if (std::find(back.begin(), back.end(), this) == back.end())
        back.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
    std::erase(FFreeNotifies, other);
    if (other)
        std::erase(other->FFreeNotifies, this);
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::EndUpdate() {
    if (FUpdateCount > 0)
        --FUpdateCount;
    // In nested updates Changed returns early until the count reaches 0, so only the outermost
    // EndUpdate can raise the event.
    Changed();
}

void TComponent::Changed() {
    if ((FState & (csLoading | csDestroying | csDesigning)) || FUpdateCount > 0)
        return;
    DoChanged();
}

void TComponent::DoChanged() {
    if (OnChanged)
        OnChanged(this);
}

} // namespace qm
