// DNS messages: any datagram parses or fails with the suite's error; a parsed
// message is built again (as a copy of every record of every section).

#include "postgauge/dns/qmDnsMessage.h"
#include "qmFuzz.h"

using namespace qm;

namespace {

void ReadSection(const TqmDnsRecordList& AList) {
    for (int i = 0; i < AList.Count(); ++i) {
        const TqmDnsRecord* record = AList.Items(i);
        (void)record->Name();
        (void)record->DataLength();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
    TqmDnsMessage message;
    FuzzDeclared([&] {
        TMemoryStream datagram;
        datagram.WriteBuffer(AData, int64_t(ASize));
        datagram.SetPosition(0);
        message.Parse(datagram);
    });
    ReadSection(message.Queries());
    ReadSection(message.Answers());
    ReadSection(message.NameServers());
    ReadSection(message.AdditionalRecords());
    TqmDnsMessage copy;
    copy.Assign(message);
    FuzzDeclared([&] {
        TMemoryStream built;
        copy.Build(built, 65535);
        built.SetPosition(0);
        TqmDnsMessage again;
        again.Parse(built);
    });
    return 0;
}
