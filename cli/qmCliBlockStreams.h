#pragma once
// Streams for "postgauge encode" and "postgauge decode" over regular files:
// reading runs ahead and writing runs behind in a thread of their own, in
// blocks of 1 MiB, so that the file system's copies overlap with the coding.
// Over anything else (a pipe, a terminal) they pass each call straight on, so
// that no thread is left waiting on a peer that stops.

#include "postgauge/core/qmStreams.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One block in flight, its bytes left uninitialized until used.
struct TqmCliBlock {
    std::unique_ptr<char[]> Data;
    size_t Size = 0;
};

// Reads source from its position to its end. A read error is raised by the
// Read that reaches it. Only the position can be asked for (Seek raises
// EStreamError otherwise); Size is the source's, taken at the start.
class TqmCliReadAheadStream : public qm::TStream {
public:
    explicit TqmCliReadAheadStream(std::unique_ptr<qm::TStream> source);
    ~TqmCliReadAheadStream() override;
    TqmCliReadAheadStream(const TqmCliReadAheadStream&) = delete;
    TqmCliReadAheadStream& operator=(const TqmCliReadAheadStream&) = delete;

    int64_t Read(void* buffer, int64_t count) override;
    // Raises EStreamError: the stream only reads.
    int64_t Write(const void* buffer, int64_t count) override;
    int64_t Seek(int64_t offset, qm::TSeekOrigin origin) override;
    int64_t Size() override;

private:
    void Fill();

    std::unique_ptr<qm::TStream> FSource;
    int64_t FPosition = 0;
    int64_t FSize = 0;
    TqmCliBlock FCurrent;
    size_t FOffset = 0;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TqmCliBlock> FFilled;
    std::vector<TqmCliBlock> FFree;
    size_t FBlocks = 0;
    bool FEnded = false;
    bool FStopping = false;
    std::exception_ptr FError;
    std::thread FThread;
};

// Writes to destination. A write error is raised by the Write or Flush after
// it (later data is dropped); the destructor still writes what was given, but
// drops any error.
class TqmCliWriteBehindStream : public qm::TStream {
public:
    explicit TqmCliWriteBehindStream(std::unique_ptr<qm::TStream> destination);
    ~TqmCliWriteBehindStream() override;
    TqmCliWriteBehindStream(const TqmCliWriteBehindStream&) = delete;
    TqmCliWriteBehindStream& operator=(const TqmCliWriteBehindStream&) = delete;

    // Raises EStreamError: the stream only writes.
    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void* buffer, int64_t count) override;
    // Only the position (the bytes written) can be asked for.
    int64_t Seek(int64_t offset, qm::TSeekOrigin origin) override;
    // Returns once everything given is written; raises the first write error.
    void Flush();

private:
    void Drain();
    void HandOff();
    void RaiseError();

    std::unique_ptr<qm::TStream> FDestination;
    int64_t FPosition = 0;
    TqmCliBlock FCurrent;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TqmCliBlock> FQueue;
    std::vector<TqmCliBlock> FFree;
    size_t FBlocks = 0;
    bool FBusy = false;
    bool FStopping = false;
    std::exception_ptr FError;
    std::thread FThread;
};

// Reads the files of a batch ahead of their turn, in a thread of its own, so
// that the system's file work overlaps with what is done with each: at most a
// few files are held at once. Next hands them out in order; a file that could
// not be read raises its error there. Only regular files are read ahead: any
// other (standard input as "-", a pipe) is read by Next itself, so that no
// thread is left waiting on a peer.
class TqmCliFilesReadAhead {
public:
    TqmCliFilesReadAhead(const std::vector<std::string>& files,
                         std::function<std::string(const std::string&)> read);
    ~TqmCliFilesReadAhead();
    TqmCliFilesReadAhead(const TqmCliFilesReadAhead&) = delete;
    TqmCliFilesReadAhead& operator=(const TqmCliFilesReadAhead&) = delete;

    // The bytes of the next file.
    std::string Next();

private:
    struct TRead {
        std::string Bytes;
        std::exception_ptr Error;
        // Not a regular file: Next reads it.
        bool Deferred = false;
    };
    void Run();

    const std::vector<std::string>& FFiles;
    std::function<std::string(const std::string&)> FRead;
    size_t FNext = 0;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TRead> FReady;
    bool FStopping = false;
    std::thread FThread;
};
