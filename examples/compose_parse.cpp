// Composes a message with a text and attachments, prints
// its source, then parses that source back and prints what it holds.
//
//   compose_parse FROM TO SUBJECT TEXT [FILE...]

#include "postgauge/mail/qmMailMessage.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace qm;

int main(int argc, char* argv[]) {
    if (argc < 5) {
        std::cerr << "usage: " << argv[0] << " FROM TO SUBJECT TEXT [FILE...]\n";
        return 2;
    }
    try {
        const std::string text = argv[4];
        const std::vector<std::string> files(argv + 5, argv + argc);

        TqmMailMessage composed;
        // BuildMessage starts from an empty message: set the header after it.
        composed.BuildMessage(text, "", {}, files);
        composed.From().SetFullAddress(argv[1]);
        composed.ToList().AddAddress(argv[2]);
        composed.SetSubject(argv[3]);
        const TStrings& source = composed.MessageSource();
        for (int i = 0; i < source.Count(); ++i)
            std::cout << source[i] << '\n';

        TqmMailMessage parsed;
        // Attachments are decoded into memory here; see retrieve_attachments
        // for files.
        parsed.OnSaveAttachment = [](TqmMailMessage*, TqmAttachmentBody*, std::string&,
                                     std::unique_ptr<TStream>& AData,
                                     bool&) { AData = std::make_unique<TMemoryStream>(); };
        std::vector<std::string> attachments;
        parsed.OnAttachmentSaved = [&](TqmMailMessage*, TqmAttachmentBody*,
                                       const std::string& AFileName, TStream* AData) {
            attachments.push_back(AFileName + " (" + std::to_string(AData->Size()) + " bytes)");
        };
        std::cout << "--- parsed ---\n";
        parsed.SetMessageSource(source);
        std::cout << "from: " << parsed.From().FullAddress() << '\n'
                  << "to: " << parsed.ToList().EmailAddresses() << '\n'
                  << "subject: " << parsed.Subject() << '\n';
        const TStrings& readable = parsed.MessageText();
        for (int i = 0; i < readable.Count(); ++i)
            std::cout << "text: " << readable[i] << '\n';
        for (const std::string& attachment : attachments)
            std::cout << "attachment: " << attachment << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "compose_parse failed: " << error.what() << '\n';
        return 1;
    }
}
