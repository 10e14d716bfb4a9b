#pragma once
// Objects created by algorithm name (hashes, keys, signatures, canonicalizers).

#include <memory>
#include <string>

#include "postgauge/core/qmStrings.h"

namespace qm {

// Root of every class a TqmConfig creates by name.
class TqmConfigObject {
public:
    TqmConfigObject() = default;
    virtual ~TqmConfigObject() = default;
};

// A class reference: makes a new instance of one registered class.
using TqmConfigObjectClass = std::unique_ptr<TqmConfigObject> (*)();

template <class T> std::unique_ptr<TqmConfigObject> CreateConfigObject() {
    return std::make_unique<T>();
}

class TqmConfig {
public:
    TqmConfig();
    virtual ~TqmConfig() = default;

    // The value part of the name=value list for name; empty when absent.
    virtual std::string GetValue(const std::string& name);
    // A new instance of the class registered under name; nullptr when none is.
    virtual std::unique_ptr<TqmConfigObject> CreateInstance(const std::string& name);

    // Registers (or replaces) the class under name; nullptr removes the name.
    // Names compare ignoring ASCII case.
    void SetType(const std::string& name, TqmConfigObjectClass objectClass);
    template <class T> void SetType(const std::string& name) {
        SetType(name, &CreateConfigObject<T>);
    }

    // The name=value list that GetValue reads.
    TStringList& Values() { return FValues; }

private:
    TStringList FValues;
    // Each name carries its class reference as the item's object.
    TStringList FTypes;
};

} // namespace qm
