/*
 * Gives the stream classes their behaviour on top of three primitives, Read, Write and Seek. The
 * base class builds exact-length transfers, size queries and copying from those calls, so a
 * descendant gets them by supplying the three. The memory stream keeps its bytes in a vector plus
 * a position that may lie past the end; the file stream leaves its position to the kernel's
 * descriptor. Failures surface as exceptions, and the file stream adds the system's error text and
 * code to them.
 */
#include "postgauge/core/qmStreams.h"

#include "postgauge/core/qmExceptions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qm {

namespace {

// This relies on the GNU strerror_r, which returns a pointer that may or may not be the local
// buffer. Building the string in the return statement copies the text before the buffer goes.
std::string SystemText(int code) {
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

} // namespace

// Measures by seeking to the end and back, so it needs a seekable stream and briefly moves the
// position.
int64_t TStream::Size() {
    const int64_t position = Seek(0, soCurrent);
    const int64_t size = Seek(0, soEnd);
    Seek(position, soBeginning);
    return size;
}

void TStream::SetSize(int64_t) {
    throw EStreamError("Stream size cannot be changed");
}

// Read may return less than asked, hence the loop. An end of data before count bytes raises
// EReadError, and the bytes already taken stay consumed.
void TStream::ReadBuffer(void* buffer, int64_t count) {
    auto* bytes = static_cast<char*>(buffer);
    while (count > 0) {
        const int64_t done = Read(bytes, count);
        if (done <= 0)
            throw EReadError("Stream read error");
        bytes += done;
        count -= done;
    }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    const auto* bytes = static_cast<const char*>(buffer);
    while (count > 0) {
        const int64_t done = Write(bytes, count);
        if (done <= 0)
            throw EWriteError("Stream write error");
        bytes += done;
        count -= done;
    }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    constexpr int64_t chunk = 64 * 1024;
    // The buffer is no larger than the copy needs: 150000 bytes go as 65536, 65536 and 18928.
    std::vector<char> buffer(size_t(std::min(count, chunk)));
    int64_t copied = 0;
    while (copied < count) {
        const int64_t n = std::min(chunk, count - copied);
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        copied += n;
    }
    return copied;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
    // Negative when the position lies past the end; the clamp to 0 below turns that into an
    // end-of-data result. With 10 bytes, position 8 and count 5, n is 2.
    const int64_t available = int64_t(FData.size()) - FPosition;
    const int64_t n = std::max<int64_t>(0, std::min(count, available));
    if (n > 0)
        std::memcpy(buffer, FData.data() + FPosition, size_t(n));
    FPosition += n;
    return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
    if (count <= 0)
        return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    const auto position = size_t(FPosition);
    if (position > FData.size())
        FData.resize(position); // a gap left by a seek past the end reads as zeros
    // Appending without resizing first spares zero-filling what is written anyway.
    const size_t overwrite = std::min(FData.size() - position, size_t(count));
    if (overwrite > 0) // an empty vector's data() may be null
        std::memcpy(FData.data() + position, bytes, overwrite);
    // Whatever did not fit over existing bytes is appended. With 10 bytes, position 8 and count 5,
    // two bytes are overwritten and three added.
    FData.insert(FData.end(), bytes + overwrite, bytes + count);
    FPosition += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    switch (origin) {
    case soBeginning:
        FPosition = offset;
        break;
    case soCurrent:
        FPosition += offset;
        break;
    case soEnd:
        FPosition = int64_t(FData.size()) + offset;
        break;
    }
    // Only the lower bound is enforced: Seek(-12, soEnd) on 10 bytes lands at 0, while a position
    // past the end is kept for Write to fill.
    FPosition = std::max<int64_t>(0, FPosition);
    return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
    FData.resize(size_t(std::max<int64_t>(0, newSize)));
    FPosition = std::min(FPosition, int64_t(FData.size()));
}

void TMemoryStream::Clear() {
    FData.clear();
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
    source.SetPosition(0);
    const int64_t size = source.Size();
    FData.resize(size_t(size));
    if (size > 0)
        source.ReadBuffer(FData.data(), size);
    FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead);
    LoadFromStream(file);
}

// Writes the whole contents whatever FPosition is, and leaves FPosition alone.
void TMemoryStream::SaveToStream(TStream& dest) {
    if (!FData.empty())
        dest.WriteBuffer(FData.data(), int64_t(FData.size()));
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

TFileStream::TFileStream(const std::string& fileName, unsigned mode) : FFileName(fileName) {
    int flags = O_CLOEXEC;
    // Tested first because fmCreate has its two low bits clear and would otherwise be taken for
    // read-only.
    if (mode == fmCreate || (mode & fmCreate) == fmCreate)
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    else if ((mode & 3) == fmOpenWrite)
        flags |= O_WRONLY;
    else if ((mode & 3) == fmOpenReadWrite)
        flags |= O_RDWR;
    else
        flags |= O_RDONLY;
    FHandle = ::open(fileName.c_str(), flags, 0666);
    if (FHandle < 0) {
        // errno is saved before the message is built, since the string work could change it.
        const int code = errno;
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + SystemText(code), code);
    }
}

TFileStream::~TFileStream() {
    if (FHandle >= 0)
        ::close(FHandle);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    // A call interrupted by a signal before moving any data fails with EINTR and is simply
    // repeated.
    for (;;) {
        const ssize_t n = ::read(FHandle, buffer, size_t(count));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            throw EReadError("Stream read error: " + SystemText(errno), errno);
    }
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    for (;;) {
        const ssize_t n = ::write(FHandle, buffer, size_t(count));
        if (n >= 0)
            return n;
        if (errno != EINTR)
            throw EWriteError("Stream write error: " + SystemText(errno), errno);
    }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t result = ::lseek(FHandle, offset, whence);
    if (result < 0)
        throw EStreamError("Stream seek error: " + SystemText(errno), errno);
    return result;
}

void TFileStream::SetSize(int64_t newSize) {
    if (::ftruncate(FHandle, newSize) != 0)
        throw EStreamError("Stream size error: " + SystemText(errno), errno);
    // ftruncate leaves the file offset where it was; without this step, a later write after
    // shrinking would leave a hole.
    if (Position() > newSize)
        Seek(newSize, soBeginning);
}

std::string ReadFileBytes(const std::string& fileName) {
    TFileStream file(fileName, fmOpenRead);
    // Size restores the position, so the read below starts at the file's beginning. A file that
    // shrinks in between raises EReadError.
    std::string bytes(size_t(file.Size()), '\0');
    if (!bytes.empty())
        file.ReadBuffer(bytes.data(), int64_t(bytes.size()));
    return bytes;
}

} // namespace qm
