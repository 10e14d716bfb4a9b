// Key records: reading the tags of a TXT text and writing them back.

#include "postgauge/dkim/qmDkimKey.h"

#include <gtest/gtest.h>

using namespace qm;

namespace {

TEST(DkimKeyTest, ParseKeyRecord) {
    struct Case {
        const char* Text;
        const char* Version;
        std::vector<std::string> Hashes;
        const char* KeyType;
        const char* Notes;
        const char* PublicKey;
        TqmDkimKeyServiceTypes Services;
        TqmDkimKeyFlags Flags;
    };
    const Case cases[] = {
        {"v=DKIM1; k=rsa; p=MIIB", "DKIM1", {}, "rsa", "", "MIIB", {}, {}},
        // Character-strings joined with blanks inside the key; tags in any order and case of
        // spacing.
        {" p = MII B\tCg ;v=DKIM1", "DKIM1", {}, "", "", "MIIBCg", {}, {}},
        {"h=sha1 : sha256; s=email:*:other; t=y:s:x; n=a=20b=3Bc; p=",
         "",
         {"sha1", "sha256"},
         "",
         "a b;c",
         "",
         {ddsAll, ddsEmail},
         {ddfTestingDomain, ddfCheckUserIdentityDomain}},
        // Set members match exactly.
        {"s=Email; t=Y; p=x", "", {}, "", "", "x", {}, {}},
        {"", "", {}, "", "", "", {}, {}},
    };
    // One key object serves all cases, so a parse must also drop what the record before it set.
    // The empty last record shows this: it expects an empty public key after the previous one left
    // "x".
    TqmDkimKey key;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        key.ParseKeyRecord(c.Text);
        EXPECT_EQ(key.Version(), c.Version);
        EXPECT_EQ(key.AcceptableHashAlgorithms().Lines(), c.Hashes);
        EXPECT_EQ(key.KeyType(), c.KeyType);
        EXPECT_EQ(key.Notes(), c.Notes);
        EXPECT_EQ(key.PublicKey(), c.PublicKey);
        // Compared as sets, so the order in s= and t= does not matter. From "email:*:other" the
        // two known types remain and the unknown "other" is dropped without an error.
        EXPECT_EQ(key.ServiceType(), c.Services);
        EXPECT_EQ(key.Flags(), c.Flags);
    }
}

TEST(DkimKeyTest, BuildKeyRecordWritesTheTagsInOrder) {
    TqmDkimKey key;
    // An unset key still writes p=, while the other tags are left out as long as they have no
    // value.
    EXPECT_EQ(key.BuildKeyRecord(), "p=");
    key.SetPublicKey("MIIB");
    key.SetKeyType("rsa");
    key.SetVersion("DKIM1");
    EXPECT_EQ(key.BuildKeyRecord(), "v=DKIM1; k=rsa; p=MIIB");
    key.SetNotes("a b;c");
    // Given as email, then all, but written as "*:email", since a set keeps no call order. The
    // hash list below does keep its order: sha256 stays before sha1.
    key.SetServiceType({ddsEmail, ddsAll});
    key.SetFlags({ddfCheckUserIdentityDomain});
    key.SetAcceptableHashAlgorithms(TStringList{"sha256", "sha1"});
    key.SetPublicKey("");
    const std::string record = key.BuildKeyRecord();
    EXPECT_EQ(record, "v=DKIM1; h=sha256:sha1; k=rsa; n=a=20b=3Bc; s=*:email; t=s; p=");

    // Comparing the rebuilt text covers every tag at once, including the unescaping and escaping
    // of the notes.
    TqmDkimKey back;
    back.ParseKeyRecord(record);
    EXPECT_EQ(back.BuildKeyRecord(), record);
}

TEST(DkimKeyTest, ListOwnsItsKeys) {
    TqmDkimKeyList keys;
    keys.Add().SetPublicKey("a");
    keys.Add(std::make_unique<TqmDkimKey>()).SetPublicKey("b");
    ASSERT_EQ(keys.Count(), 2);
    EXPECT_EQ(keys[1].PublicKey(), "b");
    // With two keys the valid indexes are 0 and 1, so 2 is the first one out of range.
    EXPECT_THROW(keys.Items(2), EListError);
    keys.Clear();
    EXPECT_EQ(keys.Count(), 0);
}

} // namespace
