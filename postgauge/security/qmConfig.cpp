/*
 * Maps names to object factories and to text values. SetType stores a factory function's address
 * as the object of a string-list item, and CreateInstance finds the item and calls that function,
 * so the caller owns a fresh object each time.
 */
#include "postgauge/security/qmConfig.h"

namespace qm {

namespace {

// The item's object slot holds an integer, so the function pointer travels through intptr_t, and
// ObjectToClass must undo exactly this cast.
intptr_t ClassToObject(TqmConfigObjectClass objectClass) {
    return reinterpret_cast<intptr_t>(objectClass);
}

TqmConfigObjectClass ObjectToClass(intptr_t object) {
    return reinterpret_cast<TqmConfigObjectClass>(object);
}

} // namespace

TqmConfig::TqmConfig() = default;

std::string TqmConfig::GetValue(const std::string& name) {
    return FValues.Values(name);
}

std::unique_ptr<TqmConfigObject> TqmConfig::CreateInstance(const std::string& name) {
    int index = FTypes.IndexOf(name);
    if (index < 0)
        return nullptr;
    return ObjectToClass(FTypes.Objects(index))();
}

void TqmConfig::SetType(const std::string& name, TqmConfigObjectClass objectClass) {
    int index = FTypes.IndexOf(name);
    if (objectClass == nullptr) {
        if (index >= 0)
            FTypes.Delete(index);
    } else if (index < 0) {
        FTypes.AddObject(name, ClassToObject(objectClass));
    } else {
        FTypes.SetObjects(index, ClassToObject(objectClass));
    }
}

} // namespace qm
