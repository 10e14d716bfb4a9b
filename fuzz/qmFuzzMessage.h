#pragma once
// A message whose attachments are kept in memory: what parsing decodes is
// handed back when the message is composed again.

#include "postgauge/mail/qmMailMessage.h"

#include <map>
#include <memory>
#include <string>

class TqmFuzzAttachments {
public:
    void Attach(qm::TqmMailMessage& AMessage) {
        AMessage.OnSaveAttachment = [](qm::TqmMailMessage*, qm::TqmAttachmentBody*, std::string&,
                                       std::unique_ptr<qm::TStream>& AData, bool& AHandled) {
            AData = std::make_unique<qm::TMemoryStream>();
            AHandled = true;
        };
        AMessage.OnAttachmentSaved = [this](qm::TqmMailMessage*, qm::TqmAttachmentBody* ABody,
                                            const std::string&, qm::TStream* AData) {
            FData[ABody] = static_cast<qm::TMemoryStream*>(AData)->DataString();
        };
        AMessage.OnLoadAttachment = [this](qm::TqmMailMessage*, qm::TqmAttachmentBody* ABody,
                                           std::string&, std::unique_ptr<qm::TStream>& AData,
                                           bool& AHandled) {
            auto stream = std::make_unique<qm::TMemoryStream>();
            if (const auto found = FData.find(ABody); found != FData.end())
                stream->WriteString(found->second);
            stream->SetPosition(0);
            AData = std::move(stream);
            AHandled = true;
        };
    }

private:
    std::map<const qm::TqmAttachmentBody*, std::string> FData;
};

// No message in a target may be larger: deeper nesting than this allows is a
// known stack overflow that the parser's depth bound is to end.
constexpr size_t FuzzMessageMaxSize = 16 * 1024;
