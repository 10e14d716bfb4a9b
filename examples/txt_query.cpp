// Asks for the TXT records of a name and prints each on a line of its own.
//
//   txt_query NAME [DNS-SERVER [DNS-PORT]]
//
// Without DNS-SERVER the name servers of /etc/resolv.conf are asked.

#include "postgauge/dns/qmDnsQuery.h"

#include <iostream>
#include <string>

using namespace qm;

namespace {

// A record's text comes from the network: control characters would reach the
// terminal, so they are shown as '?' (C0, DEL, and C1 in its UTF-8 form).
std::string Printable(const std::string& AText) {
    std::string shown;
    for (size_t i = 0; i < AText.size(); ++i) {
        const auto c = static_cast<unsigned char>(AText[i]);
        const bool c1 = c == 0xC2 && i + 1 < AText.size() &&
                        static_cast<unsigned char>(AText[i + 1]) < 0xA0 &&
                        static_cast<unsigned char>(AText[i + 1]) >= 0x80;
        if (c1)
            ++i;
        shown += c < 0x20 || c == 0x7F || c1 ? '?' : AText[i];
    }
    return shown;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: " << argv[0] << " NAME [DNS-SERVER [DNS-PORT]]\n";
        return 2;
    }
    try {
        TqmDnsQuery query;
        if (argc >= 3)
            query.SetServer(argv[2]);
        if (argc == 4)
            query.SetPort(std::stoi(argv[3]));
        query.Resolve(argv[1], cDnsTypeTXT);

        int found = 0;
        const TqmDnsRecordList& answers = query.Response().Answers();
        for (int i = 0; i < answers.Count(); ++i)
            if (const auto* txt = dynamic_cast<const TqmDnsTXTRecord*>(answers.Items(i))) {
                std::cout << Printable(txt->Text()) << '\n';
                ++found;
            }
        if (found == 0)
            std::cout << "no TXT records\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "txt_query failed: " << error.what() << '\n';
        return 1;
    }
}
