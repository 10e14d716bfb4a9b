#pragma once
// The attachment the demo sends when the user has none (a small zip archive
// with one text file), and the check that a chosen attachment can be read.

#include <string>

// The archive's bytes: a stored (uncompressed) zip holding "PostGauge.txt".
std::string DefaultAttachmentData();
// Writes DefaultAttachmentData to APath unless a file is there; true when it
// wrote one. Raises EqmError when the file cannot be written.
bool EnsureDefaultAttachment(const std::string& APath);
// Raises EqmError naming APath when it is not a file this process can read,
// so that a send is refused before it connects.
void CheckAttachmentReadable(const std::string& APath);
