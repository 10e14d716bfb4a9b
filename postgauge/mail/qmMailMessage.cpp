/*
 * Converts a mail message between an object model (addresses, fields, bodies) and its source
 * lines, in both directions. Composing goes from ComposeSource through the header to AddBodyLines,
 * where TqmLineSink cuts encoded data into lines; a body line that looks like the delimiter raises
 * EqmBoundaryCollision, and the composition is repeated with another boundary. Parsing must read
 * the header before the bodies, since the boundary, type and character set found there decide how
 * the rest is split; HandRange then gives each body its lines through TqmLinesStream, and nested
 * multiparts are read from the same list by recursion. Changed drops the cached source and text
 * whenever the model changes outside an update, so MessageSource composes anew.
 */
#include "postgauge/mail/qmMailMessage.h"

#include "postgauge/core/qmExceptions.h"
#include "postgauge/mail/qmMailHeader.h"
#include "postgauge/mail/qmMailUtils.h"
#include "postgauge/text/qmUtils.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace qm {

namespace {

// The composed source: lines are moved in, and room is made ahead for the
// lines of a large part. Given an output, the lines go out there a block at a
// time wherever the composition will not come back to them, so a message is
// saved without being held whole.
class TqmSourceLines : public TStringList {
public:
    TqmSourceLines() = default;
    // The position is taken before anything is written, so Restart returns to where the caller had
    // placed the stream and not to the stream's beginning.
    explicit TqmSourceLines(TStream& AOutput) : FOutput(&AOutput), FStart(StartOf(AOutput)) {}

    void Reserve(size_t ALines, size_t ABytes) { TStringList::Reserve(ALines, ABytes); }
    void AddDirect(std::string_view ALine) { AppendLine(ALine); }
    // The view must cover the line's text together with the CRLF behind it, both standing in one
    // buffer; AddLine calls this only when Write has seen both bytes there.
    void AddDirectWithBreak(std::string_view ALineAndBreak) { AppendLineAndBreak(ALineAndBreak); }
    void Swap(TqmSourceLines& AOther) { SwapItems(AOther); }

    bool Streaming() const { return FOutput != nullptr; }
    // Once a block is held, every line but the last goes out: the composer may
    // still change the last line, never an earlier one.
    void WriteOutBlock() {
        // With 16384 lines held, 16383 go out and one stays. AddBodyLines relies on that one: it
        // may still append "=" to the last line of quoted-printable data.
        if (FOutput && Count() >= blockLines)
            WriteOut(Count() - 1);
    }
    // Writes out what is held.
    void Finish() {
        if (FOutput)
            WriteOut(Count());
    }
    // Drops what is held and takes the output back to where it started, for a
    // composition that starts again; false when lines went out and the output
    // cannot go back.
    bool Restart() {
        Clear();
        // Nothing has reached the output yet, so dropping the held lines is enough. This lets even
        // a stream that cannot seek survive a collision found early.
        if (!FWritten)
            return true;
        if (FStart < 0)
            return false;
        try {
            // Cutting the stream at the start position also removes what the failed attempt wrote;
            // by seeking alone, a shorter second composition would leave the old tail behind it.
            FOutput->SetSize(FStart);
            FOutput->Seek(FStart, soBeginning);
        } catch (const EStreamError&) {
            return false;
        }
        FWritten = false;
        return true;
    }

private:
    // About a MiB of base64 lines.
    static constexpr int blockLines = 16384;

    // Where the output stands, or -1 for a stream that cannot tell.
    static int64_t StartOf(TStream& AOutput) {
        try {
            return AOutput.Position();
        } catch (const EStreamError&) {
            return -1;
        }
    }

    void WriteOut(int ACount) {
        WriteOutFirstLines(*FOutput, ACount);
        // An empty write does not count, so Restart need not touch the output after it. Once set,
        // the flag stays until Restart has taken the output back.
        FWritten = FWritten || ACount > 0;
    }

    // Not owned, and null when the lines are only collected; the stream must outlive this list.
    TStream* FOutput = nullptr;
    int64_t FStart = 0;
    bool FWritten = false;
};

// Raised when a body holds a line that begins with the delimiter of the
// boundary being used: the composition starts again with a new boundary.
class EqmBoundaryCollision : public EqmError {
public:
    // Thrown by TqmLineSink::AddLine and caught by the retry loops in MessageSource, SaveToStream
    // and ComposeNestedBodies, which let it pass to the caller once the attempts are used up.
    EqmBoundaryCollision() : EqmError("The boundary occurs in a body") {}
};

// Takes encoded bytes and appends them to a list as lines: CRLF, a lone CR and
// a lone LF each end a line, a NUL becomes a blank.
class TqmLineSink : public TStream {
public:
    // AWriteOut: the data cannot hold the delimiter, so its lines may go out
    // as they come (when ALines has an output).
    TqmLineSink(TStrings& ALines, std::string ADelimiter, bool AWriteOut)
        : FLines(ALines), FFast(dynamic_cast<TqmSourceLines*>(&ALines)),
          FDelimiter(std::move(ADelimiter)), FWriteOut(AWriteOut && FFast) {}

    int64_t Read(void*, int64_t) override { return 0; }
    // Only the question for the position is answered: offset 0 from the current place or from the
    // end returns the number of bytes taken so far. Everything else throws, because lines already
    // handed on cannot be revisited.
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        if (AOffset != 0 || AOrigin == soBeginning)
            throw EStreamError("Stream seek not supported");
        return FWritten;
    }
    int64_t Write(const void* ABuffer, int64_t ACount) override {
        const char* p = static_cast<const char*>(ABuffer);
        const char* end = p + ACount;
        FWritten += ACount;
        // The previous call ended with a CR, which has already closed its line, so a LF coming
        // first now is the second half of that break. Writing "a\r" and then "\nb" gives the line
        // "a" and the pending text "b", with no empty line between them.
        if (FPendingCR && p < end && *p == '\n')
            ++p;
        FPendingCR = false;
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            const char* stop = lf ? lf : end;
            // The CR is searched for only up to the next LF, so the nearer of the two breaks is
            // handled first, and a buffer with many LFs is not scanned to its end for each line.
            const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(stop - p)));
            if (cr) {
                // A CR ends the line; a LF right after it belongs to it.
                AddLine(p, cr, cr + 1 < end && cr[1] == '\n');
                p = cr + 1;
                // At the end of the buffer it is unknown whether a LF follows, so the decision is
                // left to the next call through FPendingCR.
                if (p == end)
                    FPendingCR = true;
                else if (*p == '\n')
                    ++p;
            } else if (lf) {
                AddLine(p, lf);
                p = lf + 1;
            } else {
                // Text after the last break is no line yet; it waits here until a later Write
                // brings its break or Finish ends it.
                FPartial.append(p, end);
                break;
            }
        }
        return ACount;
    }
    // True when the data ended inside a line: the line break written after it
    // then belongs to whatever follows.
    bool Finish() {
        if (FPartial.empty())
            return false;
        // The empty range adds nothing to the pending text, so AddLine takes the line from
        // FPartial alone, with the same NUL and delimiter handling as for other lines.
        AddLine(FPartial.data() + FPartial.size(), FPartial.data() + FPartial.size());
        return true;
    }

private:
    // Adds the pending text followed by [first, last) as one line; ACrLf
    // when a CRLF follows it there.
    void AddLine(const char* AFirst, const char* ALast, bool ACrLf = false) {
        std::string_view line(AFirst, size_t(ALast - AFirst));
        // A line can be taken straight from the caller's buffer only if nothing is pending in
        // front of it and it holds no NUL, since the buffer is constant and must not be changed.
        const bool direct = FPartial.empty() && !std::memchr(line.data(), '\0', line.size());
        if (!direct) {
            FPartial.append(line);
            std::replace(FPartial.begin(), FPartial.end(), '\0', ' ');
            line = FPartial;
        }
        // The test for "-" spares most lines the longer comparison. Only the beginning has to
        // match: with the delimiter "--X", a line "--X12" collides as well. An empty delimiter
        // switches the check off.
        if (!FDelimiter.empty() && !line.empty() && line[0] == '-' &&
            line.compare(0, FDelimiter.size(), FDelimiter) == 0)
            throw EqmBoundaryCollision();
        // The two extra bytes are the CRLF that Write found right behind the text. A line joined
        // in FPartial does not have them next to it, hence the need for direct.
        if (FFast && direct && ACrLf)
            FFast->AddDirectWithBreak(std::string_view(AFirst, line.size() + 2));
        else if (FFast)
            FFast->AddDirect(line);
        else
            FLines.Add(std::string(line));
        // Cleared only after the line has been added, because the view may point into this very
        // string.
        FPartial.clear();
        if (FWriteOut)
            FFast->WriteOutBlock();
    }

    TStrings& FLines;
    // The same list as FLines when that is a TqmSourceLines, otherwise null; the quick paths are
    // used only when it is set.
    TqmSourceLines* FFast;
    std::string FDelimiter;
    // The constructor sets it only together with a non-null FFast, so AddLine can use FFast under
    // this flag without another test.
    bool FWriteOut;
    std::string FPartial;
    bool FPendingCR = false;
    int64_t FWritten = 0;
};

// Read-only view of lines [first, last) of a list, each followed by CRLF; its
// size can be cut (the final line break of a part is not data).
class TqmLinesStream : public TStream {
public:
    // Adds up the text of each line plus two bytes for its CRLF; the lines "ab" and "" make 4 + 2
    // = 6 bytes. The list is not copied, so it must stay alive and unchanged while this stream is
    // in use.
    TqmLinesStream(const TStrings& ALines, int AFirst, int ALast)
        : FLines(ALines), FFirst(AFirst), FLast(ALast) {
        for (int i = AFirst; i < ALast; ++i)
            FSize += int64_t(ALines.Line(i).size()) + 2;
        FFullSize = FSize;
        // FLine starts as 0, which is an index into the whole list; this call moves it to the
        // first line of the range.
        Locate(0);
    }

    int64_t Read(void* ABuffer, int64_t ACount) override {
        char* out = static_cast<char*>(ABuffer);
        int64_t done = 0;
        // Bounded by the cut size, so a reader gets 0 at the end and never sees a line break that
        // SetSize removed.
        ACount = std::min(ACount, FSize - FPosition);
        while (done < ACount) {
            const std::string_view line = FLines.Line(FLine);
            const int64_t length = int64_t(line.size()) + 2;
            const int64_t take = std::min(ACount - done, length - FOffset);
            // Counts how many of the bytes to take are text; the rest come from the CRLF that is
            // not stored in the list. For "ab" at offset 1 with three bytes to take, text is 1:
            // "b" is copied, then CR and LF are made by the loop below. Within the line break the
            // clamp gives 0.
            const int64_t text = std::clamp<int64_t>(int64_t(line.size()) - FOffset, 0, take);
            std::memcpy(out + done, line.data() + FOffset, size_t(text));
            for (int64_t k = text; k < take; ++k)
                out[done + k] = FOffset + k == int64_t(line.size()) ? '\r' : '\n';
            done += take;
            FOffset += take;
            if (FOffset == length) {
                ++FLine;
                FOffset = 0;
            }
        }
        FPosition += done;
        return done;
    }
    int64_t Write(const void*, int64_t) override { throw EWriteError("Stream write error"); }
    int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
        // Offsets from the end count from the cut size. A target outside the data is moved to the
        // nearer end instead of raising an error.
        const int64_t base = AOrigin == soBeginning ? 0 : AOrigin == soCurrent ? FPosition : FSize;
        Locate(std::clamp<int64_t>(base + AOffset, 0, FSize));
        return FPosition;
    }
    int64_t Size() override { return FSize; }
    // The view can only shrink: setting a size two bytes smaller hides the final CRLF without
    // touching the list. As FSize is lowered, a cut cannot be undone by a later call.
    void SetSize(int64_t ANewSize) override {
        if (ANewSize > FSize)
            throw EWriteError("Stream write error");
        FSize = ANewSize;
        // Keeps the rule that FPosition never exceeds FSize, on which the count in Read depends.
        if (FPosition > FSize)
            Locate(FSize);
    }

private:
    void Locate(int64_t APosition) {
        // Going back means counting again from the first line, as line starts are not stored.
        // Going forward continues from the current place, so reading in order with small seeks
        // stays cheap.
        if (APosition < FPosition || FPosition == 0) {
            FLine = FFirst;
            FOffset = 0;
            FPosition = 0;
            // Near the end (the final line break) start from the last line.
            const int64_t last = FLast > FFirst ? int64_t(FLines.Line(FLast - 1).size()) + 2 : 0;
            // Uses the uncut size, because the start of the last line does not move when its end
            // is cut. With 1000 bytes in all and a last line of 10, position 995 is reached from
            // byte 990 and not by walking through the whole range.
            if (FLast > FFirst && APosition >= FFullSize - last) {
                FLine = FLast - 1;
                FPosition = FFullSize - last;
            }
        }
        // Walks on until FLine and FOffset name the byte at FPosition. At the very end FLine is
        // one past the range, and Read then has no bytes left to take, so it does not look at that
        // line.
        while (FPosition < APosition) {
            const int64_t length = int64_t(FLines.Line(FLine).size()) + 2;
            const int64_t step = std::min(APosition - FPosition, length - FOffset);
            FPosition += step;
            FOffset += step;
            if (FOffset == length) {
                ++FLine;
                FOffset = 0;
            }
        }
    }

    const TStrings& FLines;
    int FFirst;
    int FLast;
    int64_t FFullSize = 0; // before any cut
    int64_t FSize = 0;
    int64_t FPosition = 0;
    int FLine = 0;
    // Counts within the line and its CRLF, so it can stand past the text; on reaching the full
    // length, it goes back to 0 and FLine advances.
    int64_t FOffset = 0;
};

// Runs BeginParse/EndParse around a scope.
class TqmParseScope {
public:
    // As the work is undone in the destructor, EndParse runs on an early return and when parsing
    // throws as well.
    explicit TqmParseScope(TqmMailMessage& AMessage) : FMessage(AMessage) { FMessage.BeginParse(); }
    ~TqmParseScope() { FMessage.EndParse(); }
    TqmParseScope(const TqmParseScope&) = delete;
    TqmParseScope& operator=(const TqmParseScope&) = delete;

private:
    TqmMailMessage& FMessage;
};

// Runs BeginUpdate/EndUpdate around a scope.
class TqmUpdateScope {
public:
    explicit TqmUpdateScope(TComponent& AComponent) : FComponent(AComponent) {
        FComponent.BeginUpdate();
    }
    // A destructor does not let exceptions out by default; without noexcept(false), an error from
    // a change handler would end the program even on the normal way out.
    ~TqmUpdateScope() noexcept(false) {
        // While an error passes, a failing change handler must not replace it.
        try {
            FComponent.EndUpdate();
        } catch (...) {
            // The error caught here no longer counts as uncaught, so a nonzero value means that
            // another one is already leaving the scope. Throwing a second one from the destructor
            // then would end the program.
            if (!std::uncaught_exceptions())
                throw;
        }
    }
    TqmUpdateScope(const TqmUpdateScope&) = delete;
    TqmUpdateScope& operator=(const TqmUpdateScope&) = delete;

private:
    TComponent& FComponent;
};

// Header lists only read the source while parsing; they bind to a mutable list.
TStrings& Bind(const TStrings& ASource) {
    return const_cast<TStrings&>(ASource);
}

std::string MainValue(const TqmMailHeaderFieldList& AHeader, std::string_view AName) {
    return AHeader.GetMainItemValue(AHeader.GetFieldValueByName(AName));
}

bool StartsWithAny(std::string_view AText, std::initializer_list<std::string_view> APrefixes) {
    for (std::string_view prefix : APrefixes)
        if (StartsWithText(prefix, AText))
            return true;
    return false;
}

// The header fields of AHeaderLines that are not among AKnown, one line each.
void CollectExtraFields(const TStrings& AHeaderLines, const TStrings& AKnown, TStrings& AFields) {
    // Works on a copy because the header list needs a mutable list to bind to.
    TStringList lines;
    lines.Assign(AHeaderLines);
    TqmHeaderFieldList header;
    header.Parse(0, lines);
    AFields.BeginUpdate();
    AFields.Clear();
    for (int i = 0; i < header.Count(); ++i) {
        const std::string name = header.GetFieldName(i);
        // Fields with a property of their own are left out; kept here too, they would be written
        // twice when the message is composed again.
        if (IndexOfStrings(AKnown, name, true) < 0)
            AFields.Add(name + ": " + TqmHeaderFieldList::TrimValue(header.GetFieldValue(i)));
    }
    AFields.EndUpdate();
}

void CopyLines(const TStrings& ASource, int AFirst, int ALast, TStrings& ADestination) {
    ADestination.BeginUpdate();
    // The destination is emptied first, so it must not be the source itself. An empty range leaves
    // it empty.
    ADestination.Clear();
    for (int i = AFirst; i < ALast; ++i)
        ADestination.Add(std::string(ASource.Line(i)));
    ADestination.EndUpdate();
}

// "begin <mode> <file name>" opens a uuencoded block.
bool IsUUBegin(std::string_view ALine, std::string& AFileName) {
    // The size and first letter are tested first because this runs for nearly every line of a
    // single-part message.
    if (ALine.size() < 6 || (ALine[0] != 'b' && ALine[0] != 'B') || !StartsWithText("begin", ALine))
        return false;
    size_t first = ALine.find(' ');
    if (first == std::string::npos)
        return false;
    size_t modeStart = first;
    // Several blanks may stand before the mode; the blank that ends the mode is looked for only
    // after them.
    while (modeStart < ALine.size() && ALine[modeStart] == ' ')
        ++modeStart;
    const size_t second = ALine.find(' ', modeStart);
    if (second == std::string::npos)
        return false;
    // For "begin 644 my file.txt" the first blank is at 5 and the second at 9, so the mode is
    // "644" and everything from 10 on, blanks included, is the name "my file.txt". Requiring
    // digits keeps ordinary sentences that start with "begin" from opening a block.
    const std::string mode = TrimMailText(std::string_view(ALine).substr(first, second - first));
    if (mode.empty() ||
        !std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    AFileName = TrimMailText(std::string_view(ALine).substr(second + 1));
    return true;
}

// The name on a "begin" line written for a body.
std::string UUFileName(const TqmMessageBody& ABody) {
    // Only the last part of the path is written, so the sender's folders do not show. Bodies that
    // are no attachments, and attachments without a name, get a fixed one.
    const auto* attachment = dynamic_cast<const TqmAttachmentBody*>(&ABody);
    const std::string name = attachment ? ExtractFileName(attachment->FileName()) : std::string();
    return name.empty() ? "attachment" : name;
}

bool IsUUEnd(std::string_view ALine) {
    // The length limits keep long data lines from being trimmed and lowered; "end" may still have
    // some blanks around it.
    return ALine.size() >= 3 && ALine.size() < 16 && LowerCaseText(TrimMailText(ALine)) == "end";
}

// Replaces every occurrence of AFind, ignoring ASCII case.
std::string ReplaceTextIgnoringCase(const std::string& AText, const std::string& AFind,
                                    const std::string& AReplacement) {
    // An empty search text would be found at the same place again and again, and the loop would
    // not end.
    if (AFind.empty())
        return AText;
    const std::string lowerText = LowerCaseText(AText);
    const std::string lowerFind = LowerCaseText(AFind);
    std::string result;
    size_t from = 0;
    for (size_t at = lowerText.find(lowerFind); at != std::string::npos;
         at = lowerText.find(lowerFind, from)) {
        // Positions found in the lowered copy are used in the original text, which requires that
        // lowering keeps the length. The text between matches is thus copied with its own case.
        result.append(AText, from, at - from);
        result += AReplacement;
        from = at + AFind.size();
    }
    result.append(AText, from);
    return result;
}

std::string JoinLines(const TStrings& ALines, std::string_view ASeparator) {
    std::string result;
    for (int i = 0; i < ALines.Count(); ++i) {
        if (i > 0)
            result += ASeparator;
        result += ALines[i];
    }
    return result;
}

// Searches depth first in the order of the bodies. The result points into the model and is valid
// only as long as that body exists.
const TqmTextBody* FindHtmlBody(const TqmMessageBodies& ABodies) {
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        if (const auto* text = dynamic_cast<const TqmTextBody*>(&body)) {
            if (IsSameText(text->ContentType(), "text/html"))
                return text;
        } else if (const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body)) {
            if (const TqmTextBody* found = FindHtmlBody(multipart->Bodies()))
                return found;
        }
    }
    return nullptr;
}

// Appends the text of the text bodies (only text/plain ones when plainOnly).
bool CollectText(const TqmMessageBodies& ABodies, bool APlainOnly, TStrings& AText) {
    bool found = false;
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        if (const auto* text = dynamic_cast<const TqmTextBody*>(&body)) {
            if (!APlainOnly || IsSameText(text->ContentType(), "text/plain")) {
                AText.AddStrings(text->Strings());
                found = true;
            }
        } else if (const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body)) {
            // The recursive call stands on the left of || so that it runs even when text was found
            // before; swapped, later multiparts would be skipped.
            found = CollectText(multipart->Bodies(), APlainOnly, AText) || found;
        }
    }
    return found;
}

constexpr int maxBoundaryAttempts = 16;

} // namespace

// ---------------------------------------------------------------------------
// Model

TqmMailMessage::TqmMailMessage(TComponent* AOwner)
    : TComponent(AOwner), FSourceCache(std::make_unique<TqmSourceLines>()) {
    // The members are created before Clear runs at the end of the constructor, since Clear uses
    // them to set the defaults.
    FBodies = std::make_unique<TqmMessageBodies>(*this);
    FFrom = std::make_unique<TqmEmailAddressItem>();
    FBCCList = std::make_unique<TqmEmailAddressList>(this);
    FCCList = std::make_unique<TqmEmailAddressList>(this);
    FToList = std::make_unique<TqmEmailAddressList>(this);
    // These lists are members that callers edit directly, so their own change event has to reach
    // Changed; otherwise an edit would leave a stale cached source.
    for (TStrings* list : {&FReferences, &FNewsGroups, &FExtraFields})
        list->OnChange = [this](TStrings&) { Changed(); };
    RegisterFields();
    Clear();
}

TqmMailMessage::~TqmMailMessage() {
    Destroying();
    // The bodies hold a reference to this message, so they are released while its other members
    // still exist.
    FBodies.reset();
}

void TqmMailMessage::SetFrom(const TqmEmailAddressItem& Value) {
    // Name and address are copied into the existing item, so the caller keeps its object and
    // pointers to FFrom stay valid.
    FFrom->SetName(Value.Name());
    FFrom->SetEmail(Value.Email());
    Changed();
}

void TqmMailMessage::SetToList(const TqmEmailAddressList& Value) {
    FToList->Assign(Value);
    Changed();
}

void TqmMailMessage::SetCCList(const TqmEmailAddressList& Value) {
    FCCList->Assign(Value);
    Changed();
}

void TqmMailMessage::SetBCCList(const TqmEmailAddressList& Value) {
    FBCCList->Assign(Value);
    Changed();
}

void TqmMailMessage::SetCharSet(const std::string& Value) {
    if (Value == FCharSet)
        return;
    // This character set brings its own settings: it replaces the transfer encoding chosen before
    // and allows ESC, which its shift sequences use. Code that sets both must therefore set the
    // character set first and the encoding afterwards, as Reset and ParseHeader do.
    if (LowerCaseText(Value) == "iso-2022-jp") {
        FCharSet = "iso-2022-jp";
        FEncoding = cm8Bit;
        FAllowESC = true;
    } else {
        FCharSet = Value;
    }
    Changed();
}

void TqmMailMessage::SetDkim(TqmMessageSigner* Value) {
    if (FDkim == Value)
        return;
    // The signer is not owned. Registering for its removal lets Notification clear the pointer
    // when it is destroyed first, and the old signer is deregistered before it is replaced.
    if (FDkim)
        RemoveFreeNotification(FDkim);
    FDkim = Value;
    if (FDkim)
        FreeNotification(FDkim);
}

void TqmMailMessage::Notification(TComponent* AComponent, TOperation AOperation) {
    TComponent::Notification(AComponent, AOperation);
    if (AOperation == opRemove && AComponent == FDkim)
        FDkim = nullptr;
}

TqmEncodeMethod TqmMailMessage::GetHeaderEncoding() const {
    // Here cmNone means that no separate choice was made for headers, and the encoding of the
    // message applies.
    return FHeaderEncoding != cmNone ? FHeaderEncoding : FEncoding;
}

// A multipart content type is enough by itself, even without bodies; two or more bodies count as
// well, whatever the type says.
bool TqmMailMessage::IsMultiPart() const {
    // A lone multipart body still needs a boundary around it to be read back.
    return FBodies->Count() > 1 || StartsWithText("multipart/", FContentType) ||
           (FBodies->Count() == 1 && dynamic_cast<const TqmMultipartBody*>(&FBodies->Items(0)));
}

// In the uuencode format, several bodies simply follow one another without delimiters. The format
// is that of the outermost message, so nested messages follow it too.
bool TqmMailMessage::MultipartLayout() const {
    return IsMultiPart() && Top().MessageFormat() != mfUUencode;
}

void TqmMailMessage::Changed() {
    // Inside an update or while loading, the caches are left alone; this is what lets Clear and
    // the parser call many setters without a notice for each.
    if ((ComponentState() & (csLoading | csDestroying | csDesigning)) || UpdateCount() > 0)
        return;
    // Empties the list that MessageSource returned, so a caller must not go on using its lines
    // after changing the model.
    FSourceCache->Clear();
    FMessageText.Clear();
    DoChanged();
}

void TqmMailMessage::Loaded() {
    TComponent::Loaded();
    // Called after the base class, because Changed does nothing as long as csLoading is set.
    Changed();
}

void TqmMailMessage::RegisterFields() {
    // ParseHeader passes this list to CollectExtraFields. A field that gets a property here must
    // be listed too: otherwise reading would also store it as an extra field, and ComposeHeader
    // would write it a second time.
    for (const char* name : {"Content-Type",
                             "Content-Disposition",
                             "Content-Transfer-Encoding",
                             "From",
                             "To",
                             "Cc",
                             "Bcc",
                             "Subject",
                             "Date",
                             "Importance",
                             "X-Priority",
                             "X-MSMail-Priority",
                             "X-MimeOLE",
                             "X-Mailer",
                             "Reply-To",
                             "In-Reply-To",
                             "Disposition-Notification-To",
                             "Message-ID",
                             "MIME-Version",
                             "Newsgroups",
                             "References",
                             "List-Unsubscribe"})
        if (FKnownFields.IndexOf(name) < 0)
            FKnownFields.Add(name);
}

void TqmMailMessage::Clear() {
    TqmUpdateScope update(*this);
    SetBoundary("");
    SetSubject("");
    FFrom->Clear();
    FToList->Clear();
    FCCList->Clear();
    FBCCList->Clear();
    SetPriority(mpNormal);
    SetDate(Now());
    FBodies->Clear();
    SetMessageFormat(mfNone);
    SetContentType("text/plain");
    SetContentSubType("");
    SetMimeOLE("");
    SetMailer("");
    SetMessageID("");
    SetInReplyTo("");
    SetReplyTo("");
    FReferences.Clear();
    FNewsGroups.Clear();
    FExtraFields.Clear();
    SetReadReceiptTo("");
    SetListUnsubscribe("");
    SetContentDisposition("");
    FHeaderSource.Clear();
    FFieldCharSets.clear();
    SetCharSet("iso-8859-1");
    SetEncoding(cmNone);
    SetHeaderEncoding(cmNone);
}

void TqmMailMessage::Reset() {
    TqmUpdateScope update(*this);
    const std::string charSet = FCharSet;
    const TqmEncodeMethod encoding = FEncoding;
    const TqmEncodeMethod headerEncoding = FHeaderEncoding;
    Clear();
    // The order matters: setting iso-2022-jp also sets an 8-bit encoding, which the saved encoding
    // then replaces.
    SetCharSet(charSet);
    SetEncoding(encoding);
    SetHeaderEncoding(headerEncoding);
}

// Prefers the first HTML body, then the plain text bodies if they hold more than blanks, then the
// text bodies of whatever type. The list is built again at each call, so the returned reference
// shows the latest result only.
const TStrings& TqmMailMessage::MessageText() {
    FMessageText.Clear();
    if (const TqmTextBody* html = FindHtmlBody(*FBodies)) {
        FMessageText.Assign(html->Strings());
        return FMessageText;
    }
    if (CollectText(*FBodies, true, FMessageText) && !TrimMailText(FMessageText.Text()).empty())
        return FMessageText;
    CollectText(*FBodies, false, FMessageText);
    return FMessageText;
}

// ---------------------------------------------------------------------------
// Events

void TqmMailMessage::DoSaveAttachment(TqmAttachmentBody* ABody, std::string& AFileName,
                                      std::unique_ptr<TStream>& AData, bool& Handled) {
    // Without a handler the arguments keep the values the caller gave them, Handled included.
    if (OnSaveAttachment)
        OnSaveAttachment(this, ABody, AFileName, AData, Handled);
}

void TqmMailMessage::DoLoadAttachment(TqmAttachmentBody* ABody, std::string& AFileName,
                                      std::unique_ptr<TStream>& AData, bool& Handled) {
    if (OnLoadAttachment)
        OnLoadAttachment(this, ABody, AFileName, AData, Handled);
}

void TqmMailMessage::DoAttachmentSaved(TqmAttachmentBody* ABody, const std::string& AFileName,
                                       TStream* AData) {
    if (OnAttachmentSaved)
        OnAttachmentSaved(this, ABody, AFileName, AData);
}

void TqmMailMessage::DoDataAdded(TqmMessageBody* ABody, TStream* AData) {
    if (OnDataAdded)
        OnDataAdded(this, ABody, AData);
}

void TqmMailMessage::DoEncodingProgress(TqmMessageBody* ABody, int64_t ABytesProceed,
                                        int64_t ATotalBytes) {
    if (OnEncodingProgress)
        OnEncodingProgress(this, ABody, ABytesProceed, ATotalBytes);
}

// ---------------------------------------------------------------------------
// Body classes for parts

TqmMessageBody& TqmMailMessage::CreateBody(TqmMessageBodies& ABodies,
                                           const std::string& AContentType,
                                           const std::string& ADisposition) {
    // The disposition outweighs the type: "image/png" marked as attachment becomes an attachment
    // body, and without that mark an image body. Multipart is tested before everything else
    // because its parts have to be read whatever the disposition says.
    const bool attachment = IsSameText(ADisposition, "attachment");
    if (StartsWithText("multipart/", AContentType))
        return ABodies.Add<TqmMultipartBody>();
    if (StartsWithText("image/", AContentType) && !attachment)
        return ABodies.Add<TqmImageBody>();
    if (!attachment &&
        !StartsWithAny(AContentType, {"application/", "message/", "audio/", "video/", "image/"})) {
        if (StartsWithText("text/", AContentType))
            return ABodies.Add<TqmTextBody>();
        return ABodies.Add<TqmAttachmentBody>();
    }
    return ABodies.Add<TqmAttachmentBody>();
}

TqmMessageBody& TqmMailMessage::CreateSinglePartBody(const TStrings& ASource,
                                                     TqmMessageBodies& ABodies) {
    const bool attachment =
        IsSameText(FContentDisposition, "attachment") ||
        StartsWithAny(FContentType, {"application/", "message/", "audio/", "video/"});
    // The cast gives both branches the same reference type, which the conditional operator needs.
    TqmMessageBody& body = attachment
                               ? static_cast<TqmMessageBody&>(ABodies.Add<TqmAttachmentBody>())
                               : ABodies.Add<TqmTextBody>();
    TqmMailHeaderFieldList header(Top().CharSet(), Top().CharsPerLine(), GetHeaderEncoding());
    // Starts at FParseFirst, so ParseBodyRange must have set it. The header of the message is read
    // a second time here because the single body takes its type, encoding and names from the same
    // fields.
    const int headerEnd = header.Parse(FParseFirst, Bind(ASource));
    body.ParseBodyHeader(header);
    CopyLines(ASource, FParseFirst, headerEnd, body.HeaderSource());
    CollectExtraFields(body.HeaderSource(), body.KnownFields(), body.ExtraFields());
    body.FHeaderStart = FParseFirst;
    return body;
}

TqmAttachmentBody& TqmMailMessage::CreateUUEAttachmentBody(TqmMessageBodies& ABodies,
                                                           const std::string& AFileName) {
    TqmAttachmentBody& body = ABodies.AddAttachment(AFileName);
    // Set before data is handed over, since the encoding tells how the lines of the block are to
    // be decoded.
    body.SetEncoding(cmUUEncode);
    return body;
}

// ---------------------------------------------------------------------------
// Building

namespace {

// Adds the text and HTML bodies; returns the resulting content type.
std::string AddTextBodies(TqmMessageBodies& ABodies, const std::string& AText,
                          const std::string& AHtml) {
    // Stays empty when neither text is given; ComposeContentType later writes text/plain for an
    // empty type. The plain text is added before the HTML because readers of multipart/alternative
    // prefer the last part they can show.
    std::string type;
    if (!AText.empty()) {
        ABodies.AddText(AText);
        type = "text/plain";
    }
    if (!AHtml.empty()) {
        ABodies.AddHtml(AHtml);
        type = AText.empty() ? "text/html" : "multipart/alternative";
    }
    return type;
}

// Text and HTML in a multipart/alternative body when both are given.
std::string AddAlternatives(TqmMessageBodies& ABodies, const std::string& AText,
                            const std::string& AHtml) {
    // One text alone needs no multipart around it and goes directly into ABodies.
    if (AText.empty() || AHtml.empty())
        return AddTextBodies(ABodies, AText, AHtml);
    TqmMultipartBody& alternative = ABodies.AddMultipart();
    const std::string type = AddTextBodies(alternative.Bodies(), AText, AHtml);
    alternative.SetContentType(type);
    return type;
}

// Images, then the text referring to them by content id, moved in front.
std::string AddHtmlWithImages(TqmMessageBodies& ABodies, const std::string& AText,
                              const std::string& AHtml, const TStrings& AImages) {
    std::string html = AHtml;
    for (int i = 0; i < AImages.Count(); ++i) {
        TqmImageBody& image = ABodies.AddImage(AImages[i]);
        // The names in AImages are expected to occur in the HTML as they are given: with
        // "logo.png" in the list, src="logo.png" becomes src="cid:" followed by the content id.
        // The image is added first because its id is needed here.
        html = ReplaceTextIgnoringCase(html, AImages[i], "cid:" + image.ContentID());
    }
    const std::string type = AddAlternatives(ABodies, AText, html);
    // AddAlternatives adds one body at most, so moving the last one is enough. It has to come
    // first because multipart/related takes its first part as the root.
    if (ABodies.Count() > 0)
        ABodies.Move(ABodies.Count() - 1, 0);
    return type;
}

} // namespace

// Replaces the whole message and picks the smallest layout that fits. With everything given, it is
// multipart/mixed holding a multipart/related and then the attachments; the related part holds the
// multipart/alternative and then the images.
void TqmMailMessage::BuildMessage(const std::string& AText, const std::string& AHtml,
                                  const TStrings* AImages, const TStrings* AAttachments) {
    const TStringList none;
    const TStrings& images = AImages ? *AImages : none;
    const TStrings& attachments = AAttachments ? *AAttachments : none;
    TqmUpdateScope update(*this);
    Reset();
    if (images.Empty()) {
        if (attachments.Empty()) {
            SetContentType(AddTextBodies(*FBodies, AText, AHtml));
            return;
        }
        AddAlternatives(*FBodies, AText, AHtml);
        // With attachments but no text, an empty text body still stands in front of them.
        if (FBodies->Count() == 0)
            FBodies->Add<TqmTextBody>();
    } else if (attachments.Empty()) {
        // The subtype becomes the "type" item of the content type and names the type of the root
        // part, for example multipart/alternative when both texts are given.
        SetContentSubType(AddHtmlWithImages(*FBodies, AText, AHtml, images));
        SetContentType("multipart/related");
        return;
    } else {
        TqmMultipartBody& related = FBodies->AddMultipart();
        related.SetContentSubType(AddHtmlWithImages(related.Bodies(), AText, AHtml, images));
        related.SetContentType("multipart/related");
    }
    for (int i = 0; i < attachments.Count(); ++i)
        FBodies->AddAttachment(attachments[i]);
    SetContentType("multipart/mixed");
}

void TqmMailMessage::BuildMessage(const std::string& AText, const std::string& AHtml,
                                  const std::vector<std::string>& AImages,
                                  const std::vector<std::string>& AAttachments) {
    TStringList images, attachments;
    for (const std::string& name : AImages)
        images.Add(name);
    for (const std::string& name : AAttachments)
        attachments.Add(name);
    BuildMessage(AText, AHtml, &images, &attachments);
}

// ---------------------------------------------------------------------------
// Composition

std::string TqmMailMessage::NewBoundary() const {
    // The sequence "=_" cannot occur in base64 or quoted-printable data, so collisions are left to
    // bodies sent in other forms. The numbers add at most 10 + 10 + 3 digits, 29 characters in
    // all, well under the 70 that MIME allows. The "=" is why the value must be quoted in the
    // header.
    return "Mark=_" + std::to_string(RandomBelow(uint64_t(1) << 31)) +
           std::to_string(RandomBelow(uint64_t(1) << 30)) + std::to_string(RandomBelow(1000));
}

void TqmMailMessage::GenerateBoundary() {
    SetBoundary(NewBoundary());
}

TStrings& TqmMailMessage::MessageSource() {
    // The constructor creates the cache as a TqmSourceLines, which makes this cast valid.
    auto& cache = static_cast<TqmSourceLines&>(*FSourceCache);
    if (cache.Count() > 0)
        return cache;
    // Composed apart from the cache: a handler that changes the model while
    // the lines are made cannot empty them half-way.
    TqmSourceLines lines;
    // Each round makes a new boundary, as ComposeHeader generates one. The lines are cleared
    // between rounds because the failed attempt left a header and part of the bodies in them.
    for (int attempt = 1;; ++attempt) {
        try {
            ComposeSource(lines);
            break;
        } catch (const EqmBoundaryCollision&) {
            if (attempt == maxBoundaryAttempts)
                throw;
            lines.Clear();
        }
    }
    cache.Clear();
    cache.Swap(lines);
    // Signs the complete source once, on the way into the cache; later calls return the signed
    // lines without signing again.
    if (FDkim)
        FDkim->Sign(cache);
    return cache;
}

void TqmMailMessage::SaveToStream(TStream& AStream) {
    auto& cache = static_cast<TqmSourceLines&>(*FSourceCache);
    // The signer and the Lines field need the whole source before its start
    // can be written.
    if (cache.Count() > 0 || FDkim || !FNewsGroups.Empty()) {
        MessageSource().SaveToStream(AStream);
        return;
    }
    // The lines go to the output and are not cached, so a later call of MessageSource composes
    // again.
    TqmSourceLines lines(AStream);
    for (int attempt = 1;; ++attempt) {
        try {
            ComposeSource(lines);
            // Writes the last line and whatever did not fill a block; without it the end of the
            // message would be missing.
            lines.Finish();
            return;
        } catch (const EqmBoundaryCollision&) {
            // Beyond the limit on attempts, the output must also be able to go back; if it cannot,
            // the collision is passed on to the caller.
            if (attempt == maxBoundaryAttempts || !lines.Restart())
                throw;
        }
    }
}

void TqmMailMessage::SaveToFile(const std::string& AFileName) {
    TFileStream file(AFileName, fmCreate);
    SaveToStream(file);
}

void TqmMailMessage::ComposeSource(TStrings& ASource) {
    FLinesFieldPos = 0;
    // The data of a single body is opened first: the message header carries
    // its transfer encoding, which may depend on the data.
    std::unique_ptr<TStream> single;
    if (!IsMultiPart() && FBodies->Count() == 1)
        single = OpenSource(FBodies->Items(0));
    ComposeHeader(ASource);
    if (MultipartLayout()) {
        // Text before the first delimiter is shown only by programs that do not know MIME;
        // SplitMultipart skips it, as no part is open there.
        ASource.Add("This is a multi-part message in MIME format.");
        ASource.Add("");
    }
    const int noted = ASource.Count();
    ComposeBodyList(ASource, std::move(single));
    // The number is known only after the bodies are written, so the field is inserted into the
    // header afterwards. With 20 lines noted and 50 at the end it reads "Lines: 30"; the inserted
    // line itself is not counted.
    if (!FNewsGroups.Empty() && FLinesFieldPos > 0)
        ASource.Insert(FLinesFieldPos, "Lines: " + std::to_string(ASource.Count() - noted));
}

void TqmMailMessage::ComposeHeader(TStrings& ASource) {
    TqmMailHeaderFieldList header(FCharSet, FCharsPerLine, GetHeaderEncoding());
    // Binds the header to the source, so the fields added below are written into it. The source
    // has to be empty at this point, as the index 0 shows.
    header.Parse(0, ASource);
    // ParseHeader noted which character set each encoded field came in; set before the fields are
    // added, it lets a message that was read be written back the same way.
    for (const auto& [name, charSet] : FFieldCharSets)
        header.SetFieldCharSet(name, charSet);
    // Must come before ComposeContentType, which writes the boundary. The retry loops depend on
    // it: with an unchanged boundary, the same line would collide again.
    GenerateBoundary();
    header.AddField("Message-ID", FMessageID);
    header.AddField("In-Reply-To", FInReplyTo);
    if (!FFrom->FullAddress().empty())
        header.AddEncodedEmail("From", FFrom->FullAddress());
    if (!FReplyTo.empty())
        header.AddEncodedEmail("Reply-To", FReplyTo);
    header.AddField("Newsgroups", JoinLines(FNewsGroups, ","));
    header.AddField("References", JoinLines(FReferences, " "));
    if (FToList->Count() > 0)
        header.AddEncodedEmailList("To", *FToList);
    if (FCCList->Count() > 0)
        header.AddEncodedEmailList("Cc", *FCCList);
    if (FBCCList->Count() > 0)
        header.AddEncodedEmailList("Bcc", *FBCCList);
    if (!FSubject.empty())
        header.AddEncodedField("Subject", FSubject);
    header.AddField("Date", DateTimeToMailTime(FDate));
    // The index just after the Date field, where ComposeSource inserts the line count.
    FLinesFieldPos = ASource.Count();
    // The only body of a message that is an attachment describes itself, with
    // its type and names.
    auto* attachment = !IsMultiPart() && FBodies->Count() == 1 && FMessageFormat != mfUUencode
                           ? dynamic_cast<TqmAttachmentBody*>(&FBodies->Items(0))
                           : nullptr;
    if (attachment) {
        header.AddField("MIME-Version", "1.0");
        attachment->ComposeDataFields(header);
    } else {
        // Uuencoded blocks have no MIME fields: read again, a disposition
        // would make the text before the first block an attachment of its own.
        if (FMessageFormat != mfUUencode) {
            header.AddField("MIME-Version", "1.0");
            ComposeContentType(header);
            header.AddField("Content-Disposition", FContentDisposition);
        }
    }
    if (!IsMultiPart() && !attachment) {
        // The body's own rule applies: an attachment whose bytes would not
        // survive as lines is sent in base64 whatever was chosen.
        TqmEncodeMethod encoding = FEncoding;
        if (FBodies->Count() == 1)
            encoding = FBodies->Items(0).GetEncoding();
        // Old-style uuencoded blocks carry no transfer encoding field.
        if (encoding != cmUUEncode || FMessageFormat != mfUUencode)
            header.AddField("Content-Transfer-Encoding", TransferEncodingName(encoding));
    }
    if (FPriority != mpNormal) {
        // ParseHeader understands both fields in this form: low is "Low" and "5", high is "High"
        // and "1".
        header.AddField("Importance", FPriority == mpLow ? "Low" : "High");
        header.AddField("X-Priority", FPriority == mpLow ? "5" : "1");
    }
    header.AddField("X-MimeOLE", FMimeOLE);
    header.AddField("X-Mailer", FMailer);
    if (!FReadReceiptTo.empty())
        header.AddEncodedEmail("Disposition-Notification-To", FReadReceiptTo);
    if (!FListUnsubscribe.empty())
        header.AddNonFoldedField("List-Unsubscribe", FListUnsubscribe);
    header.AddFields(FExtraFields);
    header.AddEndOfHeader();
}

void TqmMailMessage::ComposeContentType(TqmMailHeaderFieldList& AHeader) {
    std::string value = TrimMailText(FContentType);
    if (IsMultiPart()) {
        // Several bodies under a single-part type could not be split again.
        if (!StartsWithText("multipart/", value))
            value = "multipart/mixed";
        AHeader.AddField("Content-Type", value);
        if (!FContentSubType.empty())
            AHeader.AddQuotedFieldItem("Content-Type", "type", FContentSubType);
        // Has to be the value that ComposeBodyList puts into the delimiters, so the boundary must
        // not change between the header and the bodies.
        AHeader.AddQuotedFieldItem("Content-Type", "boundary", FBoundary);
    } else {
        AHeader.AddField("Content-Type", value.empty() ? "text/plain" : value);
        // A text the message's character set cannot carry goes in UTF-8.
        const auto* text =
            FBodies->Count() == 1 ? dynamic_cast<const TqmTextBody*>(&FBodies->Items(0)) : nullptr;
        const std::string charSet = text ? text->ComposedCharSet() : FCharSet;
        if (!charSet.empty())
            AHeader.AddQuotedFieldItem("Content-Type", "charset", charSet);
    }
}

void TqmMailMessage::ComposeBodies(TStrings& ASource) {
    ComposeBodyList(ASource, nullptr);
}

void TqmMailMessage::ComposeBodyList(TStrings& ASource, std::unique_ptr<TStream> AFirstSource) {
    // Only a missing boundary is made here; an existing one already stands in the header that
    // announces these bodies.
    if (FBoundary.empty())
        GenerateBoundary();
    for (int i = 0; i < FBodies->Count(); ++i)
        AddBodyLines(FBodies->Items(i), ASource, i == 0 ? std::move(AFirstSource) : nullptr);
    // Written even without bodies, so that an empty multipart is recognized as one by
    // SplitMultipart.
    if (MultipartLayout())
        ASource.Add("--" + FBoundary + "--");
}

void TqmMailMessage::ComposeNestedBodies(TStrings& ASource) {
    for (int attempt = 1;; ++attempt) {
        GenerateBoundary();
        try {
            ComposeBodies(ASource);
            return;
        } catch (const EqmBoundaryCollision&) {
            if (attempt == maxBoundaryAttempts)
                throw;
            // Everything in the list is dropped before the next attempt, so callers must not pass
            // one that already holds other lines.
            ASource.Clear();
        }
    }
}

void TqmMailMessage::AddBodyLines(TqmMessageBody& ABody, TStrings& ASource,
                                  std::unique_ptr<TStream> AOpenedSource) {
    // The source first: a load handler may rename the attachment, and its
    // header must carry the name and encoding of the data that follows.
    std::unique_ptr<TStream> source = AOpenedSource ? std::move(AOpenedSource) : OpenSource(ABody);
    const bool layout = MultipartLayout();
    const TqmEncodeMethod encoding = ABody.GetEncoding();
    // The begin and end lines are written only around data that exists; a uuencoded body without
    // data gets none.
    const bool uuencoded = encoding == cmUUEncode && ABody.HasEncodedData();
    if (layout) {
        ASource.Add("--" + FBoundary);
        const TqmMailMessage& top = Top();
        TqmMailHeaderFieldList header(top.CharSet(), top.CharsPerLine(), top.GetHeaderEncoding());
        // Binds at the current end of the list, so the part's fields are appended after its
        // delimiter.
        header.Parse(ASource.Count(), ASource);
        ABody.ComposeBodyHeader(header);
        ASource.Add("");
    }
    if (uuencoded)
        ASource.Add("begin 644 " + UUFileName(ABody));
    bool endsInsideLine = false;
    if (source) {
        auto* lines = dynamic_cast<TqmSourceLines*>(&ASource);
        // When lines go out in blocks, the list stays small and reserving for the whole part would
        // defeat that.
        if (lines && !lines->Streaming()) {
            const int64_t bytes = source->Size() - source->Position();
            // Four characters of base64 carry three bytes, so 76 characters hold 57 bytes; the
            // lower limit is the 45 bytes of a full uuencoded line. For 1,000,000 bytes and 76
            // characters this reserves 17,559 lines and 1,401,024 bytes.
            const int64_t perLine = std::max(45, Top().CharsPerLine() * 3 / 4);
            // base64 and uuencoded lines, with their CRLF, take under 1.4 times the data.
            lines->Reserve(size_t(bytes / perLine + 16), size_t(bytes + bytes * 2 / 5 + 1024));
        }
        // No base64 line starts with "-", and without a layout there is no
        // delimiter: such data never makes the composition start again.
        TqmLineSink sink(ASource, layout ? "--" + FBoundary : std::string(),
                         !layout || encoding == cmBase64);
        ABody.EncodeData(*source, sink);
        // A uuencoded block always closes with a line of its own, so the state of its data does
        // not matter for what follows.
        endsInsideLine = sink.Finish() && !uuencoded;
    }
    if (uuencoded) {
        // Empty data still needs the line of length zero that ends the block.
        if (ASource.Line(ASource.Count() - 1).starts_with("begin "))
            ASource.Add("`");
        ASource.Add("end");
    }
    // The data "abc" gives the line "abc" with the delimiter right after it. The data "abc" plus
    // CRLF gives the same line and then an empty one, so on reading one break goes to the
    // delimiter and the other stays with the data.
    if (layout) {
        // The line break before a delimiter belongs to the delimiter: data that
        // ends with a line break needs a line of its own for it.
        if (!endsInsideLine)
            ASource.Add("");
    } else if (IsMultiPart()) {
        ASource.Add("");
    } else if (endsInsideLine && encoding == cmQuotedPrintable) {
        // The message's last line break is no data: a soft break takes it.
        ASource.SetStrings(ASource.Count() - 1, ASource[ASource.Count() - 1] + "=");
    }
}

std::unique_ptr<TStream> TqmMailMessage::OpenSource(TqmMessageBody& ABody) {
    std::unique_ptr<TStream> source = ABody.GetSourceStream();
    if (source)
        ABody.SourceOpened(*source);
    return source;
}

// ---------------------------------------------------------------------------
// Parsing

void TqmMailMessage::SetMessageSource(const TStrings& ASource) {
    // The scope holds back change notices until the whole message is read. Reset comes first so
    // nothing of the old message remains, while the chosen character set stays as the default for
    // a message that names none.
    TqmUpdateScope update(*this);
    Reset();
    ParseHeader(ASource);
    ParseBodies(ASource);
    if (FDkim)
        FDkim->Verify(ASource);
}

void TqmMailMessage::ParseContentType(TqmMailHeaderFieldList& AHeader) {
    const std::string contentType = AHeader.GetFieldValueByName("Content-Type");
    // A part's description of itself makes a MIME message as well.
    const bool mime = !contentType.empty() ||
                      !AHeader.GetFieldValueByName("MIME-Version").empty() ||
                      !AHeader.GetFieldValueByName("Content-Disposition").empty() ||
                      !AHeader.GetFieldValueByName("Content-Transfer-Encoding").empty();
    // A message without any of these fields is taken as old-style mail, in which attachments stand
    // as uuencoded blocks within the text.
    SetMessageFormat(mime ? mfMIME : mfUUencode);
    SetContentType(AHeader.GetMainItemValue(contentType));
    SetContentSubType(AHeader.GetItemValue(contentType, "type"));
    SetBoundary(AHeader.GetItemValue(contentType, "boundary"));
    const std::string charSet = AHeader.GetItemValue(contentType, "charset");
    if (!charSet.empty()) {
        SetCharSet(charSet);
        // The header list was created with the previous character set; this makes the fields
        // decoded afterwards use the one the message names, which is why ParseHeader calls this
        // method before it decodes addresses and subject.
        AHeader.SetCharSet(FCharSet);
    }
}

void TqmMailMessage::ParseHeader(const TStrings& ASource) {
    TqmParseScope parse(*this);
    TqmMailHeaderFieldList header(FCharSet, FCharsPerLine, GetHeaderEncoding());
    const int headerEnd = header.Parse(0, Bind(ASource));
    ParseContentType(header);
    SetContentDisposition(MainValue(header, "Content-Disposition"));
    SetEncoding(TransferEncodingByName(header.GetFieldValueByName("Content-Transfer-Encoding")));
    // Without a separate header encoding, the value follows the message encoding that was just
    // read, so the list has to be given it again.
    header.SetHeaderEncoding(GetHeaderEncoding());

    FFrom->SetFullAddress(header.DecodeEmailField("From"));
    for (auto [name, list] : {std::pair{"To", FToList.get()}, std::pair{"Cc", FCCList.get()},
                              std::pair{"Bcc", FBCCList.get()}}) {
        list->Clear();
        header.DecodeEmailListField(name, *list);
    }
    SetSubject(header.DecodeField("Subject"));
    FFieldCharSets.clear();
    for (const char* name :
         {"Subject", "From", "To", "Cc", "Bcc", "Reply-To", "Disposition-Notification-To"}) {
        const std::string charSet = EncodedWordCharSet(header.GetFieldValueByName(name));
        if (!charSet.empty())
            FFieldCharSets.emplace_back(name, charSet);
    }

    // Stays in force when the message has neither a Date nor a usable Received field.
    SetDate(Now());
    try {
        std::string date = header.DecodeField("Date");
        if (date.empty()) {
            const std::string received = header.DecodeField("Received");
            const int semicolon = RTextPos(";", received);
            // A Received field carries its time after the last semicolon, hence the search from
            // the right.
            if (semicolon > 0)
                date = TrimMailText(std::string_view(received).substr(size_t(semicolon)));
        }
        if (!date.empty()) {
            TDateTime local = 0, zone = 0;
            try {
                MailTimeToDateTime(date, local, zone);
            } catch (const EqmError&) {
                // A date that is present but unreadable is stored as 0, so it can be told apart
                // from a missing one.
                local = 0;
            }
            SetDate(local);
        }
    } catch (const EqmError&) {
        // A date that cannot be read never stops parsing.
    }

    struct TPriorityField {
        const char* Name;
        const char* Low;
        const char* High;
    };
    for (const TPriorityField& field :
         {TPriorityField{"Importance", "Low", "High"}, TPriorityField{"X-Priority", "5", "1"},
          TPriorityField{"X-MSMail-Priority", "Low", "High"}}) {
        const std::string value = header.GetFieldValueByName(field.Name);
        // The first field that says low or high wins: after "Importance: Low", an "X-Priority: 1"
        // changes nothing. A value such as "3" matches neither side and lets the next field
        // decide. This relies on the priority being normal at the start, as Reset leaves it.
        if (FPriority != mpNormal || value.empty())
            continue;
        if (IsSameText(value, field.Low))
            SetPriority(mpLow);
        else if (IsSameText(value, field.High))
            SetPriority(mpHigh);
    }

    SetReplyTo(header.DecodeEmailField("Reply-To"));
    SetReadReceiptTo(header.DecodeEmailField("Disposition-Notification-To"));
    SetListUnsubscribe(header.DecodeEmailField("List-Unsubscribe"));
    SetMessageID(header.GetFieldValueByName("Message-ID"));
    SetInReplyTo(header.GetFieldValueByName("In-Reply-To"));
    const std::string newsGroups = header.GetFieldValueByName("Newsgroups");
    if (!newsGroups.empty())
        SplitText(newsGroups, FNewsGroups, ',');
    const std::string references = header.GetFieldValueByName("References");
    if (!references.empty())
        SplitText(references, FReferences, ' ');
    SetMimeOLE(header.GetFieldValueByName("X-MimeOLE"));
    SetMailer(header.GetFieldValueByName("X-Mailer"));

    CopyLines(ASource, 0, headerEnd, FHeaderSource);
    CollectExtraFields(FHeaderSource, FKnownFields, FExtraFields);
}

void TqmMailMessage::ParseBodies(const TStrings& ASource) {
    ParseBodyRange(ASource, 0, ASource.Count());
}

void TqmMailMessage::ParseBodyRange(const TStrings& ASource, int AFirst, int ALast) {
    // Nested messages come through here too, so the scope is always opened on the outermost
    // message.
    TqmParseScope parse(Top());
    FParseFirst = AFirst;
    // A multipart without a boundary, or whose delimiter does not occur in the range, is read as a
    // single part, so its text is not lost.
    if (IsMultiPart() && SplitMultipart(ASource, AFirst, ALast))
        return;
    ReadSinglePart(ASource, AFirst, ALast);
    // Runs backwards so that a deletion does not shift the bodies still to be visited. It removes,
    // for example, the blank text left over around uuencoded blocks.
    for (int i = FBodies->Count() - 1; i >= 0; --i) {
        const auto* text = dynamic_cast<const TqmTextBody*>(&FBodies->Items(i));
        if (text && TrimMailText(text->Strings().Text()).empty())
            FBodies->Delete(i);
    }
}

bool TqmMailMessage::SplitMultipart(const TStrings& ASource, int AFirst, int ALast) {
    if (FBoundary.empty())
        return false;
    const std::string delimiter = "--" + FBoundary;
    const std::string closing = delimiter + "--";
    TqmMessageBody* open = nullptr;
    int dataStart = 0;
    bool found = false;
    for (int i = AFirst; i < ALast; ++i) {
        const std::string_view line = ASource.Line(i);
        // Nearly all lines fail the cheap tests first. Delimiters of a nested multipart differ
        // from this one, so they pass as data of the open part and are found when that part is
        // read itself.
        if (line.size() < delimiter.size() || line[0] != '-' ||
            (line != delimiter && line != closing))
            continue;
        if (open) {
            // Any delimiter, closing or not, ends the open part; its data are the lines from
            // dataStart up to but not including this one.
            HandRange(open, ASource, dataStart, i, i - dataStart);
            open = nullptr;
        }
        // A closing delimiter alone still makes a multipart, one without parts.
        found = true;
        if (line == closing)
            continue;
        const TqmMailMessage& top = Top();
        TqmMailHeaderFieldList header(top.CharSet(), top.CharsPerLine(), top.GetHeaderEncoding());
        header.Parse(i + 1, Bind(ASource));
        int end = i + 1;
        while (end < ALast && !ASource.Line(end).empty())
            ++end;
        // A header that runs to the end of the part leaves no data.
        dataStart = end < ALast ? end + 1 : ALast;
        const std::string contentType = MainValue(header, "Content-Type");
        // A multipart that would reach the nesting limit is kept unread as an attachment, which
        // bounds the recursion through HandRange.
        TqmMessageBody& body =
            FDepth + 1 >= MaxNestingDepth && StartsWithText("multipart/", contentType)
                ? FBodies->Add<TqmAttachmentBody>()
                : CreateBody(*FBodies, contentType, MainValue(header, "Content-Disposition"));
        body.ParseBodyHeader(header);
        CopyLines(ASource, i + 1, end, body.HeaderSource());
        CollectExtraFields(body.HeaderSource(), body.KnownFields(), body.ExtraFields());
        body.FHeaderStart = i + 1;
        body.FEncodedStart = dataStart;
        open = &body;
    }
    // Without a closing delimiter, as in a message that was cut off, the last part takes
    // everything up to the end of the range.
    if (open)
        HandRange(open, ASource, dataStart, ALast, ALast - 1 - dataStart);
    return found;
}

void TqmMailMessage::ReadSinglePart(const TStrings& ASource, int AFirst, int ALast) {
    // A nested part's header was read by the enclosing message: a multipart
    // part that cannot be split is text from its first line on.
    int headerEnd = AFirst - 1;
    if (!FEnclosing) {
        // A message that ends in its header still has its (empty) body, as
        // it has once saved with the empty line.
        headerEnd = AFirst;
        while (headerEnd < ALast && !ASource.Line(headerEnd).empty())
            ++headerEnd;
    }
    TqmMessageBody& single =
        FEnclosing ? FBodies->Add<TqmTextBody>() : CreateSinglePartBody(ASource, *FBodies);
    // The type promises parts that could not be found, while the body holds plain lines.
    if (StartsWithText("multipart/", single.ContentType()))
        single.SetContentType("text/plain");
    single.FEncodedStart = headerEnd + 1;
    // Only the message's end follows the data of a message's single part.
    single.FFinalBreakIsData = !FEnclosing;
    TqmAttachmentBody* block = nullptr;
    int segment = headerEnd + 1;
    std::string fileName;
    bool uuencoded = false;
    // A part that is uuencoded as a whole holds no blocks of its own.
    const int scanEnd = single.GetEncoding() == cmUUEncode ? headerEnd + 1 : ALast;
    for (int i = headerEnd + 1; i < scanEnd; ++i) {
        const std::string_view line = ASource.Line(i);
        if (IsUUBegin(line, fileName)) {
            uuencoded = true;
            // A new "begin" also ends a block whose "end" is missing, so its lines go to that
            // block and not to the text.
            HandRange(block ? block : &single, ASource, segment, i, 0);
            block = &CreateUUEAttachmentBody(*FBodies, fileName);
            block->FEncodedStart = i + 1;
            segment = i + 1;
        } else if (block && IsUUEnd(line)) {
            HandRange(block, ASource, segment, i, 0);
            block = nullptr;
            segment = i + 1;
        }
    }
    // A block still open at the end keeps the remaining lines, so a truncated attachment is still
    // delivered as far as it goes.
    if (block)
        HandRange(block, ASource, segment, ALast, 0);
    else
        HandRange(&single, ASource, segment, ALast, ALast - 1 - headerEnd);
    // Only now: in that format an attachment is uuencoded, and the single
    // part's data is still decoded as its own fields say.
    if (uuencoded)
        SetMessageFormat(mfUUencode);
}

void TqmMailMessage::HandRange(TqmMessageBody* ABody, const TStrings& ASource, int AFirst,
                               int ALast, int ALineCount) {
    if (!ABody || ALast <= AFirst)
        return;
    if (auto* multipart = dynamic_cast<TqmMultipartBody*>(ABody)) {
        // The nested parts are read where they stand, so their indexes already
        // count in this source.
        multipart->NestedMessage().FDepth = FDepth + 1;
        multipart->NestedMessage().ParseBodyRange(ASource, AFirst, ALast);
        multipart->FEncodedLines = ALast - AFirst;
        return;
    }
    // The body reads the lines through a view, so a large part is decoded without first being
    // joined into one string.
    TqmLinesStream data(ASource, AFirst, ALast);
    ABody->AddData(data, ALineCount);
}

void TqmMailMessage::ShiftSourceIndexes(int AOffset) {
    for (int i = 0; i < FBodies->Count(); ++i) {
        TqmMessageBody& body = FBodies->Items(i);
        // For use when lines are inserted or removed in front of the bodies: an offset of 2 moves
        // a start from 14 to 16, and a negative one moves it back. Nested bodies count in the same
        // source, so they are shifted by the same amount.
        body.FEncodedStart += AOffset;
        body.FHeaderStart += AOffset;
        if (auto* multipart = dynamic_cast<TqmMultipartBody*>(&body))
            multipart->NestedMessage().ShiftSourceIndexes(AOffset);
    }
}

} // namespace qm
