#pragma once
// Whole-file reads and writes for the tests of the mail subcommands.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string ReadFile(const std::filesystem::path& APath) {
    std::ifstream in(APath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::filesystem::path& APath, const std::string& AText) {
    std::ofstream(APath, std::ios::binary) << AText;
}
