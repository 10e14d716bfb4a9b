#pragma once
// A memory stream whose reads stop at chosen offsets, as the reads of a long
// file stop at the end of a reader's buffer: a break or a character can be
// cut between two reads wherever a test wants.

#include "postgauge/core/qmStreams.h"

#include <algorithm>
#include <string>
#include <vector>

class TPiecesStream : public qm::TMemoryStream {
public:
    explicit TPiecesStream(const std::vector<std::string>& APieces) {
        for (const std::string& piece : APieces) {
            WriteString(piece);
            FEnds.push_back(Size());
        }
        SetPosition(0);
    }

    int64_t Read(void* ABuffer, int64_t ACount) override {
        const int64_t position = Position();
        for (const int64_t end : FEnds)
            if (end > position) {
                ACount = std::min(ACount, end - position);
                break;
            }
        return qm::TMemoryStream::Read(ABuffer, ACount);
    }

private:
    std::vector<int64_t> FEnds;
};
