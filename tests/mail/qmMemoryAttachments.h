#pragma once
// Attachments kept in memory by name for the message tests: parsed data is
// stored here and composed data comes from here, so that a message can be
// parsed and saved again without files.

#include "postgauge/core/qmStreams.h"
#include "postgauge/mail/qmMailMessage.h"

#include <map>
#include <memory>
#include <string>

class TqmMemoryAttachments {
public:
    void Attach(qm::TqmMailMessage& AMessage) {
        AMessage.OnSaveAttachment = [](qm::TqmMailMessage*, qm::TqmAttachmentBody*, std::string&,
                                       std::unique_ptr<qm::TStream>& AData,
                                       bool&) { AData = std::make_unique<qm::TMemoryStream>(); };
        AMessage.OnAttachmentSaved = [this](qm::TqmMailMessage*, qm::TqmAttachmentBody*,
                                            const std::string& AFileName, qm::TStream* AData) {
            Files[AFileName] = static_cast<qm::TMemoryStream*>(AData)->DataString();
        };
        AMessage.OnLoadAttachment = [this](qm::TqmMailMessage*, qm::TqmAttachmentBody*,
                                           std::string& AFileName,
                                           std::unique_ptr<qm::TStream>& AData, bool& Handled) {
            AData = std::make_unique<qm::TMemoryStream>(Files[AFileName]);
            Handled = true;
        };
    }
    std::map<std::string, std::string> Files;
};
