// Retrieves every message of a POP3 mailbox, over STLS, and saves the
// attachments of each into a directory.
//
//   POSTGAUGE_PASSWORD=... retrieve_attachments SERVER PORT USER DIRECTORY [CA-FILE]

#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/mail/qmPop3.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

using namespace qm;

namespace {

// The name a sender gave is outside input: it must not lead out of the
// directory or replace a file saved before.
std::string FreePath(const std::filesystem::path& ADirectory, const std::string& AFileName) {
    std::string name = NormalizeFileName(ExtractFileName(AFileName));
    if (name == "." || name == "..")
        name = "_";
    std::filesystem::path path = ADirectory / name;
    for (int number = 1; std::filesystem::exists(path); ++number)
        path = ADirectory / (std::to_string(number) + "-" + name);
    return path.string();
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 5 || argc > 6) {
        std::cerr << "usage: POSTGAUGE_PASSWORD=... " << argv[0]
                  << " SERVER PORT USER DIRECTORY [CA-FILE]\n";
        return 2;
    }
    const char* password = std::getenv("POSTGAUGE_PASSWORD");
    const std::filesystem::path directory = argv[4];
    try {
        TqmPop3 pop3;
        pop3.SetServer(argv[1]);
        pop3.SetPort(std::stoi(argv[2]));
        pop3.SetUserName(argv[3]);
        pop3.SetPassword(password ? password : "");
        pop3.SetUseTLS(ctExplicit);
        if (argc == 6)
            pop3.SetCAFile(argv[5]);

        TqmMailMessage message;
        // Each attachment is decoded straight into a file of its own.
        message.OnSaveAttachment = [&](TqmMailMessage*, TqmAttachmentBody*, std::string& AFileName,
                                       std::unique_ptr<TStream>& AData, bool&) {
            const std::string path = FreePath(directory, AFileName);
            AData = std::make_unique<TFileStream>(path, fmCreate);
            std::cout << "saved " << path << '\n';
        };

        pop3.Open();
        const int count = pop3.MessageCount();
        for (int index = 1; index <= count; ++index)
            pop3.Retrieve(index, &message);
        pop3.Close();
        std::cout << count << " messages\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "retrieve failed: " << error.what() << '\n';
        return 1;
    }
}
