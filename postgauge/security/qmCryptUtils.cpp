/*
 * Turns a failed OpenSSL call into an EqmCryptError with a readable text. A raise takes the newest
 * error from the thread's queue, reduces it to one int code and builds the text from that code
 * alone, so errno values and packed errors must stay distinguishable by size.
 */
#include "postgauge/security/qmCryptUtils.h"

#include <openssl/err.h>

#include <cstdio>

namespace qm {

namespace {

// OpenSSL packs a library number into bits 23 and up; smaller positive codes
// are errno values.
constexpr int FirstPackedCode = 1 << 23;

std::string OpenSslText(int code) {
    unsigned long packed = static_cast<unsigned long>(code);
    // Empty when OpenSSL knows no reason, so that the caller falls back to the function name and
    // number.
    if (ERR_reason_error_string(packed) == nullptr)
        return {};
    char buffer[256];
    ERR_error_string_n(packed, buffer, sizeof buffer);
    return buffer;
}

// Trailing control characters, blanks and dots go, as for system message texts.
std::string TrimMessage(std::string text) {
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.'))
        text.pop_back();
    size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) <= ' ')
        ++first;
    return text.substr(first);
}

} // namespace

std::string GetCryptErrorText(int code, const std::string& functionName) {
    std::string text;
    if (code > 0)
        text = TrimMessage(code < FirstPackedCode ? GetSystemErrorText(code) : OpenSslText(code));
    if (text.empty()) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, " error - %d", code);
        text = functionName + buffer;
    }
    return text;
}

int TakeLastCryptError() {
    unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (error == 0)
        return 0;
    // System errors come back as the bare errno, below FirstPackedCode, which later selects
    // GetSystemErrorText.
    if (ERR_SYSTEM_ERROR(error))
        return ERR_GET_REASON(error);
    // Dropping bit 31 keeps the code positive; GetCryptErrorText looks up no text for negative
    // codes.
    return static_cast<int>(error & 0x7FFFFFFF);
}

void RaiseCryptError(const std::string& functionName) {
    int code = TakeLastCryptError();
    RaiseCryptErrorCode(GetCryptErrorText(code, functionName), code);
}

void RaiseCryptErrorCode(const std::string& message, int code) {
    throw EqmCryptError(message, code);
}

} // namespace qm
