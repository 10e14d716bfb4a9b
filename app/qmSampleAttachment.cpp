/*
 * Builds a small zip archive in memory and writes it to disk where no file of that name exists
 * yet; a separate check tells whether a chosen attachment can be opened for reading. The archive
 * has the same bytes each time, because its text, entry name and time stamp are constants. A
 * failed open or write is raised as EqmError with the path, the system's error text and the errno
 * value.
 */
#include "app/qmSampleAttachment.h"

#include "postgauge/core/qmExceptions.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;

namespace {

constexpr std::string_view cEntryName = "PostGauge.txt";
constexpr int cEntryLines = 400;
// 2024-01-01 12:00:00 in MS-DOS form; a fixed stamp keeps the bytes the same.
constexpr uint16_t cDosTime = 12 << 11;
// The year counts from 1980 and starts at bit 9, the month at bit 5, the day at bit 0: 44 << 9, 1
// << 5 and 1 together give 0x5821.
constexpr uint16_t cDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;

// The CRC-32 that zip uses, taking the low bit first. The table is built on the first call and
// holds the result of eight shift steps for each byte value, so the loop below needs one lookup
// per byte. Empty data gives 0, as the starting value is inverted at the end.
uint32_t Crc32(std::string_view AData) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> result{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            result[n] = c;
        }
        return result;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : AData)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Zip stores numbers with the low byte first, whatever the machine's own order: 0x5821 goes out as
// 21 58.
void Put16(std::string& AOut, uint16_t AValue) {
    AOut += char(AValue & 0xFF);
    AOut += char(AValue >> 8);
}

// The low half goes first, so the signature 0x04034B50 becomes the bytes 50 4B 03 04, which begin
// with "PK".
void Put32(std::string& AOut, uint32_t AValue) {
    Put16(AOut, uint16_t(AValue & 0xFFFF));
    Put16(AOut, uint16_t(AValue >> 16));
}

std::string EntryText() {
    std::string text =
        "Post Gauge - Sample\r\n"
        "This file is the demo's attachment. It travels base64-encoded through\r\n"
        "SMTP and comes back through POP3, so the progress bar has bytes to follow.\r\n\r\n";
    for (int line = 1; line <= cEntryLines; ++line)
        text += "Line " + std::to_string(line) + " of the sample attachment.\r\n";
    return text;
}

// The fields that the local header and the central directory share.
void PutEntryFields(std::string& AOut, uint32_t ACrc, uint32_t ASize) {
    Put16(AOut, 10); // version needed: 1.0, stored data
    Put16(AOut, 0);  // flags
    Put16(AOut, 0);  // method: stored
    Put16(AOut, cDosTime);
    Put16(AOut, cDosDate);
    Put32(AOut, ACrc);
    // Stored data is not compressed, so both sizes are the length of the text.
    Put32(AOut, ASize); // compressed
    Put32(AOut, ASize); // uncompressed
    Put16(AOut, uint16_t(cEntryName.size()));
    Put16(AOut, 0); // extra field length
}

} // namespace

// Appends the parts in the order zip needs: local header with name and text, central directory,
// end record. Offsets are read from the length of the string as it grows, and the local header's
// is written as 0, so nothing may be put in front of it.
std::string DefaultAttachmentData() {
    const std::string text = EntryText();
    const uint32_t crc = Crc32(text);
    const auto size = uint32_t(text.size());

    std::string zip;
    Put32(zip, 0x04034B50);
    PutEntryFields(zip, crc, size);
    zip += cEntryName;
    zip += text;

    const auto directoryStart = uint32_t(zip.size());
    Put32(zip, 0x02014B50);
    Put16(zip, 20); // made by: version 2.0
    PutEntryFields(zip, crc, size);
    Put16(zip, 0); // comment length
    Put16(zip, 0); // disk number
    Put16(zip, 0); // internal attributes
    Put32(zip, 0); // external attributes
    Put32(zip, 0); // offset of the local header
    zip += cEntryName;
    // Measured before the end record is added, as the size covers the directory alone: 46 bytes of
    // fixed fields and 13 of the name make 59.
    const auto directorySize = uint32_t(zip.size() - directoryStart);

    Put32(zip, 0x06054B50);
    Put16(zip, 0); // this disk
    Put16(zip, 0); // disk with the directory
    Put16(zip, 1); // entries on this disk
    Put16(zip, 1); // entries
    Put32(zip, directorySize);
    Put32(zip, directoryStart);
    Put16(zip, 0); // comment length
    return zip;
}

bool EnsureDefaultAttachment(const std::string& APath) {
    // O_EXCL: an existing file (or a link planted in its place) is left alone.
    const int fd = ::open(APath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throw EqmError("Cannot create " + APath + ": " + std::strerror(errno), errno);
    }
    const std::string data = DefaultAttachmentData();
    size_t written = 0;
    // One write may take only a part of the data, so the loop goes on from the bytes already
    // written.
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Kept before the cleanup, since close and unlink can change errno. The partial file
            // is removed because the next call would otherwise find it and leave it as it is.
            const int error = errno;
            ::close(fd);
            ::unlink(APath.c_str());
            throw EqmError("Cannot write " + APath + ": " + std::strerror(error), error);
        }
        written += size_t(n);
    }
    ::close(fd);
    return true;
}

void CheckAttachmentReadable(const std::string& APath) {
    const int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // A directory can be opened for reading without an error, so its type has to be checked as
        // well; EISDIR then supplies the words for the message.
        struct stat status {};
        if (::fstat(fd, &status) != 0)
            error = errno;
        else if (S_ISDIR(status.st_mode))
            error = EISDIR;
        ::close(fd);
    }
    if (error != 0)
        throw EqmError("Cannot read the attachment " + APath + ": " + std::strerror(error), error);
}
