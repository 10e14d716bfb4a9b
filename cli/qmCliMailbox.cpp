#include "cli/qmCliMailbox.h"

#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStreams.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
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

// AData into the new file AFile named AName, flushed; removed on failure.
void WriteAndFlush(TDescriptor& AFile, const std::string& AName, std::string_view AData) {
    if (!WriteAll(AFile.Handle(), AData) || ::fsync(AFile.Handle()) != 0 || AFile.Release() != 0) {
        const int error = errno;
        ::unlink(AName.c_str());
        RaiseFileError("Cannot write file", AName, error);
    }
}

// A new file AName (never one that exists) with AData, written and flushed.
void WriteNewFile(const std::string& AName, std::string_view AData) {
    TDescriptor file(::open(AName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.Handle() < 0)
        RaiseFileError("Cannot create file", AName, errno);
    WriteAndFlush(file, AName, AData);
}

// A new file beside AFileName with AData, written and flushed; its name.
std::string WriteTemporaryBeside(const std::string& AFileName, std::string_view AData) {
    std::string name = AFileName + ".XXXXXX";
    TDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
    if (file.Handle() < 0)
        RaiseFileError("Cannot create file", name, errno);
    WriteAndFlush(file, name, AData);
    return name;
}

std::string JoinLines(const TStrings& ALines) {
    std::string text;
    for (int i = 0; i < ALines.Count(); ++i) {
        text += ALines[i];
        text += '\n';
    }
    return text;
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

    void Deliver(const TStrings& ALines) override {
        const std::string name = UniqueName();
        const std::string temporary = FDir + "/tmp/" + name;
        const std::string final = FDir + "/new/" + name;
        WriteNewFile(temporary, JoinLines(ALines));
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

bool IsFromLine(std::string_view ALine) {
    while (!ALine.empty() && ALine.front() == '>')
        ALine.remove_prefix(1);
    return ALine.substr(0, 5) == "From ";
}

// "From MAILER-DAEMON Fri Dec 25 06:48:58 2026", the time in UTC.
std::string MboxFromLine() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &utc);
    return std::string("From MAILER-DAEMON ") + date;
}

// The mboxrd form of a message: a "From " line, the lines with LF and a '>'
// more before each line that reads ">*From ", and an empty line.
std::string MboxrdEntry(const TStrings& ALines, const std::string& AFromLine) {
    std::string text = AFromLine + "\n";
    for (int i = 0; i < ALines.Count(); ++i) {
        if (IsFromLine(ALines[i]))
            text += '>';
        text += ALines[i];
        text += '\n';
    }
    text += '\n';
    return text;
}

class TMbox : public TqmCliMailbox {
public:
    explicit TMbox(std::string AFileName) : FFileName(std::move(AFileName)) {}

    void Deliver(const TStrings& ALines) override {
        const std::string entry = MboxrdEntry(ALines, MboxFromLine());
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
        if (!WriteAll(file.Handle(), entry) || ::fsync(file.Handle()) != 0) {
            const int error = errno;
            // A part of a message would corrupt the next one's start.
            if (S_ISREG(info.st_mode) && ::ftruncate(file.Handle(), info.st_size) == 0)
                ::fsync(file.Handle());
            RaiseFileError("Cannot write file", FFileName, error);
        }
        if (file.Release() != 0)
            RaiseFileError("Cannot write file", FFileName, errno);
    }

private:
    std::string FFileName;
};

} // namespace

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
