#include "postgauge/mail/qmEmailAddress.h"
#include "postgauge/mail/qmMailUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;

namespace {

struct ParseCase {
    const char* Text;
    const char* Name;
    const char* Email;
};

TEST(EmailAddressItem, ParsesFullAddressTexts) {
    const ParseCase cases[] = {
        {"John Doe <john@example.com>", "John Doe", "john@example.com"},
        {"\"John Doe\" <john@example.com>", "John Doe", "john@example.com"},
        {"john@example.com (John Doe)", "John Doe", "john@example.com"},
        {"'John Doe' <john@example.com>", "John Doe", "john@example.com"},
        {"john@example.com", "", "john@example.com"},
        {"<john@example.com>", "", "john@example.com"},
        {"  john@example.com  ", "", "john@example.com"},
        {"\"Doe \\\"JD\\\" John\" <jd@example.com>", "Doe \"JD\" John", "jd@example.com"},
        {"\"Doe, John\" <jd@example.com>", "Doe, John", "jd@example.com"},
        {"JOHN <John@Example.com>", "JOHN", "John@Example.com"},
        // Empty brackets: the whole text is taken as the address.
        {"John <>", "", "John <>"},
        // With a non-ASCII character blanks belong to the address run.
        {"Jürgen juergen@example.com", "", "Jürgen juergen@example.com"},
        {"Jürgen <juergen@example.com>", "Jürgen", "juergen@example.com"},
    };
    for (const ParseCase& c : cases) {
        TqmEmailAddressItem item;
        item.SetFullAddress(c.Text);
        EXPECT_EQ(item.Name(), c.Name) << c.Text;
        EXPECT_EQ(item.Email(), c.Email) << c.Text;
    }
}

struct WriteCase {
    const char* Name;
    const char* Email;
    const char* FullAddress;
};

TEST(EmailAddressItem, WritesFullAddressesQuotedWhereNeeded) {
    const WriteCase cases[] = {
        {"John Doe", "john@example.com", "\"John Doe\" <john@example.com>"},
        {"John", "john@example.com", "John <john@example.com>"},
        {"", "john@example.com", "john@example.com"},
        {"john@example.com", "john@example.com", "john@example.com"},
        // A name ending in a quote is still quoted as a whole.
        {"Say \"Hi\"", "a@b.c", "\"Say \\\"Hi\\\"\" <a@b.c>"},
        {"\"Boss\"", "a@b.c", "\"\\\"Boss\\\"\" <a@b.c>"},
        {"a(b)", "a@b.c", "\"a\\(b\\)\" <a@b.c>"},
        {"Jürgen", "j@b.c", "Jürgen <j@b.c>"},
        // Separators are quoted so the list text splits back the same way.
        {"Doe,John", "j@b.c", "\"Doe,John\" <j@b.c>"},
        {"Doe;John", "j@b.c", "\"Doe;John\" <j@b.c>"},
        {"me@home", "j@b.c", "\"me@home\" <j@b.c>"},
    };
    for (const WriteCase& c : cases) {
        EXPECT_EQ(GetFullAddress(c.Name, c.Email), c.FullAddress) << c.Name;
        // and it reads back as the same pair
        TqmEmailAddressItem item;
        item.SetFullAddress(c.FullAddress);
        EXPECT_EQ(item.Email(), c.Email) << c.FullAddress;
        if (std::string(c.Name) != c.Email) {
            EXPECT_EQ(item.Name(), c.Name) << c.FullAddress;
        }
    }
}

TEST(EmailAddressItem, NameDelimiterAssignAndDisplayName) {
    TqmEmailAddressItem item;
    item.SetName("John Doe");
    item.SetEmail("john@example.com");
    item.SetNameDelimiter("\r\n");
    EXPECT_EQ(item.FullAddress(), "\"John Doe\"\r\n<john@example.com>");

    TqmEmailAddressItem copy;
    copy.Assign(item);
    EXPECT_EQ(copy.Name(), "John Doe");
    EXPECT_EQ(copy.NameDelimiter(), " ");
    EXPECT_EQ(copy.DisplayName(), "John Doe");
    copy.SetName("");
    EXPECT_EQ(copy.DisplayName(), "john@example.com");
    copy.Clear();
    EXPECT_EQ(copy.FullAddress(), "");
}

TEST(EmailAddressItem, SplitFullAddress) {
    std::string name, email;
    EXPECT_TRUE(SplitFullAddress("John <j@x.org>", name, email));
    EXPECT_EQ(name, "John");
    EXPECT_EQ(email, "j@x.org");
    EXPECT_FALSE(SplitFullAddress("j@x.org", name, email));
    EXPECT_EQ(name, "j@x.org");
    EXPECT_EQ(email, "j@x.org");
}

std::vector<std::string> Emails(const TqmEmailAddressList& list) {
    std::vector<std::string> result;
    for (int i = 0; i < list.Count(); ++i)
        result.push_back(list[i].Name() + "|" + list[i].Email());
    return result;
}

TEST(EmailAddressList, SplitsListTexts) {
    struct Case {
        const char* Text;
        std::vector<std::string> Items;
    };
    const Case cases[] = {
        {"John <j@x.org>; b@y.org", {"John|j@x.org", "|b@y.org"}},
        {"a@x.org,b@x.org\r\nc@x.org", {"|a@x.org", "|b@x.org", "|c@x.org"}},
        {" , ;", {}},
        {"", {}},
        // A comma inside double quotes is part of the name, apostrophes or not.
        {"\"O'Brien, Pat\" <p@x.org>, q@x.org", {"O'Brien, Pat|p@x.org", "|q@x.org"}},
        // An apostrophe in a bare name does not swallow the next address.
        {"O'Brien <o@x.org>, Pat <p@x.org>", {"O'Brien|o@x.org", "Pat|p@x.org"}},
    };
    for (const Case& c : cases) {
        TqmEmailAddressList list;
        list.SetEmailAddresses(c.Text);
        EXPECT_EQ(Emails(list), c.Items) << c.Text;
    }
}

TEST(EmailAddressList, JoinsAndRoundTrips) {
    TqmEmailAddressList list;
    list.SetEmailAddresses("John Doe <j@x.org>;b@y.org");
    EXPECT_EQ(list.EmailAddresses(), "\"John Doe\" <j@x.org>, b@y.org");
    list.AddAddress("Doe, Jane <jane@x.org>");
    list.AddAddress("\"Doe, Jane\" <jane@x.org>");

    TqmEmailAddressList again;
    again.SetEmailAddresses(list.EmailAddresses());
    EXPECT_EQ(Emails(again), Emails(list));

    TStringList lines;
    lines.Add("keep");
    list.GetFullAddressList(lines, false);
    ASSERT_EQ(lines.Count(), 5);
    EXPECT_EQ(lines[1], "\"John Doe\" <j@x.org>");
    list.GetFullAddressList(lines, true);
    EXPECT_EQ(lines.Count(), 4);
}

TEST(EmailAddressList, ListsSurviveFormattingAndParsingAgain) {
    struct Case {
        const char* Text;
        const char* Formatted;
        std::vector<std::string> Items;
    };
    const Case cases[] = {
        // The fuzzer's finds: addresses that would read back as names when bare.
        {"<postmaster>", "<postmaster>", {"|postmaster"}},
        {"<joe@[192.0.2.1]>", "<joe@[192.0.2.1]>", {"|joe@[192.0.2.1]"}},
        {"<a,b@x.org>; c@x.org", "<a,b@x.org>, c@x.org", {"|a,b@x.org", "|c@x.org"}},
        {"<a b@x.org>", "<a b@x.org>", {"|a b@x.org"}},
        // A quote inside brackets does not hide the separator after them.
        {"\"Doe, J\" <exa \"@x.org>, a@b.c",
         "\"Doe, J\" <exa \"@x.org>, a@b.c",
         {"Doe, J|exa \"@x.org", "|a@b.c"}},
        {"j@x.org", "j@x.org", {"|j@x.org"}}, // a plain address stays bare
        // A name that repeats the address is none: it is not written either.
        {"a@x.org <a@x.org>", "a@x.org", {"|a@x.org"}},
        // Empty brackets make the whole text the address, which reads back bare.
        {"John <>", "John <>", {"|John <>"}},
        // Blanks inside stripped quotes or parentheses go with them.
        {"a@x.org ( Joe ), ' Jane '", "Joe <a@x.org>, Jane", {"Joe|a@x.org", "Jane|"}},
        {"a@x.org ('Joe')", "Joe <a@x.org>", {"Joe|a@x.org"}},
        // Angle brackets inside an address in brackets are escaped; a backslash
        // that ends an address escapes nothing.
        {"Joe <\"a\\>b\"@x.org>", "Joe <\"a\\>b\"@x.org>", {"Joe|\"a>b\"@x.org"}},
        {"Joe <a@x.org\\", "\"Joe \\<\" <a@x.org>", {"Joe <|a@x.org"}},
        // An escaped backslash escapes no bracket after it.
        {"Joe <a\\\\>", "Joe <a\\\\>", {"Joe|a\\\\"}},
        {"(<\\\\>,", "\"\\(,\" <\\\\>", {"(,|\\\\"}},
        // Entries that hold neither a name nor an address give no item.
        {"\"\", (), a@x.org, ''", "a@x.org", {"|a@x.org"}},
        // A name without an address: empty brackets would read back as an address.
        {"Joe, \"Doe, Jane\"", "Joe, \"Doe, Jane\"", {"Joe|", "Doe, Jane|"}},
        // Angle brackets in a name are escaped inside its quotes.
        {"\"a<b>c\" <x@y.org>", "\"a\\<b\\>c\" <x@y.org>", {"a<b>c|x@y.org"}},
    };
    for (const Case& c : cases) {
        TqmEmailAddressList list;
        list.SetEmailAddresses(c.Text);
        EXPECT_EQ(Emails(list), c.Items) << c.Text;
        EXPECT_EQ(list.EmailAddresses(), c.Formatted) << c.Text;
        TqmEmailAddressList again;
        again.SetEmailAddresses(list.EmailAddresses());
        EXPECT_EQ(Emails(again), Emails(list)) << c.Text;
    }
}

TEST(EmailAddressList, AddressEditsReachTheOwner) {
    TqmEmailAddressList list;
    int updates = 0;
    list.OnUpdate = [&](TCollection&, TCollectionItem*) { ++updates; };
    TqmEmailAddressItem& item = list.AddAddress("a@x.org");
    const int afterAdd = updates;
    item.SetEmail("a@x.org");
    EXPECT_EQ(updates, afterAdd);
    item.SetName("A");
    EXPECT_GT(updates, afterAdd);
}

TEST(MailUtils, GetIdnEmail) {
    const ParseCase cases[] = {
        {"user@bücher.example", "", "user@xn--bcher-kva.example"},
        {"jürgen@münchen.de", "", "xn--jrgen-kva@xn--mnchen-3ya.de"},
        {"plain@example.com", "", "plain@example.com"},
        {"no-at-sign", "", "no-at-sign"},
    };
    for (const ParseCase& c : cases)
        EXPECT_EQ(GetIdnEmail(c.Text), c.Email) << c.Text;
}

} // namespace
