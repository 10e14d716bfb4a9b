/*
 * Checks that memory and file streams keep size, position and contents in step through reads,
 * writes and seeks. Read may return fewer bytes than asked for, while ReadBuffer raises unless it
 * gets them all. The file tests create a file in the temporary directory, close it by leaving a
 * scope and open it again.
 */
#include "postgauge/core/qmStreams.h"
#include "postgauge/core/qmExceptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace qm;

namespace {

// Builds a name and creates no file. The process id keeps parallel runs apart, since rand without
// a seed repeats the same sequence in every run.
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand())))
        .string();
}

TEST(MemoryStream, WritesSeeksAndReadsBack) {
    TMemoryStream stream;
    stream.WriteString("hello world");
    EXPECT_EQ(stream.Size(), 11);
    EXPECT_EQ(stream.Position(), 11);
    stream.SetPosition(6);
    char buffer[16] = {};
    // 16 bytes are asked for and the 5 that remain are returned. The zeroed buffer provides the
    // end of the string for the next check.
    EXPECT_EQ(stream.Read(buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "world");
    EXPECT_EQ(stream.Read(buffer, 1), 0); // at the end
    // Goes back to position 6. The six bytes written there replace "world" and make the stream one
    // byte longer.
    stream.Seek(-5, soEnd);
    stream.WriteString("there!");
    EXPECT_EQ(stream.DataString(), "hello there!");
}

TEST(MemoryStream, WritesOverlappingTheEndAndPastAGap) {
    TMemoryStream stream("abcdef");
    stream.SetPosition(4);
    stream.WriteString("XYZ");
    EXPECT_EQ(stream.DataString(), "abcdXYZ");
    // Position 9 lies two bytes past the end at 7. The write fills the gap with zero bytes, so the
    // expected string needs its length of 10 spelled out.
    stream.SetPosition(9);
    stream.WriteString("!");
    EXPECT_EQ(stream.DataString(), std::string("abcdXYZ\0\0!", 10));
}

TEST(MemoryStream, SetSizeClampsThePosition) {
    TMemoryStream stream("abcdef");
    stream.Seek(0, soEnd);
    stream.SetSize(3);
    EXPECT_EQ(stream.Position(), 3);
    EXPECT_EQ(stream.DataString(), "abc");
}

TEST(MemoryStream, ReadBufferPastTheEndRaises) {
    TMemoryStream stream("ab");
    char buffer[4];
    EXPECT_THROW(stream.ReadBuffer(buffer, 3), EReadError);
}

TEST(Stream, CopyFromZeroCopiesTheWholeSourceFromItsStart) {
    // Large enough to make a copy in several blocks likely, and with a pattern of 26 letters,
    // which divides no power of two, so a misplaced block would show.
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    TMemoryStream source(big);
    source.SetPosition(500);
    TMemoryStream dest;
    // A count of 0 ignores the position of 500; a count of 5 further down starts at the current
    // position, 10.
    EXPECT_EQ(dest.CopyFrom(source, 0), int64_t(big.size()));
    EXPECT_EQ(dest.DataString(), big);

    source.SetPosition(10);
    TMemoryStream part;
    EXPECT_EQ(part.CopyFrom(source, 5), 5);
    EXPECT_EQ(part.DataString(), big.substr(10, 5));
}

TEST(FileStream, CreatesWritesAndReopens) {
    const std::string path = TempPath("qm-file");
    {
        TFileStream file(path, fmCreate);
        file.WriteString("line 1\r\nline 2");
        EXPECT_EQ(file.Size(), 14);
    }
    {
        TFileStream file(path, fmOpenRead);
        EXPECT_EQ(file.Size(), 14);
        file.Seek(8, soBeginning);
        char buffer[6];
        file.ReadBuffer(buffer, 6);
        EXPECT_EQ(std::string(buffer, 6), "line 2");
    }
    EXPECT_EQ(ReadFileBytes(path), "line 1\r\nline 2");
    std::filesystem::remove(path);
}

TEST(FileStream, MissingFileRaisesWithTheSystemCode) {
    try {
        TFileStream file("/nonexistent/dir/file", fmOpenRead);
        FAIL() << "no exception";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("Cannot open file \"/nonexistent/dir/file\""),
                  std::string::npos);
    }
}

} // namespace
