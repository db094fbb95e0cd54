// Any byte stream from a server, in reads of random sizes, through the line
// assembler and the reply parser. However the stream is split, the lines
// must be those that a plain split at CR LF gives; a line above the cap must
// stop the stream and keep memory bounded; every reply code must be what
// strtoul reads; an enhanced code must agree with its reply code; a reply must
// end exactly at its last line, and its text for the user must be one line.
#include "DeliveryPlan.h"
#include "FuzzSupport.h"
#include "LineAssembler.h"
#include "SmtpReply.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

struct Reference {
    std::vector<std::string> lines;  // complete lines up to the first overlong one
    bool overflows = false;
};

Reference SplitAtCrLf(const std::string& stream) {
    Reference reference;
    std::size_t start = 0;
    for (std::size_t end; (end = stream.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
        if (end - start > LineAssembler::maxLineLength) {
            reference.overflows = true;
            return reference;
        }
        reference.lines.push_back(stream.substr(start, end - start));
    }
    std::size_t tail = stream.size() - start;
    if (tail > 0 && stream.back() == '\r')
        --tail;  // a CR at the end may yet be a line end
    reference.overflows = tail > LineAssembler::maxLineLength;
    return reference;
}

// The code as strtoul reads the line, 0 for none or above 999; whether a
// hyphen follows it.
ReplyLine ReferenceParse(std::string_view line) {
    std::size_t i = line.find_first_not_of(" \t\n\v\f\r");
    if (i == std::string_view::npos)
        return ReplyLine{};
    if (line[i] == '+')
        ++i;
    unsigned long long value = 0;
    std::size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits)
        value = value > 999 ? value : value * 10 + unsigned(line[i] - '0');
    if (digits == 0)
        return ReplyLine{};
    ReplyLine parsed;
    parsed.code = value > 999 ? 0 : int(value);
    parsed.last = i == line.size() || line[i] != '-';
    return parsed;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = text[i];
        const std::size_t extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || i + extra >= text.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzScratchDir();  // wxBase, for ReplyText
    FuzzedDataProvider in(data, size);
    LineAssembler assembler;
    ReplyCollector collector;
    std::string stream;
    std::vector<std::string> delivered;

    while (in.remaining_bytes() > 0) {
        // A read of up to 256 bytes, sometimes repeated many times over, so
        // that lines can outgrow the cap.
        const std::size_t readSize = in.ConsumeIntegralInRange<std::size_t>(0, 256);
        const std::size_t repeat =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<std::size_t>(1, 600) : 1;
        const std::string read = in.ConsumeBytesAsString(readSize);
        for (std::size_t r = 0; r < repeat; ++r) {
            assembler.Feed(read.data(), read.size());
            stream += read;
            FUZZ_CHECK(assembler.Pending() <= LineAssembler::maxLineLength + 2 + read.size(),
                       "pending input grows past the cap");
            std::string_view line;
            while (assembler.Next(line)) {
                FUZZ_CHECK(line.size() <= LineAssembler::maxLineLength);
                delivered.emplace_back(line);

                const ReplyLine parsed = ParseReplyLine(line);
                const ReplyLine expected = ReferenceParse(line);
                FUZZ_CHECK(parsed.code == expected.code && parsed.last == expected.last,
                           std::string(line.substr(0, 40)));
                if (const std::optional<EnhancedCode>& e = parsed.enhanced) {
                    FUZZ_CHECK(
                        e->cls == parsed.code / 100 && (e->cls == 2 || e->cls == 4 || e->cls == 5),
                        std::string(line.substr(0, 40)));
                    FUZZ_CHECK(e->subject >= 0 && e->subject <= 999 && e->detail >= 0 &&
                               e->detail <= 999);
                }
                const ReplyCollector::Result result = collector.Add(line);
                if (result == ReplyCollector::TooLong)
                    continue;
                FUZZ_CHECK((result == ReplyCollector::Complete) == parsed.last);
                if (result == ReplyCollector::Complete) {
                    const SmtpReply& reply = collector.Reply();
                    FUZZ_CHECK(reply.code == parsed.code);
                    FUZZ_CHECK(reply.LastLine() == line);
                    FUZZ_CHECK(reply.text.size() <= ReplyCollector::maxReplyLength);
                    const std::string text = ReplyText(reply);
                    FUZZ_CHECK(IsUtf8(text), "failure text is no UTF-8");
                    for (const char c : text)
                        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                                   "a control character in the failure text");
                    // Every reading is one of the scopes, wherever the reply comes.
                    for (const bool accepted : {false, true})
                        for (const bool delivered : {false, true})
                            (void)DeliveryPlan::ScopeOf(reply.code, reply.enhanced,
                                                        {accepted, delivered});
                }
            }
            if (assembler.Overflowed())
                break;
        }
        if (assembler.Overflowed())
            break;
    }

    const Reference reference = SplitAtCrLf(stream);
    FUZZ_CHECK(assembler.Overflowed() == reference.overflows);
    FUZZ_CHECK(delivered == reference.lines, "lines differ from a plain split at CR LF");
    return 0;
}
