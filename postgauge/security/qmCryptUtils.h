#pragma once
// The error convention of the cryptographic layer and its buffer type.

#include <string>

#include "postgauge/core/qmExceptions.h"
#include "postgauge/text/qmUtils.h"

namespace qm {

// A failing cryptographic call. ErrorCode is OpenSSL's packed error code, or the
// errno value when OpenSSL reported a system error.
class EqmCryptError : public EqmError {
public:
    using EqmError::EqmError;
};

// The text for a code as RaiseCryptError produces it: OpenSSL's error string, or
// the errno text; "<functionName> error - <code>" when there is none.
std::string GetCryptErrorText(int code, const std::string& functionName);

// Takes the most recent OpenSSL error of this thread as the code, clears the
// thread's error queue and raises EqmCryptError with the text for the code.
[[noreturn]] void RaiseCryptError(const std::string& functionName);
[[noreturn]] void RaiseCryptErrorCode(const std::string& message, int code);

// The code RaiseCryptError would use, without raising; the queue is cleared.
int TakeLastCryptError();

// The buffer for values the cryptographic calls write (hash values, key blobs).
class TqmCryptData : public TqmBinaryData {
public:
    TqmCryptData() = default;
    explicit TqmCryptData(int size) { Reallocate(size); }
    ~TqmCryptData() override { Clear(); }

protected:
    void Deallocate(uint8_t*& block) override { TqmBinaryData::Deallocate(block); }
    void Allocate(uint8_t*& block, int size) override { TqmBinaryData::Allocate(block, size); }
};

} // namespace qm
