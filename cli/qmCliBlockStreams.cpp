/*
 * Overlaps file reading and writing with the caller's work by giving each object a thread of its
 * own, with shared state guarded by FLock and changes announced through FChanged. In the two
 * streams, blocks circulate: one is taken free or newly made, filled, queued, used up by the other
 * side and put back on the free list, which bounds the memory in use. The batch reader queues
 * whole files instead, in list order. Errors caught in a thread are stored and raised again on the
 * caller's side. Each destructor sets FStopping, wakes the thread and joins it before the members
 * go.
 */
#include "cli/qmCliBlockStreams.h"

#include "cli/qmCliStreams.h"
#include "postgauge/core/qmExceptions.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <utility>

using namespace qm;

namespace {

constexpr size_t blockSize = 1 << 20;
// Each block goes out in writes of this size, as cat writes: with writes of a
// whole block the page cache takes large folios, whose first use cost more
// than the copy itself on the machines measured.
constexpr size_t writeSize = 128 * 1024;
// Blocks in flight between the caller and the thread: enough for one side to
// run ahead while the other works on a block.
constexpr size_t maxBlocks = 4;

// Whether the stream is over a regular file, whose reads and writes never wait
// on a peer.
bool IsRegularFile(TStream& stream) {
    // Accepted by its type alone, with no system call.
    if (dynamic_cast<TqmCliNewFileStream*>(&stream))
        return true;
    if (const auto* descriptor = dynamic_cast<TqmCliDescriptorStream*>(&stream))
        return descriptor->IsRegularFile();
    if (const auto* file = dynamic_cast<TFileStream*>(&stream)) {
        // A failed fstat counts as not regular, which selects the plain pass-through without a
        // thread.
        struct stat info {};
        return fstat(file->Handle(), &info) == 0 && S_ISREG(info.st_mode);
    }
    return false;
}

// Takes a free block, or a new one while fewer than maxBlocks exist; waits
// otherwise (the caller holds lock).
TqmCliBlock TakeBlock(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                      std::vector<TqmCliBlock>& free, size_t& blocks, const bool& stopping) {
    // Stopping also ends the wait, and then a block may be made past the limit; Fill checks
    // FStopping right after and discards it.
    changed.wait(lock, [&] { return stopping || !free.empty() || blocks < maxBlocks; });
    if (!free.empty()) {
        TqmCliBlock block = std::move(free.back());
        free.pop_back();
        block.Size = 0;
        return block;
    }
    ++blocks;
    return {std::make_unique_for_overwrite<char[]>(blockSize), 0};
}

} // namespace

// Position and size are asked for before the thread starts, because from then on the source is
// used by that thread alone. Without a thread, FThread stays unjoinable, which the other methods
// test to pass calls on.
TqmCliReadAheadStream::TqmCliReadAheadStream(std::unique_ptr<TStream> source)
    : FSource(std::move(source)) {
    if (!IsRegularFile(*FSource))
        return;
    FPosition = FSource->Position();
    FSize = FSource->Size();
    FThread = std::thread([this] { Fill(); });
}

TqmCliReadAheadStream::~TqmCliReadAheadStream() {
    if (!FThread.joinable())
        return;
    {
        // Set under the lock, so that the thread cannot check the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    FChanged.notify_all();
    FThread.join();
}

void TqmCliReadAheadStream::Fill() {
    for (;;) {
        TqmCliBlock block;
        {
            std::unique_lock lock(FLock);
            block = TakeBlock(lock, FChanged, FFree, FBlocks, FStopping);
            if (FStopping)
                return;
        }
        size_t got = 0;
        try {
            while (got < blockSize) {
                const int64_t n = FSource->Read(block.Data.get() + got, int64_t(blockSize - got));
                if (n <= 0)
                    break;
                got += size_t(n);
            }
        } catch (...) {
            // An exception leaving a thread's function would terminate the program, so it is kept
            // for Read. The bytes got before it are still queued.
            std::lock_guard lock(FLock);
            FError = std::current_exception();
        }
        block.Size = got;
        {
            std::lock_guard lock(FLock);
            if (got > 0)
                FFilled.push_back(std::move(block));
            // Set under the same lock as the last push, so that Read cannot see the end before the
            // last bytes.
            FEnded = got < blockSize || FError;
        }
        FChanged.notify_all();
        if (got < blockSize || FError)
            return;
    }
}

// Copies across block borders until count is reached; a shorter result means the end or an error
// is next.
int64_t TqmCliReadAheadStream::Read(void* buffer, int64_t count) {
    if (!FThread.joinable())
        return FSource->Read(buffer, count);
    auto* out = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
        // Also true on the first call, when both are 0; the test of Data tells that case from a
        // used-up block, which goes back to the thread before waiting for the next.
        if (FOffset == FCurrent.Size) {
            std::unique_lock lock(FLock);
            if (FCurrent.Data) {
                FFree.push_back(std::move(FCurrent));
                FCurrent = {};
                FOffset = 0;
                FChanged.notify_all();
            }
            FChanged.wait(lock, [this] { return !FFilled.empty() || FEnded; });
            if (FFilled.empty()) {
                // Raised only when this call has no bytes to return. If 10 KiB precede the failure
                // and 64 KiB are asked for, the first call returns 10 KiB, the next raises, and
                // later ones return 0, as the exchange clears the error.
                if (FError && done == 0)
                    std::rethrow_exception(std::exchange(FError, nullptr));
                break;
            }
            FCurrent = std::move(FFilled.front());
            FFilled.pop_front();
            FOffset = 0;
        }
        const size_t n = std::min(size_t(count - done), FCurrent.Size - FOffset);
        std::memcpy(out + done, FCurrent.Data.get() + FOffset, n);
        FOffset += n;
        done += int64_t(n);
    }
    // Counts the bytes handed out, since the source's own position runs ahead of the caller.
    FPosition += done;
    return done;
}

int64_t TqmCliReadAheadStream::Write(const void*, int64_t) {
    throw EStreamError("The input cannot be written");
}

int64_t TqmCliReadAheadStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (!FThread.joinable())
        return FSource->Seek(offset, origin);
    if (origin == soCurrent && offset == 0)
        return FPosition;
    throw EStreamError("The input cannot be repositioned");
}

int64_t TqmCliReadAheadStream::Size() {
    return FThread.joinable() ? FSize : FSource->Size();
}

TqmCliWriteBehindStream::TqmCliWriteBehindStream(std::unique_ptr<TStream> destination)
    : FDestination(std::move(destination)) {
    if (!IsRegularFile(*FDestination))
        return;
    // Taken before the thread starts; Write adds to it, so an output that begins past 0 keeps
    // counting from there.
    FPosition = FDestination->Position();
    FThread = std::thread([this] { Drain(); });
}

// Hands off the partly filled block before stopping. Drain leaves only once the queue is empty, so
// the join waits for every queued block.
TqmCliWriteBehindStream::~TqmCliWriteBehindStream() {
    if (!FThread.joinable())
        return;
    if (FCurrent.Size > 0)
        HandOff();
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    FChanged.notify_all();
    FThread.join();
}

// After a write error it goes on taking blocks and freeing them unwritten; otherwise a Write
// waiting for a free block would never wake.
void TqmCliWriteBehindStream::Drain() {
    for (;;) {
        TqmCliBlock block;
        bool failed;
        {
            std::unique_lock lock(FLock);
            FChanged.wait(lock, [this] { return FStopping || !FQueue.empty(); });
            if (FQueue.empty())
                return;
            block = std::move(FQueue.front());
            FQueue.pop_front();
            // Marks the time when a block is in neither list. Without it Flush would find the
            // queue empty and return while the last block is still being written.
            FBusy = true;
            failed = bool(FError);
        }
        std::exception_ptr error;
        if (!failed) {
            try {
                // A full block goes out in eight writes; one of 300 KiB in writes of 128, 128 and
                // 44 KiB.
                for (size_t at = 0; at < block.Size; at += writeSize)
                    FDestination->WriteBuffer(block.Data.get() + at,
                                              int64_t(std::min(writeSize, block.Size - at)));
            } catch (...) {
                error = std::current_exception();
            }
        }
        {
            std::lock_guard lock(FLock);
            if (error)
                FError = error;
            FFree.push_back(std::move(block));
            FBusy = false;
        }
        FChanged.notify_all();
    }
}

// Queues the current block for the thread.
void TqmCliWriteBehindStream::HandOff() {
    {
        std::lock_guard lock(FLock);
        FQueue.push_back(std::move(FCurrent));
    }
    // Moving leaves the old Size behind; the reset brings it to 0, which Flush and the destructor
    // test.
    FCurrent = {};
    FChanged.notify_all();
}

// Leaves FError set, so that every later Write and Flush raises it again and Drain keeps skipping
// the writes.
void TqmCliWriteBehindStream::RaiseError() {
    std::lock_guard lock(FLock);
    if (FError)
        std::rethrow_exception(FError);
}

int64_t TqmCliWriteBehindStream::Read(void*, int64_t) {
    throw EStreamError("The output cannot be read");
}

// Copies the bytes, so the caller may reuse its buffer on return. With 1,000,000 bytes in the
// block, a write of 100,000 puts 48,576 there, hands it off and puts 51,424 in the next.
int64_t TqmCliWriteBehindStream::Write(const void* buffer, int64_t count) {
    if (!FThread.joinable())
        return FDestination->Write(buffer, count);
    RaiseError();
    const auto* in = static_cast<const char*>(buffer);
    size_t left = size_t(count);
    while (left > 0) {
        if (!FCurrent.Data) {
            std::unique_lock lock(FLock);
            // Waits while all four blocks are queued or being written, which holds a fast caller
            // to the speed of the disk.
            FCurrent = TakeBlock(lock, FChanged, FFree, FBlocks, FStopping);
        }
        const size_t n = std::min(left, blockSize - FCurrent.Size);
        std::memcpy(FCurrent.Data.get() + FCurrent.Size, in, n);
        FCurrent.Size += n;
        in += n;
        left -= n;
        // Handing off at once means the current block has room at the top of the loop, so n is
        // never 0.
        if (FCurrent.Size == blockSize)
            HandOff();
    }
    FPosition += count;
    return count;
}

int64_t TqmCliWriteBehindStream::Seek(int64_t offset, TSeekOrigin origin) {
    if (!FThread.joinable())
        return FDestination->Seek(offset, origin);
    if (origin == soCurrent && offset == 0)
        return FPosition;
    throw EStreamError("The output cannot be repositioned");
}

void TqmCliWriteBehindStream::Flush() {
    if (!FThread.joinable())
        return;
    if (FCurrent.Size > 0)
        HandOff();
    {
        std::unique_lock lock(FLock);
        // Waits for the thread's last write as well as the queue, so that RaiseError then sees the
        // outcome of everything given.
        FChanged.wait(lock, [this] { return FQueue.empty() && !FBusy; });
    }
    RaiseError();
}

namespace {

// Files held ahead of their turn; once that many are held, reading goes on
// when half are taken, so that the two sides wake each other seldom.
constexpr size_t filesAhead = 16;

// Asks by name, since opening a pipe could itself wait for a peer. A missing file is not regular
// either, so Next tries it and raises the error.
bool IsRegularFileName(const std::string& name) {
    struct stat info {};
    return name != "-" && !name.empty() && ::stat(name.c_str(), &info) == 0 &&
           S_ISREG(info.st_mode);
}

} // namespace

// Keeps a reference to files: the list must outlive this object and stay unchanged. The read
// function is called from the thread for regular files and from Next's caller for others, possibly
// at the same time.
TqmCliFilesReadAhead::TqmCliFilesReadAhead(const std::vector<std::string>& files,
                                           std::function<std::string(const std::string&)> read)
    : FFiles(files), FRead(std::move(read)) {
    FThread = std::thread([this] { Run(); });
}

TqmCliFilesReadAhead::~TqmCliFilesReadAhead() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    FChanged.notify_all();
    FThread.join();
}

void TqmCliFilesReadAhead::Run() {
    for (const std::string& name : FFiles) {
        {
            std::unique_lock lock(FLock);
            // Sleeps at 16 files held and resumes at 8, not after each one taken.
            if (FReady.size() >= filesAhead)
                FChanged.wait(lock,
                              [this] { return FStopping || FReady.size() <= filesAhead / 2; });
            if (FStopping)
                return;
        }
        TRead read;
        read.Deferred = !IsRegularFileName(name);
        if (!read.Deferred) {
            try {
                read.Bytes = FRead(name);
            } catch (...) {
                read.Error = std::current_exception();
            }
        }
        bool wanted;
        {
            std::lock_guard lock(FLock);
            FReady.push_back(std::move(read));
            // Next waits only on an empty queue, so only the push that makes it 1 has anyone to
            // wake.
            wanted = FReady.size() == 1;
        }
        if (wanted)
            FChanged.notify_all();
    }
}

// Run queues one entry for each name, failed and deferred ones included, so FNext and the front of
// the queue stay on the same file.
std::string TqmCliFilesReadAhead::Next() {
    if (FNext >= FFiles.size())
        throw EStreamError("No file is left to read");
    TRead read;
    bool halfTaken;
    {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [this] { return !FReady.empty(); });
        read = std::move(FReady.front());
        FReady.pop_front();
        // The queue shrinks one at a time, so a waiting Run is sure to see it pass 8; at other
        // sizes no wake-up is needed.
        halfTaken = FReady.size() == filesAhead / 2;
    }
    if (halfTaken)
        FChanged.notify_all();
    const std::string& name = FFiles[FNext++];
    if (read.Deferred)
        return FRead(name);
    if (read.Error)
        std::rethrow_exception(read.Error);
    // A member is not moved implicitly on return; without the move the whole file would be copied.
    return std::move(read.Bytes);
}
