/*
 * Keeps messages as single files in a Maildir directory and hands them back in the form used on
 * the wire. Files hold bare LF line ends, while callers give and get CR LF; ToFileForm and
 * ToWireForm convert between the two. Deliver writes into tmp and links the finished file into
 * new, so a reader of new finds only complete messages. List gathers new and cur into entries,
 * whose paths Read and Remove then use. Create must have made the folders before the first
 * Deliver.
 */
#include "postgauge/sandbox/qmMaildir.h"

#include "postgauge/sandbox/qmSandboxServer.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace qm {

namespace {

[[noreturn]] void RaiseMaildirError(const std::string& AWhat, const std::string& APath, int ACode) {
    throw EqmSandboxError(AWhat + " " + APath + ": " + GetSystemErrorText(ACode), ACode);
}

void MakeDirectory(const std::string& APath) {
    // An existing directory is accepted, so Create can be repeated. Only one level is made: the
    // parent must already exist.
    if (mkdir(APath.c_str(), 0700) != 0 && errno != EEXIST)
        RaiseMaildirError("Cannot create", APath, errno);
}

// The host part of a unique name, with the characters a Maildir name cannot
// carry replaced.
std::string HostPart() {
    // The zeroed buffer and the length one short of it keep the name terminated even when the host
    // name is cut off.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == 0)
        return "localhost";
    std::string host = name;
    // A slash would split the path, and a comma or colon would end the unique id early in
    // UniqueIdOf: "a:b" becomes "a_b".
    for (char& c : host)
        if (c == '/' || c == ':' || c == ',')
            c = '_';
    return host;
}

// The id stays the same when sizes or flags follow it: "X,S=10,W=12:2,S" gives "X". A name with
// neither mark is its own id.
std::string UniqueIdOf(const std::string& AName) {
    return AName.substr(0, AName.find_first_of(",:"));
}

// The wire size recorded as ",W=n" in a name, if any.
std::optional<int64_t> RecordedSize(const std::string& AName) {
    size_t at = AName.find(",W=");
    if (at == std::string::npos)
        return std::nullopt;
    int64_t size = 0;
    size_t i = at + 3;
    // Without a digit after the mark there is no size, and ListFolder measures the file instead.
    // Reading stops at the first other character, so ",W=120:2,S" gives 120.
    if (i >= AName.size() || !std::isdigit(static_cast<unsigned char>(AName[i])))
        return std::nullopt;
    for (; i < AName.size() && std::isdigit(static_cast<unsigned char>(AName[i])); ++i)
        size = size * 10 + (AName[i] - '0');
    return size;
}

std::optional<std::string> ReadFile(const std::string& APath) {
    std::ifstream file(APath, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    // An empty file inserts nothing and sets the fail bit of content, yet str() still returns an
    // empty string, so empty and unreadable stay distinct.
    content << file.rdbuf();
    return content.str();
}

// A write may take only part of the data, so the loop goes on from what is done. On failure the
// descriptor is closed and the file removed here, and the caller must do neither; on success the
// descriptor stays open.
void WriteAll(int AFd, const std::string& AData, const std::string& APath) {
    size_t done = 0;
    while (done < AData.size()) {
        ssize_t written = write(AFd, AData.data() + done, AData.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, since close and unlink may change errno.
            int code = errno;
            close(AFd);
            unlink(APath.c_str());
            RaiseMaildirError("Cannot write", APath, code);
        }
        done += size_t(written);
    }
}

void ListFolder(const std::string& AFolder, std::vector<TqmMaildirEntry>& AEntries) {
    DIR* dir = opendir(AFolder.c_str());
    // A folder that cannot be opened adds no entries and raises nothing.
    if (!dir)
        return;
    while (dirent* item = readdir(dir)) {
        std::string name = item->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        TqmMaildirEntry entry;
        entry.Path = AFolder + "/" + name;
        entry.UniqueId = UniqueIdOf(name);
        // The recorded size saves reading the file. A name without one costs a full read and
        // conversion, and a file that can no longer be read is left out.
        if (auto size = RecordedSize(name)) {
            entry.Size = *size;
        } else if (auto content = ReadFile(entry.Path)) {
            entry.Size = int64_t(ToWireForm(*content).size());
        } else {
            continue;
        }
        AEntries.push_back(std::move(entry));
    }
    closedir(dir);
}

} // namespace

// Drops a CR only where an LF follows, so a lone CR survives, and ends any non-empty text with an
// LF.
std::string ToFileForm(const std::string& AWire) {
    std::string file;
    file.reserve(AWire.size());
    for (size_t i = 0; i < AWire.size(); ++i) {
        if (AWire[i] == '\r' && i + 1 < AWire.size() && AWire[i + 1] == '\n')
            continue;
        file += AWire[i];
    }
    if (!file.empty() && file.back() != '\n')
        file += '\n';
    return file;
}

std::string ToWireForm(const std::string& AFile) {
    std::string wire;
    // Room for one added CR per 32 bytes is only a guess; the string grows if there are more.
    wire.reserve(AFile.size() + AFile.size() / 32);
    for (size_t i = 0; i < AFile.size(); ++i) {
        // An LF that already has its CR gets no second one, so text already in wire form passes
        // unchanged.
        if (AFile[i] == '\n' && (i == 0 || AFile[i - 1] != '\r'))
            wire += '\r';
        wire += AFile[i];
    }
    return wire;
}

TqmMaildir::TqmMaildir(std::string ADirectory) : FDirectory(std::move(ADirectory)) {}

void TqmMaildir::Create() {
    MakeDirectory(FDirectory);
    for (const char* sub : {"/tmp", "/new", "/cur"})
        MakeDirectory(FDirectory + sub);
}

std::string TqmMaildir::NewUniqueName() {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Fixed-width fields, so that names sort in arrival order.
    char unique[96];
    // Second 1700000000, microsecond 42 and sequence 7 in process 99 give
    // "1700000000.M000042Q00000007P99." and the host. The sequence separates names made within one
    // microsecond, the process id those of different processes.
    std::snprintf(unique, sizeof(unique), "%010lld.M%06ldQ%08llu", (long long)now.tv_sec,
                  (long)now.tv_usec, (unsigned long long)++FSequence);
    return std::string(unique) + "P" + std::to_string(getpid()) + "." + HostPart();
}

std::string TqmMaildir::Deliver(const std::string& AMessage) {
    std::string content = ToFileForm(AMessage);
    // Measured on the file form, not on AMessage, because a final LF may have been added. The text
    // a, CR LF, b is stored in 4 bytes and goes out in 6, so its name ends in ",S=4,W=6".
    std::string wireSize = std::to_string(ToWireForm(content).size());
    for (;;) {
        std::string unique = NewUniqueName();
        std::string name = unique + ",S=" + std::to_string(content.size()) + ",W=" + wireSize;
        std::string temporary = FDirectory + "/tmp/" + name;
        // O_EXCL makes a name already taken fail with EEXIST, and the loop then tries a fresh one.
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            RaiseMaildirError("Cannot create", temporary, errno);
        }
        WriteAll(fd, content, temporary);
        if (close(fd) != 0) {
            int code = errno;
            unlink(temporary.c_str());
            RaiseMaildirError("Cannot write", temporary, code);
        }
        // link() refuses to replace a message that happens to have the same name.
        std::string final = FDirectory + "/new/" + name;
        int linked = link(temporary.c_str(), final.c_str());
        // Kept before unlink can change it. The temporary name goes in either case; after EEXIST
        // the message is written again under a new name.
        int code = errno;
        unlink(temporary.c_str());
        if (linked == 0)
            return unique;
        if (code != EEXIST)
            RaiseMaildirError("Cannot deliver", final, code);
    }
}

std::vector<TqmMaildirEntry> TqmMaildir::List() const {
    std::vector<TqmMaildirEntry> entries;
    ListFolder(FDirectory + "/new", entries);
    ListFolder(FDirectory + "/cur", entries);
    // The two folders are merged by unique id, so a message keeps its place when it moves from new
    // to cur.
    std::sort(
        entries.begin(), entries.end(),
        [](const TqmMaildirEntry& a, const TqmMaildirEntry& b) { return a.UniqueId < b.UniqueId; });
    return entries;
}

// The path dates from List, so a message moved or removed since then gives no value.
std::optional<std::string> TqmMaildir::Read(const TqmMaildirEntry& AEntry) {
    auto content = ReadFile(AEntry.Path);
    if (!content)
        return std::nullopt;
    return ToWireForm(*content);
}

bool TqmMaildir::Remove(const TqmMaildirEntry& AEntry) {
    return unlink(AEntry.Path.c_str()) == 0;
}

} // namespace qm
