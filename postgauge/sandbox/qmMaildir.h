#pragma once
// A Maildir: messages delivered through tmp/ into new/, listed from new/ and
// cur/ in arrival order. Files hold LF line ends; sizes are given as served
// over the wire (CRLF line ends), which the file name records (",W=").

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// One message file of a Maildir.
struct TqmMaildirEntry {
    std::string Path;     // the file, new/ or cur/
    std::string UniqueId; // the name up to its first ',' or ':'
    int64_t Size = 0;     // the size with CRLF line ends
};

// A Maildir (tmp/, new/, cur/) the sandbox delivers to and serves from.
class TqmMaildir {
public:
    // Names the directory; nothing is made until Create.
    explicit TqmMaildir(std::string ADirectory);

    // The directory.
    const std::string& Directory() const { return FDirectory; }

    // Makes the directory and its tmp/, new/ and cur/ (mode 0700) where missing;
    // raises EqmSandboxError when it cannot.
    void Create();

    // Stores a message given in wire form (lines ending in CRLF or LF); returns
    // its unique id. Raises EqmSandboxError when the file cannot be written.
    std::string Deliver(const std::string& AMessage);

    // The messages of new/ and cur/ in arrival order; empty when the directory
    // does not exist.
    std::vector<TqmMaildirEntry> List() const;

    // The message in wire form (CRLF line ends); nothing when it is gone.
    static std::optional<std::string> Read(const TqmMaildirEntry& AEntry);
    // Removes the message; false when it was already gone.
    static bool Remove(const TqmMaildirEntry& AEntry);

private:
    std::string NewUniqueName();

    std::string FDirectory;
    std::atomic<uint64_t> FSequence{0};
};

// Converts LF or CRLF line ends to LF, the form of the files.
std::string ToFileForm(const std::string& AWire);
// Converts LF line ends to CRLF (a lone CR stays).
std::string ToWireForm(const std::string& AFile);

} // namespace qm
