#include "cli/qmCliMailbox.h"

#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStreams.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace qm;

namespace {

[[noreturn]] void RaiseFileError(const std::string& AWhat, const std::string& AName, int AError) {
    throw EqmError(AWhat + " \"" + AName + "\". " + std::strerror(AError), AError);
}

// Owns a descriptor.
class TDescriptor {
public:
    explicit TDescriptor(int AHandle) : FHandle(AHandle) {}
    ~TDescriptor() {
        if (FHandle >= 0)
            ::close(FHandle);
    }
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;

    int Handle() const { return FHandle; }
    // Closes now, so that a failing close is seen.
    int Release() { return ::close(std::exchange(FHandle, -1)); }

private:
    int FHandle;
};

// Writes all of AData; false with errno set on failure.
bool WriteAll(int AHandle, std::string_view AData) {
    while (!AData.empty()) {
        const ssize_t written = ::write(AHandle, AData.data(), AData.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        AData.remove_prefix(size_t(written));
    }
    return true;
}

// A directory's entries are durable only once the directory is flushed too.
void SyncDirectory(const std::string& ADir) {
    TDescriptor dir(::open(ADir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Handle() < 0 || ::fsync(dir.Handle()) != 0)
        RaiseFileError("Cannot flush directory", ADir, errno);
}

// Writes into a descriptor; false with errno set on failure.
using TWriter = std::function<bool(int AHandle)>;

// The new file AFile named AName written by AWrite and flushed; removed on failure.
void WriteAndFlush(TDescriptor& AFile, const std::string& AName, const TWriter& AWrite) {
    bool written = false;
    try {
        written = AWrite(AFile.Handle());
    } catch (...) {
        ::unlink(AName.c_str());
        throw;
    }
    if (!written || ::fsync(AFile.Handle()) != 0 || AFile.Release() != 0) {
        const int error = errno;
        ::unlink(AName.c_str());
        RaiseFileError("Cannot write file", AName, error);
    }
}

// A new file AName (never one that exists) written by AWrite and flushed.
void WriteNewFile(const std::string& AName, const TWriter& AWrite) {
    TDescriptor file(::open(AName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.Handle() < 0)
        RaiseFileError("Cannot create file", AName, errno);
    WriteAndFlush(file, AName, AWrite);
}

// A new file beside AFileName with AData, written and flushed; its name.
std::string WriteTemporaryBeside(const std::string& AFileName, std::string_view AData) {
    std::string name = AFileName + ".XXXXXX";
    TDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
    if (file.Handle() < 0)
        RaiseFileError("Cannot create file", name, errno);
    WriteAndFlush(file, name, [AData](int AHandle) { return WriteAll(AHandle, AData); });
    return name;
}

bool IsFromLine(std::string_view ALine) {
    while (!ALine.empty() && ALine.front() == '>')
        ALine.remove_prefix(1);
    return ALine.substr(0, 5) == "From ";
}

// Writes the rest of AMessage to AHandle with every line ending in LF (the
// last one too), and with AQuoteFrom a '>' more before each line that reads
// ">*From " (mboxrd). Read and written in blocks; a line longer than a block
// goes in parts. False with errno set when a write fails.
bool WriteAsLfLines(TStream& AMessage, int AHandle, bool AQuoteFrom) {
    constexpr size_t blockSize = 1 << 20;
    std::vector<char> buffer(blockSize);
    std::string out;
    out.reserve(blockSize + blockSize / 4);
    size_t kept = 0;       // the unfinished line at the front of the buffer
    bool lineStart = true; // no part of that line went out yet
    for (;;) {
        const int64_t count = AMessage.Read(buffer.data() + kept, int64_t(blockSize - kept));
        const bool end = count <= 0;
        std::string_view data(buffer.data(), kept + (end ? 0 : size_t(count)));
        for (;;) {
            const void* lf = std::memchr(data.data(), '\n', data.size());
            // The last line ends with the message; a full buffer goes as a part.
            const bool part = !lf && !end && data.size() == blockSize;
            if (!lf && !(end && !data.empty()) && !part)
                break;
            size_t length = lf ? size_t(static_cast<const char*>(lf) - data.data()) : data.size();
            // A part keeps a CR at its end back: its LF may follow.
            if (part && data[length - 1] == '\r')
                --length;
            std::string_view line = data.substr(0, length);
            if (!part && !line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (AQuoteFrom && lineStart && IsFromLine(line))
                out += '>';
            out += line;
            if (!part)
                out += '\n';
            lineStart = !part;
            data.remove_prefix(std::min(data.size(), length + (lf ? 1 : 0)));
            if (part)
                break;
        }
        if (out.size() >= blockSize || end) {
            if (!WriteAll(AHandle, out))
                return false;
            out.clear();
        }
        if (end)
            return true;
        std::memmove(buffer.data(), data.data(), data.size());
        kept = data.size();
    }
}

// The host name as a maildir name may hold it: '/' and ':' escaped.
std::string MaildirHostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return "localhost";
    std::string name;
    for (const char* c = host; *c; ++c) {
        if (*c == '/')
            name += "\\057";
        else if (*c == ':')
            name += "\\072";
        else
            name += *c;
    }
    return name;
}

class TMaildir : public TqmCliMailbox {
public:
    explicit TMaildir(std::string ADir) : FDir(std::move(ADir)) {
        for (const char* sub : {"", "/tmp", "/new", "/cur"}) {
            const std::string path = FDir + sub;
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                RaiseFileError("Cannot create directory", path, errno);
        }
    }

    void Deliver(TStream& AMessage) override {
        const std::string name = UniqueName();
        const std::string temporary = FDir + "/tmp/" + name;
        const std::string final = FDir + "/new/" + name;
        WriteNewFile(temporary,
                     [&](int AHandle) { return WriteAsLfLines(AMessage, AHandle, false); });
        // link, not rename: a name in new is never replaced.
        if (::link(temporary.c_str(), final.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            RaiseFileError("Cannot deliver into", final, error);
        }
        ::unlink(temporary.c_str());
        SyncDirectory(FDir + "/new");
    }

private:
    // Seconds, microseconds, process and a counter: unique on this host.
    std::string UniqueName() {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto micro = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        return std::to_string(micro / 1000000) + ".M" + std::to_string(micro % 1000000) + "P" +
               std::to_string(::getpid()) + "Q" + std::to_string(++FCount) + "." + FHost;
    }

    std::string FDir;
    std::string FHost = MaildirHostName();
    unsigned FCount = 0;
};

// "From MAILER-DAEMON Fri Dec 25 06:48:58 2026", the time in UTC.
std::string MboxFromLine() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &utc);
    return std::string("From MAILER-DAEMON ") + date;
}

class TMbox : public TqmCliMailbox {
public:
    explicit TMbox(std::string AFileName) : FFileName(std::move(AFileName)) {}

    // The mboxrd form: a "From " line, the message's lines with LF, quoted,
    // and an empty line.
    void Deliver(TStream& AMessage) override {
        TDescriptor file(
            ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (file.Handle() < 0)
            RaiseFileError("Cannot open file", FFileName, errno);
        // The lock mail readers and delivery agents take (fcntl), held until close.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        while (::fcntl(file.Handle(), F_SETLKW, &lock) != 0)
            if (errno != EINTR)
                RaiseFileError("Cannot lock file", FFileName, errno);
        struct stat info {};
        if (::fstat(file.Handle(), &info) != 0)
            RaiseFileError("Cannot read file", FFileName, errno);
        // A part of a message would corrupt the next one's start.
        auto takeBack = [&] {
            if (S_ISREG(info.st_mode) && ::ftruncate(file.Handle(), info.st_size) == 0)
                ::fsync(file.Handle());
        };
        const int handle = file.Handle();
        bool written = false;
        try {
            written = WriteAll(handle, MboxFromLine() + "\n") &&
                      WriteAsLfLines(AMessage, handle, true) && WriteAll(handle, "\n") &&
                      ::fsync(handle) == 0;
        } catch (...) {
            takeBack();
            throw;
        }
        if (!written) {
            const int error = errno;
            takeBack();
            RaiseFileError("Cannot write file", FFileName, error);
        }
        if (file.Release() != 0)
            RaiseFileError("Cannot write file", FFileName, errno);
    }

private:
    std::string FFileName;
};

} // namespace

void TqmCliMailbox::Deliver(const TStrings& ALines) {
    std::string text;
    for (int i = 0; i < ALines.Count(); ++i) {
        text += ALines[i];
        text += '\n';
    }
    TMemoryStream message(text);
    Deliver(message);
}

std::unique_ptr<TqmCliMailbox> CreateCliMaildir(const std::string& ADir) {
    return std::make_unique<TMaildir>(ADir);
}

std::unique_ptr<TqmCliMailbox> CreateCliMbox(const std::string& AFileName) {
    return std::make_unique<TMbox>(AFileName);
}

TqmCliFetchState::TqmCliFetchState(std::string AFileName) : FFileName(std::move(AFileName)) {
    if (!std::filesystem::exists(FFileName))
        return;
    const std::string text = ReadFileBytes(FFileName);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            FUids.insert(text.substr(start, end - start));
        start = end + 1;
    }
}

void TqmCliFetchState::Add(const std::string& AUid) {
    FUids.insert(AUid);
    Save();
}

void TqmCliFetchState::Save() const {
    std::string text;
    for (const std::string& uid : FUids)
        text += uid + "\n";
    ReplaceCliFile(FFileName, text);
}

void ReplaceCliFile(const std::string& AFileName, std::string_view AText) {
    const std::string temporary = WriteTemporaryBeside(AFileName, AText);
    if (::rename(temporary.c_str(), AFileName.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        RaiseFileError("Cannot replace file", AFileName, error);
    }
    const std::string dir = std::filesystem::path(AFileName).parent_path().string();
    SyncDirectory(dir.empty() ? "." : dir);
}
