#include "cli/qmCliStreams.h"

#include "postgauge/core/qmExceptions.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;

namespace {

std::string ErrnoText(int code) {
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

} // namespace

TqmCliDescriptorStream::TqmCliDescriptorStream(int descriptor) : FDescriptor(descriptor) {
    struct stat info {};
    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        FRegular = true;
        const off_t here = lseek(descriptor, 0, SEEK_CUR);
        FPosition = here < 0 ? 0 : here;
    }
}

int64_t TqmCliDescriptorStream::Read(void* buffer, int64_t count) {
    for (;;) {
        const ssize_t n = ::read(FDescriptor, buffer, size_t(count));
        if (n >= 0) {
            FPosition += n;
            return n;
        }
        if (errno != EINTR)
            throw EReadError("Stream read error. " + ErrnoText(errno), errno);
    }
}

int64_t TqmCliDescriptorStream::Write(const void* buffer, int64_t count) {
    for (;;) {
        const ssize_t n = ::write(FDescriptor, buffer, size_t(count));
        if (n >= 0) {
            FPosition += n;
            return n;
        }
        if (errno != EINTR)
            throw EWriteError("Stream write error. " + ErrnoText(errno), errno);
    }
}

int64_t TqmCliDescriptorStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (origin == soCurrent && offset == 0)
        return FPosition;
    if (!FRegular)
        throw EStreamError("Standard input or output cannot be repositioned");
    const int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    const off_t result = lseek(FDescriptor, offset, whence);
    if (result < 0)
        throw EStreamError("Seek error. " + ErrnoText(errno), errno);
    FPosition = result;
    return FPosition;
}

int64_t TqmCliDescriptorStream::Size() {
    if (!FRegular)
        return FPosition;
    struct stat info {};
    if (fstat(FDescriptor, &info) != 0)
        throw EStreamError("Stream size error. " + ErrnoText(errno), errno);
    return info.st_size;
}

TqmCliInput OpenCliInput(const std::string& fileName) {
    TqmCliInput input;
    if (fileName.empty() || fileName == "-") {
        auto stream = std::make_unique<TqmCliDescriptorStream>(STDIN_FILENO);
        if (stream->IsRegularFile())
            input.Size = stream->Size() - stream->Position();
        input.Stream = std::move(stream);
        return input;
    }
    auto file = std::make_unique<TFileStream>(fileName, fmOpenRead);
    input.Size = file->Size();
    input.Stream = std::move(file);
    return input;
}

std::unique_ptr<TStream> OpenCliOutput() {
    return std::make_unique<TqmCliDescriptorStream>(STDOUT_FILENO);
}
