#pragma once
// JSON output of the commands.

#include <string>
#include <string_view>

// A JSON string; bytes that are not UTF-8 become U+FFFD.
std::string Json(std::string_view AText);
