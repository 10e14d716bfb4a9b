#pragma once
// The root of the suite's exceptions.

#include <stdexcept>
#include <string>

namespace qm {

// Every suite exception derives from EqmError and carries an integer code:
// negative codes are the suite's own, positive ones are system (errno) codes.
class EqmError : public std::runtime_error {
public:
    // An error with message and errorCode.
    explicit EqmError(const std::string& message, int errorCode = 0)
        : std::runtime_error(message), FErrorCode(errorCode) {}

    // The code of the error; 0 when it has none.
    int ErrorCode() const { return FErrorCode; }

private:
    int FErrorCode;
};

// Raised by the stream and list classes of the core layer.
class EStreamError : public EqmError {
public:
    using EqmError::EqmError;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EListError : public EqmError {
public:
    using EqmError::EqmError;
};
class EConvertError : public EqmError {
public:
    using EqmError::EqmError;
};
class EClassNotFound : public EqmError {
public:
    using EqmError::EqmError;
};

} // namespace qm
