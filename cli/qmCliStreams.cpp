/*
 * Presents standard input and output as streams and writes output files through temporary ones. A
 * descriptor stream can seek only on a regular file, so input from a pipe is first copied to a
 * temporary file where a caller has to go back. An output file is created by TqmCliTargetFile,
 * filled through Stream and put in place by Finish. Without Finish, a target that is written
 * through a temporary file stays as it was.
 */
#include "cli/qmCliStreams.h"

#include "postgauge/core/qmExceptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace qm;

namespace {

// Relies on the strerror_r that returns a pointer, which need not point into buffer, so the
// returned value is used. It is copied into the string before buffer goes away.
std::string ErrnoText(int code) {
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}

} // namespace

TqmCliDescriptorStream::TqmCliDescriptorStream(int descriptor) : FDescriptor(descriptor) {
    struct stat info {};
    if (fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode)) {
        FRegular = true;
        // A shell may hand over a file that was partly read, so the position starts at the
        // descriptor's offset and not at zero.
        const off_t here = lseek(descriptor, 0, SEEK_CUR);
        FPosition = here < 0 ? 0 : here;
    }
}

int64_t TqmCliDescriptorStream::Read(void* buffer, int64_t count) {
    for (;;) {
        // May return fewer bytes than asked for, as pipes often do; 0 means the end. A call broken
        // off by a signal is repeated, so callers do not see it as an error.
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
    // Asking for the position needs no lseek, so it works on a pipe as well, where bytes are only
    // counted.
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
    // A pipe has no length, so the bytes moved so far are given instead.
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
        // Only what is left to read counts: a file of 1000 bytes already read up to 200 gives 800.
        // For a pipe, Size keeps its initial value.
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

namespace {

// A descriptor stream that owns its descriptor.
class TqmCliOwnedDescriptorStream : public TqmCliDescriptorStream {
public:
    using TqmCliDescriptorStream::TqmCliDescriptorStream;
    // Needed for the spool file, which nothing else would close. The base class is also used on
    // standard input and output, which this program did not open.
    ~TqmCliOwnedDescriptorStream() override { ::close(FDescriptor); }
    TqmCliOwnedDescriptorStream(const TqmCliOwnedDescriptorStream&) = delete;
    TqmCliOwnedDescriptorStream& operator=(const TqmCliOwnedDescriptorStream&) = delete;
};

// A file no other process can open: unnamed where the file system allows.
int PrivateTemporaryFile() {
    const char* dir = std::getenv("TMPDIR");
    const std::string folder = dir && *dir ? dir : "/tmp";
    // With O_TMPFILE the file never has a name. Where that fails, a named file is made and
    // unlinked at once. Either way the space is freed when the descriptor is closed, even after a
    // crash.
    int handle = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (handle >= 0)
        return handle;
    std::string pattern = folder + "/postgauge-XXXXXX";
    handle = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (handle < 0)
        throw EFOpenError("Cannot create a temporary file in " + folder + ". " + ErrnoText(errno),
                          errno);
    ::unlink(pattern.c_str());
    return handle;
}

} // namespace

std::unique_ptr<TStream> OpenSeekableStandardInput() {
    auto input = std::make_unique<TqmCliDescriptorStream>(STDIN_FILENO);
    // A regular file can seek already and is used as it is, from its current offset. Otherwise all
    // input is read up to its end before this returns.
    if (input->IsRegularFile())
        return input;
    const int handle = PrivateTemporaryFile();
    auto spool = std::make_unique<TqmCliOwnedDescriptorStream>(handle);
    char buffer[64 << 10];
    for (int64_t count; (count = input->Read(buffer, sizeof buffer)) > 0;)
        spool->WriteBuffer(buffer, count);
    // Writing left the position at the end, where a reader would find nothing.
    spool->SetPosition(0);
    return spool;
}

std::string ReadInputBytes(const std::string& fileName) {
    // Unlike in OpenCliInput, only "-" means standard input here; an empty name is passed on as a
    // file name.
    if (fileName != "-")
        return ReadFileBytes(fileName);
    TqmCliDescriptorStream input(STDIN_FILENO);
    std::string text;
    char buffer[64 << 10];
    for (int64_t count; (count = input.Read(buffer, sizeof buffer)) > 0;)
        text.append(buffer, size_t(count));
    return text;
}

std::unique_ptr<TStream> OpenCliOutput() {
    return std::make_unique<TqmCliDescriptorStream>(STDOUT_FILENO);
}

TqmPrivateTempFile::TqmPrivateTempFile(std::string pattern) {
    if (pattern.empty())
        pattern = (std::filesystem::temp_directory_path() / "postgauge-XXXXXX").string();
    // Replaces the X's in pattern by the name it chose and creates the file, so the name is taken
    // from then on. Only the path is kept; the file is opened again by whoever writes it.
    const int handle = ::mkstemp(pattern.data());
    if (handle < 0)
        throw EFOpenError("Cannot create file \"" + pattern + "\". " + std::strerror(errno), errno);
    ::close(handle);
    FPath = pattern;
}

TqmPrivateTempFile::~TqmPrivateTempFile() {
    if (!FPath.empty())
        ::unlink(FPath.c_str());
}

TqmCliTargetFile::TqmCliTargetFile(const std::string& fileName) : FOutput(fileName) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(FOutput, error);
    // With no name, the output stays in a temporary file. A new or regular target gets one beside
    // it, in the same folder, because rename cannot cross file systems. Anything else, such as
    // /dev/null, is written directly, as a rename would replace the device.
    if (FOutput.empty())
        FTemporary.emplace();
    else if (!std::filesystem::exists(status) || std::filesystem::is_regular_file(status))
        FTemporary.emplace(FOutput + ".XXXXXX");
}

TStream& TqmCliTargetFile::Stream() {
    // Opened at the first call and then shared, so later calls go on writing where the earlier
    // ones stopped.
    if (!FStream)
        FStream =
            std::make_unique<TFileStream>(FTemporary ? FTemporary->Path() : FOutput, fmCreate);
    return *FStream;
}

namespace {

// What a file created now gets: 0666 less the umask.
mode_t NewFileMode() {
    // The mask can be read only by setting it, so it is put back at once. It belongs to the whole
    // process. With a mask of 022 the result is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

void TqmCliTargetFile::Finish() {
    // Closes the file first, so that everything is written before it takes the target's name.
    FStream.reset();
    if (FOutput.empty() || !FTemporary)
        return;
    struct stat old {};
    // The temporary file was created for its owner alone, so it needs the mode of the file it
    // replaces, or that of a new file.
    const mode_t mode = ::stat(FOutput.c_str(), &old) == 0 ? old.st_mode & 07777 : NewFileMode();
    if (::chmod(FTemporary->Path().c_str(), mode) != 0 ||
        ::rename(FTemporary->Path().c_str(), FOutput.c_str()) != 0)
        throw EFOpenError("Cannot create file \"" + FOutput + "\". " + std::strerror(errno), errno);
    // The path now belongs to the finished output, so the destructor must no longer delete it. If
    // a step above failed, it still removes the temporary file.
    FTemporary->Release();
}

TqmCliNewFileStream::~TqmCliNewFileStream() {
    ::close(FHandle);
}

// This stream is for writing, so a reader finds its end at once.
int64_t TqmCliNewFileStream::Read(void*, int64_t) {
    return 0;
}

int64_t TqmCliNewFileStream::Write(const void* buffer, int64_t count) {
    const ssize_t n = ::write(FHandle, buffer, size_t(count));
    if (n < 0)
        throw EWriteError("Stream write error", errno);
    return n;
}

int64_t TqmCliNewFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    return ::lseek(FHandle, offset,
                   origin == soBeginning ? SEEK_SET
                   : origin == soCurrent ? SEEK_CUR
                                         : SEEK_END);
}

void TqmCliNewFileStream::SetSize(int64_t newSize) {
    // Cuts the file or extends it with zero bytes; the write position does not move.
    if (::ftruncate(FHandle, newSize) != 0)
        throw EWriteError("Stream write error", errno);
}
