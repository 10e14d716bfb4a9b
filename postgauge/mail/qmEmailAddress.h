#pragma once
// E-mail addresses: a display name and an address, and lists of them, with
// their full address text as written in a mail header.

#include "postgauge/core/qmCollection.h"
#include "postgauge/core/qmStrings.h"

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One mail address: a display name and an address.
class TqmEmailAddressItem : public TCollectionItem {
public:
    // An empty address, in collection when given.
    explicit TqmEmailAddressItem(TCollection* collection = nullptr);

    const std::string& Name() const { return FName; }
    void SetName(const std::string& value);
    const std::string& Email() const { return FEmail; }
    void SetEmail(const std::string& value);
    // Written between the quoted display name and "<"; a single blank.
    const std::string& NameDelimiter() const { return FNameDelimiter; }
    void SetNameDelimiter(const std::string& value) { FNameDelimiter = value; }

    // 'Name <address>', with the name quoted where a reader needs it; just the
    // address when there is no name.
    std::string FullAddress() const;
    void SetFullAddress(std::string_view value);

    void Assign(const TPersistent& source) override;
    // Name, or Email when Name is empty.
    std::string DisplayName() const override;
    // DisplayName.
    std::string GetDisplayName() const { return DisplayName(); }
    // Empties Name and Email.
    virtual void Clear();

protected:
    // Sets the defaults (NameDelimiter a blank).
    virtual void Initialize();

private:
    std::string FName;
    std::string FEmail;
    std::string FNameDelimiter;
};

// A list of addresses, as in To, Cc and Bcc.
class TqmEmailAddressList : public TOwnedCollection<TqmEmailAddressItem> {
public:
    // The collection constructors.
    using TOwnedCollection::TOwnedCollection;

    // Adds an item parsed from AFullAddress ('Name <address>' or the address alone).
    TqmEmailAddressItem& AddAddress(std::string_view AFullAddress);
    // The full addresses joined with ", ".
    std::string EmailAddresses() const;
    // Empties the list and adds one item per entry; entries are separated by
    // ",", ";" or CR (see SplitAddressList).
    void SetEmailAddresses(std::string_view value);
    // Adds each item's FullAddress to AList, emptied first when AClearList is set.
    void GetFullAddressList(TStrings& AList, bool AClearList) const;
};

// The entries of an address list text, trimmed, empty ones left out: cut at the
// separators outside double quotes, comments in parentheses and angle brackets.
std::vector<std::string> SplitAddressList(std::string_view AText, std::string_view ASeparators);

// The FullAddress of AName and AEmail.
std::string GetFullAddress(const std::string& AName, const std::string& AEmail);
// AName gets the display name, or the address when there is none; true when
// the text held a display name.
bool SplitFullAddress(std::string_view AFullAddress, std::string& AName, std::string& AEmail);

} // namespace qm
