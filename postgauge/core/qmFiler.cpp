/*
 * Creates objects by class name and writes and reads values as tagged text lines. TWriter sends
 * one line per value to its stream. TReader keeps one line of lookahead: Peek fills FLine,
 * NextValue and EndOfList inspect it, and the Read methods consume it by clearing FHaveLine. The
 * class registry stands apart from both and is guarded by its own mutex.
 */
#include "postgauge/core/qmFiler.h"

#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmStreams.h"

#include <charconv>
#include <map>
#include <mutex>

namespace qm {

namespace {

struct Registry {
    std::mutex Lock;
    std::map<std::string, TPersistentFactory> Factories;
};

// A local static is built on first use, so classes can be registered during static initialization
// in other source files, whatever their order.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

// A raw line break would end the value early, so both break characters are escaped. The backslash
// is doubled to keep Unescape unambiguous.
std::string Escape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Unescape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        // Any character other than r or n stands for itself, which also turns a doubled backslash
        // back into one.
        out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
    }
    return out;
}

[[noreturn]] void InvalidValue() {
    throw EReadError("Invalid property value");
}

} // namespace

void RegisterClass(const std::string& className, TPersistentFactory factory) {
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.Lock);
    // Registering a name again replaces the earlier factory.
    registry.Factories[className] = std::move(factory);
}

bool IsClassRegistered(const std::string& className) {
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.Lock);
    return registry.Factories.count(className) != 0;
}

std::unique_ptr<TPersistent> CreateRegisteredClass(const std::string& className) {
    // The factory is copied out under the lock and called after it is released. std::mutex is not
    // recursive, so a factory that creates or registers another class would otherwise lock up.
    TPersistentFactory factory;
    {
        auto& registry = TheRegistry();
        std::lock_guard lock(registry.Lock);
        const auto it = registry.Factories.find(className);
        if (it == registry.Factories.end())
            throw EClassNotFound("Class " + className + " not found");
        factory = it->second;
    }
    return factory();
}

void TWriter::WriteLine(const std::string& line) {
    FStream.WriteString(line + "\n");
}
void TWriter::WriteString(const std::string& value) {
    WriteLine("S:" + Escape(value));
}
void TWriter::WriteInteger(int64_t value) {
    WriteLine("I:" + std::to_string(value));
}
void TWriter::WriteBoolean(bool value) {
    WriteLine(value ? "B:1" : "B:0");
}
void TWriter::WriteFloat(double value) {
    char buffer[64];
    // to_chars gives the shortest text that reads back as the same double, and it ignores the
    // locale: 0.1 becomes F:0.1.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    WriteLine("F:" + std::string(buffer, result.ptr));
}
void TWriter::WriteIdent(const std::string& ident) {
    // Identifiers go out unescaped and ReadIdent returns them as they are, so they must not
    // contain a line break.
    WriteLine("N:" + ident);
}
void TWriter::WriteListBegin() {
    WriteLine("[");
}
void TWriter::WriteListEnd() {
    WriteLine("]");
}

const std::string& TReader::Peek() {
    if (!FHaveLine) {
        FLine.clear();
        char c;
        bool any = false;
        // Reads byte by byte so that nothing after the line break is taken from the stream. A last
        // line without a break still counts as a line.
        while (FStream.Read(&c, 1) == 1) {
            any = true;
            if (c == '\n')
                break;
            FLine += c;
        }
        // The marker has no tag and is no bracket, so NextValue reports vaNull for it and the Read
        // methods throw.
        if (!any)
            FLine = "\x01"; // end of data
        FHaveLine = true;
    }
    return FLine;
}

std::string TReader::Take(char tag) {
    const std::string& line = Peek();
    // A wrong tag throws before the line is consumed, so the caller can still read the value as
    // its real type.
    if (line.size() < 2 || line[0] != tag || line[1] != ':')
        InvalidValue();
    FHaveLine = false;
    return line.substr(2);
}

TValueType TReader::NextValue() {
    const std::string& line = Peek();
    if (line == "[")
        return vaList;
    if (line == "]")
        return vaListEnd;
    if (line.size() >= 2 && line[1] == ':') {
        switch (line[0]) {
        case 'S':
            return vaString;
        case 'I':
            return vaInteger;
        case 'B':
            return vaBoolean;
        case 'F':
            return vaFloat;
        case 'N':
            return vaIdent;
        }
    }
    return vaNull;
}

std::string TReader::ReadString() {
    return Unescape(Take('S'));
}

int64_t TReader::ReadInteger() {
    const std::string text = Take('I');
    int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: 12x stops at the x and is refused, as are values beyond 64
    // bits.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        InvalidValue();
    return value;
}

bool TReader::ReadBoolean() {
    const std::string text = Take('B');
    if (text != "0" && text != "1")
        InvalidValue();
    return text == "1";
}

double TReader::ReadFloat() {
    const std::string text = Take('F');
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc())
        InvalidValue();
    return value;
}

std::string TReader::ReadIdent() {
    return Take('N');
}

void TReader::ReadListBegin() {
    if (Peek() != "[")
        InvalidValue();
    FHaveLine = false;
}

void TReader::ReadListEnd() {
    if (Peek() != "]")
        InvalidValue();
    FHaveLine = false;
}

bool TReader::EndOfList() {
    const std::string& line = Peek();
    // Counting the end of data as the end of a list lets a loop over items stop on truncated
    // input; ReadListEnd then throws.
    return line == "]" || line == "\x01";
}

} // namespace qm
