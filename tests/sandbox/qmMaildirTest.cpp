/*
 * Checks how messages are kept in a maildir: LF line ends in the files, CRLF in what is served and
 * counted. The first test covers the two conversions alone. The others work in a temporary
 * directory, fill the box through Deliver or by writing files directly, and follow the entries
 * that List returns into Read and Remove.
 */
#include "postgauge/sandbox/qmMaildir.h"
#include "postgauge/sandbox/qmSandboxServer.h"

#include "qmSandboxTestUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace qm;

TEST(MaildirForms, LineEndsConvertBothWays) {
    struct TCase {
        const char* Wire;
        const char* File;
        // Differs from Wire where the input was irregular: the 4 bytes "a\r\nb" become "a\nb\n"
        // and come back as the 6 bytes "a\r\nb\r\n".
        const char* WireAgain;
    };
    const TCase cases[] = {
        {"a\r\nb\r\n", "a\nb\n", "a\r\nb\r\n"},
        {"a\nb\n", "a\nb\n", "a\r\nb\r\n"}, // bare LF lines are served with CRLF
        {"a\r\nb", "a\nb\n", "a\r\nb\r\n"}, // a missing last line end is added
        {"a\rb\r\n", "a\rb\n", "a\rb\r\n"}, // a lone CR is data
        {"\r\n\r\n", "\n\n", "\r\n\r\n"},
        {"", "", ""},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(ToFileForm(c.Wire), c.File) << c.Wire;
        EXPECT_EQ(ToWireForm(ToFileForm(c.Wire)), c.WireAgain) << c.Wire;
    }
}

TEST(Maildir, DeliversIntoNewAndListsInArrivalOrder) {
    TqmTempDirectory directory;
    TqmMaildir maildir(directory.Path() + "/box");
    maildir.Create();
    std::vector<std::string> ids;
    // Fifty deliveries in a tight loop can share one clock second, so the order check below needs
    // more than whole seconds in the ordering.
    for (int i = 0; i < 50; ++i)
        ids.push_back(maildir.Deliver("Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n"));
    auto entries = maildir.List();
    ASSERT_EQ(entries.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(entries[size_t(i)].UniqueId, ids[size_t(i)]);
        EXPECT_NE(entries[size_t(i)].Path.find("/new/"), std::string::npos);
        std::string expected = "Subject: " + std::to_string(i) + "\r\n\r\nbody\r\n";
        // Size counts the CRLF form: message 0 has 12 + 2 + 6 = 20 bytes, while its LF form has
        // 17.
        EXPECT_EQ(entries[size_t(i)].Size, int64_t(expected.size()));
        EXPECT_EQ(TqmMaildir::Read(entries[size_t(i)]).value_or("<gone>"), expected);
    }
    // Files are private to the user and tmp/ is left empty.
    struct stat info {};
    ASSERT_EQ(stat(entries[0].Path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path() + "/box/tmp"));
}

TEST(Maildir, ServesMessagesOtherProgramsPutThere) {
    TqmTempDirectory directory;
    TqmMaildir maildir(directory.Path() + "/box");
    maildir.Create();
    // A reader's cur/ entry with flags and no size in its name, and a newer one in new/.
    directory.File("box/cur/1000000000.1.host:2,S", "From: a\n\nold\n");
    directory.File("box/new/1900000000.2.host", "From: b\n\nnew\n");
    auto entries = maildir.List();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].UniqueId, "1000000000.1.host");
    // The file holds 13 bytes with LF ends, but the entry must report the 16 bytes that are
    // served.
    EXPECT_EQ(entries[0].Size, int64_t(std::string("From: a\r\n\r\nold\r\n").size()));
    EXPECT_EQ(entries[1].UniqueId, "1900000000.2.host");
    EXPECT_TRUE(TqmMaildir::Remove(entries[0]));
    // The entries are a snapshot, so the same one can be used after its file has gone; Remove then
    // returns false and Read an empty optional.
    EXPECT_FALSE(TqmMaildir::Remove(entries[0]));
    EXPECT_FALSE(TqmMaildir::Read(entries[0]).has_value());
    EXPECT_EQ(maildir.List().size(), 1u);
}

TEST(Maildir, MissingDirectoryListsNothingAndUnwritableOneRaises) {
    TqmTempDirectory directory;
    EXPECT_TRUE(TqmMaildir(directory.Path() + "/absent").List().empty());
    // A regular file as the parent makes Create fail for root too, which permission bits would
    // not.
    std::string file = directory.File("plain-file", "x");
    TqmMaildir blocked(file + "/box");
    EXPECT_THROW(blocked.Create(), EqmSandboxError);
}
