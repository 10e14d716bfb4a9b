#pragma once
// Streams over standard input and output for the subcommands, the rule for
// opening an input (a FILE argument, or standard input for none or "-") and
// the files results are written to.

#include "postgauge/core/qmStreams.h"

#include <memory>
#include <optional>
#include <string>

// A stream over a descriptor it does not own (0 or 1). Reading and writing
// retry interrupted calls. Position counts the bytes moved; Size is the file's
// size when the descriptor is a regular file and otherwise the bytes moved so
// far (a pipe's length is unknown). Only the position can be asked for on a
// pipe: any other seek raises EStreamError.
class TqmCliDescriptorStream : public qm::TStream {
public:
    explicit TqmCliDescriptorStream(int descriptor);

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, qm::TSeekOrigin origin) override;
    int64_t Size() override;

    // True when the descriptor is a regular file (its size is known).
    bool IsRegularFile() const { return FRegular; }

protected:
    int FDescriptor;

private:
    bool FRegular = false;
    int64_t FPosition = 0;
};

// Standard input as a stream that can go back: itself when it is a regular
// file, else a private unnamed temporary file that it is copied into, read
// once from start to end (a pipe).
std::unique_ptr<qm::TStream> OpenSeekableStandardInput();

// An input for a subcommand.
struct TqmCliInput {
    std::unique_ptr<qm::TStream> Stream;
    int64_t Size = -1; // bytes left to read, -1 when unknown (a pipe)
};

// Opens fileName, or standard input when it is empty or "-".
TqmCliInput OpenCliInput(const std::string& fileName);
// The whole of fileName, or of standard input for "-" (EFOpenError when the
// file cannot be opened).
std::string ReadInputBytes(const std::string& fileName);
// A stream over standard output.
std::unique_ptr<qm::TStream> OpenCliOutput();

// A private file (mode 0600) under the temporary directory, or named after
// pattern (ending in XXXXXX), removed when the object goes. Raises
// EFOpenError when it cannot be created.
class TqmPrivateTempFile {
public:
    explicit TqmPrivateTempFile(std::string pattern = {});
    ~TqmPrivateTempFile();
    TqmPrivateTempFile(const TqmPrivateTempFile&) = delete;
    TqmPrivateTempFile& operator=(const TqmPrivateTempFile&) = delete;

    const std::string& Path() const { return FPath; }
    // The file was renamed: nothing is left to remove.
    void Release() { FPath.clear(); }

private:
    std::string FPath;
};

// The file a result is written to: a regular file (or a new one) is written
// beside itself and renamed over the old one once whole, so that a run that
// fails leaves it as it was; another kind (a device, a pipe) is written
// straight. Without a name, a private temporary file.
class TqmCliTargetFile {
public:
    explicit TqmCliTargetFile(const std::string& fileName);

    // Where the result is once Finish has run.
    const std::string& Path() const { return FOutput.empty() ? FTemporary->Path() : FOutput; }
    // The stream to write to, created on first use.
    qm::TStream& Stream();
    // The result is whole: the file takes it, with the mode it had or a new
    // file's. Raises EFOpenError when it cannot.
    void Finish();

private:
    std::string FOutput;
    std::optional<TqmPrivateTempFile> FTemporary;
    std::unique_ptr<qm::TFileStream> FStream;
};

// A file created new for a result (opened with O_EXCL); the descriptor is
// owned.
class TqmCliNewFileStream : public qm::TStream {
public:
    explicit TqmCliNewFileStream(int handle) : FHandle(handle) {}
    ~TqmCliNewFileStream() override;
    TqmCliNewFileStream(const TqmCliNewFileStream&) = delete;
    TqmCliNewFileStream& operator=(const TqmCliNewFileStream&) = delete;
    // Reads nothing: the file is only written.
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, qm::TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;

private:
    int FHandle;
};
