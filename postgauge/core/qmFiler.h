#pragma once
// Stored forms: the class registry and a small line-based value format.
//
// Each value is one line: "S:" string (with \\, \r, \n escaped), "I:" integer,
// "B:" 0 or 1, "F:" float, "N:" identifier, "[" list start, "]" list end.

#include "postgauge/core/qmComponent.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm {

class TStream;

using TPersistentFactory = std::function<std::unique_ptr<TPersistent>()>;

// The process-wide class registry for stored forms.
void RegisterClass(const std::string& className, TPersistentFactory factory);
bool IsClassRegistered(const std::string& className);
// Raises EClassNotFound "Class <name> not found" for an unknown name.
std::unique_ptr<TPersistent> CreateRegisteredClass(const std::string& className);

class TWriter {
public:
    explicit TWriter(TStream& stream) : FStream(stream) {}

    void WriteString(const std::string& value);
    void WriteInteger(int64_t value);
    void WriteBoolean(bool value);
    void WriteFloat(double value);
    void WriteIdent(const std::string& ident);
    void WriteListBegin();
    void WriteListEnd();

private:
    void WriteLine(const std::string& line);
    TStream& FStream;
};

enum TValueType { vaNull, vaString, vaInteger, vaBoolean, vaFloat, vaIdent, vaList, vaListEnd };

class TReader {
public:
    explicit TReader(TStream& stream) : FStream(stream) {}

    // Raise EReadError "Invalid property value" when the next value has another type.
    std::string ReadString();
    int64_t ReadInteger();
    bool ReadBoolean();
    double ReadFloat();
    std::string ReadIdent();
    void ReadListBegin();
    void ReadListEnd();
    // True when the next value closes a list (or nothing is left).
    bool EndOfList();
    TValueType NextValue();

private:
    const std::string& Peek();
    std::string Take(char tag);
    TStream& FStream;
    std::string FLine;
    bool FHaveLine = false;
};

} // namespace qm
