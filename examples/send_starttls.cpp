// Sends a message with a file attached, over SMTP upgraded with STARTTLS.
//
//   POSTGAUGE_PASSWORD=... send_starttls SERVER PORT USER FROM TO FILE [CA-FILE]
//
// CA-FILE: a PEM file of certificates to trust beside the system's, for a
// server with a private or self-signed certificate.

#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmSmtp.h"

#include <cstdlib>
#include <iostream>
#include <string>

using namespace qm;

int main(int argc, char* argv[]) {
    if (argc < 7 || argc > 8) {
        std::cerr << "usage: POSTGAUGE_PASSWORD=... " << argv[0]
                  << " SERVER PORT USER FROM TO FILE [CA-FILE]\n";
        return 2;
    }
    const char* password = std::getenv("POSTGAUGE_PASSWORD");
    try {
        TqmMailMessage message;
        // BuildMessage starts from an empty message: set the header after it.
        message.BuildMessage("The file is attached.", "", {}, {argv[6]});
        message.From().SetFullAddress(argv[4]);
        message.ToList().AddAddress(argv[5]);
        message.SetSubject("A file for you");

        TqmSmtp smtp;
        smtp.SetServer(argv[1]);
        smtp.SetPort(std::stoi(argv[2]));
        smtp.SetUserName(argv[3]);
        smtp.SetPassword(password ? password : "");
        // STARTTLS after EHLO; the login and the message go inside TLS only.
        smtp.SetUseTLS(ctExplicit);
        if (argc == 8)
            smtp.SetCAFile(argv[7]);

        smtp.Open();
        smtp.Send(&message);
        smtp.Close();
        std::cout << "sent " << smtp.LastMessageID() << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "send failed: " << error.what() << '\n';
        return 1;
    }
}
