#pragma once
// Small helpers for the DKIM and RSA tests: a private temporary directory, files
// of bytes, and the reference tools (openssl, dkimpy) run through the shell.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/wait.h>

#include "postgauge/dkim/qmRsaKey.h"
#include "postgauge/security/qmCryptUtils.h"
#include "postgauge/text/qmTranslator.h"

namespace qmtest {

// Removed with everything in it when the object goes.
class TTempDir {
public:
    TTempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-dkim-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            FPath = pattern;
    }
    ~TTempDir() {
        std::error_code ignored;
        if (!FPath.empty())
            std::filesystem::remove_all(FPath, ignored);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

inline void WriteBytes(const std::string& fileName, const qm::TqmByteArray& bytes) {
    std::ofstream out(fileName, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void WriteText(const std::string& fileName, const std::string& text) {
    std::ofstream out(fileName, std::ios::binary);
    out << text;
}

inline std::string ReadText(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline qm::TqmByteArray ReadBytes(const std::string& fileName) {
    const std::string text = ReadText(fileName);
    return qm::TqmByteArray(text.begin(), text.end());
}

inline qm::TqmByteArray Bytes(std::string_view text) {
    return qm::TqmByteArray(text.begin(), text.end());
}

// Runs a shell command; its standard output, the exit status in status.
inline std::string Run(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

inline std::string Quote(const std::string& text) {
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

inline bool HaveOpenSsl() {
    int status = 0;
    Run("openssl version >/dev/null 2>&1", status);
    return status == 0;
}

// The system's Python, which has Debian's python3-dkim (a Python of another
// installation first on PATH would not); empty when dkimpy is missing.
inline std::string DkimPython() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        int status = 0;
        Run(std::string(python) + " -c 'import dkim' >/dev/null 2>&1", status);
        if (status == 0)
            return python;
    }
    return {};
}

// A 2048-bit key made once per test program by the openssl tool, in a private
// directory: key.pem (PKCS #8), private.der (PKCS #1), public.der (PKCS #1),
// spki.der and public.pem (SubjectPublicKeyInfo), modulus.hex. Null without
// the tool.
inline const TTempDir* OpenSslKeyFiles() {
    static const std::unique_ptr<TTempDir> dir = [] {
        auto made = std::make_unique<TTempDir>();
        const std::string pem = Quote(made->File("key.pem"));
        int status = 0;
        Run("openssl genrsa -out " + pem + " 2048 2>/dev/null && openssl rsa -in " + pem +
                " -traditional -outform DER -out " + Quote(made->File("private.der")) +
                " 2>/dev/null && openssl rsa -in " + pem + " -RSAPublicKey_out -outform DER -out " +
                Quote(made->File("public.der")) + " 2>/dev/null && openssl rsa -in " + pem +
                " -pubout -outform DER -out " + Quote(made->File("spki.der")) +
                " 2>/dev/null && openssl rsa -in " + pem + " -pubout -out " +
                Quote(made->File("public.pem")) + " 2>/dev/null && openssl rsa -in " + pem +
                " -noout -modulus | sed 's/^Modulus=//' | tr -d '\\n' > " +
                Quote(made->File("modulus.hex")),
            status);
        return status == 0 ? std::move(made) : nullptr;
    }();
    return dir.get();
}

// The operation raises "A key is required to complete the operation" (-4).
template <class Operation> void ExpectKeyRequired(Operation operation) {
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const qm::EqmCryptError& e) {
        EXPECT_EQ(e.ErrorCode(), qm::CRYPT_ERR_KEY_REQUIRED);
        EXPECT_STREQ(e.what(), "A key is required to complete the operation");
    }
}

inline std::string SourceFile(const std::string& relative) {
    return std::string(QM_SOURCE_DIR) + "/" + relative;
}

} // namespace qmtest

#define REQUIRE_OPENSSL_TOOL()                                                                     \
    if (!qmtest::HaveOpenSsl() || qmtest::OpenSslKeyFiles() == nullptr) {                          \
        GTEST_SKIP() << "the openssl tool is not installed";                                       \
    }
