// Sends one short message through an SMTP server, the way a project that
// installed Post Gauge would: send_one HOST PORT SUBJECT

#include "postgauge/core/qmVersion.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmSmtp.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: send_one HOST PORT SUBJECT\n");
        return 64;
    }
    qm::TqmMailMessage message;
    // BuildMessage starts from an empty message: addresses and subject go after it.
    message.BuildMessage(std::string("Sent with Post Gauge ") + qm::VersionText + ".", "",
                         std::vector<std::string>{}, std::vector<std::string>{});
    message.From().SetFullAddress("Consumer <consumer@example.test>");
    message.ToList().AddAddress("postmaster@example.test");
    message.SetSubject(argv[3]);

    qm::TqmSmtp smtp;
    smtp.SetServer(argv[1]);
    smtp.SetPort(std::stoi(argv[2]));
    try {
        smtp.Open();
        smtp.Send(&message);
        smtp.Close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "send_one: %s\n", e.what());
        return 1;
    }
    return 0;
}
