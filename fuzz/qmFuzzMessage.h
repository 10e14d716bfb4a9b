#pragma once
// A message whose attachments are kept in memory: what parsing decodes is
// handed back when the message is composed again.

#include "mail/qmMailMessage.h"

#include <map>
#include <memory>
#include <string>

class TqmFuzzAttachments {
public:
    void Attach(TqmMailMessage& AMessage) {
        AMessage.OnSaveAttachment = [](TqmMailMessage*, TqmAttachmentBody*, std::string&,
                                       std::unique_ptr<TStream>& AData, bool& AHandled) {
            AData = std::make_unique<TMemoryStream>();
            AHandled = true;
        };
        AMessage.OnAttachmentSaved = [this](TqmMailMessage*, TqmAttachmentBody* ABody,
                                            const std::string&, TStream* AData) {
            FData[ABody] = static_cast<TMemoryStream*>(AData)->DataString();
        };
        AMessage.OnLoadAttachment = [this](TqmMailMessage*, TqmAttachmentBody* ABody, std::string&,
                                           std::unique_ptr<TStream>& AData, bool& AHandled) {
            auto stream = std::make_unique<TMemoryStream>();
            if (const auto found = FData.find(ABody); found != FData.end())
                stream->WriteString(found->second);
            stream->SetPosition(0);
            AData = std::move(stream);
            AHandled = true;
        };
    }

private:
    std::map<const TqmAttachmentBody*, std::string> FData;
};

// No message in a target may be larger: deeper nesting than this allows is a
// known stack overflow that the parser's depth bound is to end.
constexpr size_t FuzzMessageMaxSize = 16 * 1024;
