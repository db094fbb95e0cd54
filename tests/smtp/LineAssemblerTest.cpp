// The line assembler: a pure function of the bytes, the same lines however
// the bytes are cut into reads.
#include "LineAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one run over an input yields: the complete lines, the bytes still waiting for their CR LF,
// and whether the cap was passed. All three are compared, so a split that changes only the pending
// count fails too.
struct Outcome {
    std::vector<std::string> lines;
    std::size_t pending = 0;
    bool overflowed = false;

    bool operator==(const Outcome& o) const {
        return lines == o.lines && pending == o.pending && overflowed == o.overflowed;
    }
};

// Feeds input in pieces of the given sizes (the rest in one), taking the
// lines after every piece, as the socket client does.
Outcome Assemble(const std::string& input, const std::vector<std::size_t>& pieces) {
    LineAssembler assembler;
    Outcome outcome;
    std::size_t at = 0;
    // Drains every complete line before the next piece is fed. Each is copied into a string,
    // because the outcome outlives the assembler.
    auto take = [&] {
        std::string_view line;
        while (assembler.Next(line))
            outcome.lines.emplace_back(line);
    };
    for (std::size_t size : pieces) {
        // Clamped to what is left, so the pieces may add up to more than the input: 4096 three
        // times over 8 bytes feeds 8, 0 and 0.
        size = std::min(size, input.size() - at);
        assembler.Feed(input.data() + at, size);
        at += size;
        take();
    }
    assembler.Feed(input.data() + at, input.size() - at);
    take();
    outcome.pending = assembler.Pending();
    outcome.overflowed = assembler.Overflowed();
    return outcome;
}

}  // namespace

TEST(LineAssembler, CutsAtCrLfOnlyHoweverTheReadsFall) {
    using namespace std::string_literals;
    // The NUL case needs the s suffix, as a plain literal would end at its NUL, and keeps "2\0"
    // apart from "5" because \05 would be one octal escape.
    const struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        // Bytes after the last CR LF, a waiting CR included: "250 ok\r" leaves 7.
        std::size_t pending;
    } cases[] = {
        {"nothing", "", {}, 0},
        {"an incomplete line waits", "250 ok", {}, 6},
        {"a CR at the end waits for its LF", "250 ok\r", {}, 7},
        {"an empty line", "\r\n", {""}, 0},
        {"two lines and a half", "220-a\r\n220 b\r\n25", {"220-a", "220 b"}, 2},
        {"a lone CR is part of the line", "A\rB\r\n", {"A\rB"}, 0},
        {"a lone LF is part of the line", "A\nB\r\n", {"A\nB"}, 0},
        {"CR CR LF", "A\r\r\n", {"A\r"}, 0},
        {"LF CR LF", "\n\r\n", {"\n"}, 0},
        {"a NUL is a byte like any other",
         "2\0"
         "5\r\n"s,
         {"2\0"
          "5"s},
         0},
        {"bytes above 127", "550 M\xfcller\r\n", {"550 M\xfcller"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome expected{c.lines, c.pending, false};
        EXPECT_EQ(Assemble(c.input, {}), expected);
        EXPECT_EQ(Assemble(c.input, std::vector<std::size_t>(c.input.size(), 1)), expected);
        // Two reads, cut at every place, so also between CR and LF; the cuts at 0 and at the full
        // size make one of the reads empty.
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut)
            EXPECT_EQ(Assemble(c.input, {cut}), expected) << "cut at " << cut;
    }
}

TEST(LineAssembler, RefusesLinesAboveTheCapWhateverTheSplit) {
    const std::size_t max = LineAssembler::maxLineLength;
    const struct Case {
        const char* name;
        std::string input;
        bool overflowed;
        // Lines handed out before the overflow; a good one ahead of it still counts, even from the
        // same read.
        std::size_t lines;
    } cases[] = {
        {"a line of the maximum length", std::string(max, 'x') + "\r\n", false, 1},
        {"one byte more", std::string(max + 1, 'x') + "\r\n", true, 0},
        {"a pending line of the maximum length and its CR", std::string(max, 'x') + "\r", false, 0},
        {"a pending line above the maximum", std::string(max + 1, 'x'), true, 0},
        {"a good line, then an endless one", "220 ok\r\n" + std::string(max + 10, 'x'), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the longest allowed line, max cuts just before its CR and max + 1 between CR and LF;
        // 8 cuts right behind "220 ok\r\n".
        for (const std::vector<std::size_t>& pieces :
             {std::vector<std::size_t>{}, {4096, 4096, 4096}, {max}, {max + 1}, {8, max - 8}}) {
            const Outcome outcome = Assemble(c.input, pieces);
            EXPECT_EQ(outcome.overflowed, c.overflowed);
            EXPECT_EQ(outcome.lines.size(), c.lines);
        }
    }
    // Nothing more once it has overflowed.
    LineAssembler assembler;
    const std::string endless(max + 1, 'x');
    assembler.Feed(endless.data(), endless.size());
    std::string_view line;
    EXPECT_FALSE(assembler.Next(line));
    // These ten bytes would end the long line and add a whole one, yet neither comes out and the
    // overflow stays set.
    assembler.Feed("\r\n250 ok\r\n", 10);
    EXPECT_FALSE(assembler.Next(line));
    EXPECT_TRUE(assembler.Overflowed());
}
