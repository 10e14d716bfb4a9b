// Parse, save and parse again: the second parse gives the same part tree
// (the class, content type and nesting of every body) as the first.
// Options: byte 0 bits 0-3 the message CharSet.

#include "postgauge/text/qmUtils.h"
#include "qmFuzz.h"
#include "qmFuzzMessage.h"

#include <string>
#include <vector>

using namespace qm;

namespace {

std::string BodyClass(const TqmMessageBody& ABody) {
    if (dynamic_cast<const TqmMultipartBody*>(&ABody))
        return "multipart";
    if (dynamic_cast<const TqmImageBody*>(&ABody))
        return "image";
    if (dynamic_cast<const TqmAttachmentBody*>(&ABody))
        return "attachment";
    if (dynamic_cast<const TqmTextBody*>(&ABody))
        return "text";
    return "other";
}

// One line per body: depth, class and content type.
void PartTree(const TqmMessageBodies& ABodies, int ADepth, std::vector<std::string>& ATree) {
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        ATree.push_back(std::string(size_t(ADepth) * 2, ' ') + BodyClass(body) + " " +
                        AsciiLowerCase(body.ContentType()));
        if (auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body))
            PartTree(multipart->Bodies(), ADepth + 1, ATree);
    }
}

std::vector<std::string> PartTree(const TqmMailMessage& AMessage) {
    std::vector<std::string> tree;
    PartTree(AMessage.Bodies(), 0, tree);
    return tree;
}

// A body without a content type is saved with the default one; a message
// without MIME fields carries no content types at all.
bool SameTree(const std::vector<std::string>& AFirst, const std::vector<std::string>& ASecond,
              bool AMime) {
    if (AFirst.size() != ASecond.size())
        return false;
    for (size_t i = 0; i < AFirst.size(); ++i) {
        // Depth and class, up to the blank before the content type.
        const std::string shape = AFirst[i].substr(0, AFirst[i].rfind(' ') + 1);
        if (ASecond[i].rfind(shape, 0) != 0)
            return false;
        if (AMime && shape != AFirst[i] && AFirst[i] != ASecond[i])
            return false;
    }
    return true;
}

std::string Text(const std::vector<std::string>& ATree) {
    std::string text;
    for (const std::string& line : ATree)
        text += line + "\n";
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    if (ASize > FuzzMessageMaxSize)
        return 0;
    TqmFuzzInput input(AData, ASize);
    const char* charSet = FuzzCharSet(input.Option() & 0x0F);
    // A message source holds no NUL (binary data is always encoded); the
    // parser's handling of one is the mime_message target's.
    if (input.Rest().find('\0') != std::string_view::npos)
        return 0;
    TqmFuzzAttachments attachments;
    TqmMailMessage first;
    attachments.Attach(first);
    first.SetCharSet(charSet);
    std::vector<std::string> tree;
    std::string saved;
    try {
        first.SetMessageSource(FuzzLines(input.Rest()));
        tree = PartTree(first);
        saved = first.MessageSource().Text();
    } catch (const EqmError&) {
        return 0;
    }
    TqmFuzzAttachments again;
    TqmMailMessage second;
    again.Attach(second);
    second.SetCharSet(charSet);
    FuzzDeclared([&] { second.SetMessageSource(FuzzLines(saved)); });
    const std::vector<std::string> secondTree = PartTree(second);
    FuzzCheck(SameTree(tree, secondTree, first.MessageFormat() == mfMIME),
              "the saved message parses into another part tree",
              "first:\n" + Text(tree) + "second:\n" + Text(secondTree) + "saved:\n" + saved);
    return 0;
}
