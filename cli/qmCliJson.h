#pragma once
// JSON output of the commands: one document on standard output per run, kept
// apart from the progress and messages on standard error.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace qm {
class TqmCertificate;
}

// Keys stay in the order they were set, as a reader of the output expects.
using TqmCliJson = nlohmann::ordered_json;

// A JSON string; bytes that are not UTF-8 become U+FFFD.
std::string Json(std::string_view AText);
// ADocument as text, indented by AIndent (-1: on one line, ", " and ": "
// between the items); bytes that are not UTF-8 become U+FFFD.
std::string JsonText(const TqmCliJson& ADocument, int AIndent = 2);
// Writes ADocument and a line end on standard output.
void PrintJson(const TqmCliJson& ADocument, int AIndent = 2);

// The fields of a certificate, named as "cert show" names them ("IssuedTo", ...).
TqmCliJson CertificateJson(const qm::TqmCertificate& ACertificate);
