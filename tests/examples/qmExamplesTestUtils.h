#pragma once
// What the tests of the example programs share: the attachments of a stored
// message, decoded, and the run of an example with the account's password in
// its environment.

#include "postgauge/mail/qmMailMessage.h"
#include "sandbox/qmSandboxTestUtils.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Bytes of every value, so that an attachment carries each one.
inline std::string BinaryContent(size_t ASize, unsigned ASeed = 7) {
    std::string content(ASize, '\0');
    for (size_t i = 0; i < ASize; ++i)
        content[i] = char((i * ASeed + i / 256) & 0xff);
    return content;
}

// File name to decoded content of every attachment of a message's text.
inline std::map<std::string, std::string> AttachmentsOf(const std::string& AText) {
    std::map<std::string, std::string> attachments;
    qm::TqmMailMessage message;
    message.OnSaveAttachment = [](qm::TqmMailMessage*, qm::TqmAttachmentBody*, std::string&,
                                  std::unique_ptr<qm::TStream>& AData,
                                  bool&) { AData = std::make_unique<qm::TMemoryStream>(); };
    message.OnAttachmentSaved = [&](qm::TqmMailMessage*, qm::TqmAttachmentBody*,
                                    const std::string& AFileName, qm::TStream* AData) {
        attachments[AFileName] = std::string(static_cast<qm::TMemoryStream*>(AData)->View());
    };
    qm::TStringList lines;
    lines.SetText(AText);
    message.SetMessageSource(lines);
    return attachments;
}

// Runs an example; the password goes through the environment, as its users pass it.
inline TqmToolRun RunExample(const char* AProgram, const std::vector<std::string>& AArgs,
                             const std::vector<std::string>& AEnvironment = {}) {
    std::vector<std::string> command = {"env", std::string("POSTGAUGE_PASSWORD=") + TestPassword};
    command.insert(command.end(), AEnvironment.begin(), AEnvironment.end());
    command.push_back(AProgram);
    command.insert(command.end(), AArgs.begin(), AArgs.end());
    return RunTool(command);
}
