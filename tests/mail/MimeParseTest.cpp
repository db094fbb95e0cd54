// The rendered message as another implementation reads it: Python's email
// package parses it, and every part must decode to exactly what went in.
#include "MailFixtures.h"
#include "MailMessage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Fixture {
    std::string subjectUtf8;
    std::string textUtf8;
    std::vector<std::pair<std::string, std::string>> files;  // name (UTF-8), bytes
};

void Save(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Renders the fixture with a real stamp and lets check_message.py judge it.
void ExpectPythonReadsBack(const Fixture& fixture) {
    ScratchDir dir;
    MailMessage message(wxString::FromUTF8(fixture.subjectUtf8),
                        wxString::FromUTF8(fixture.textUtf8), "sender@example.org");
    message.AddRecipient("rcpt@example.org");
    std::string manifest;
    for (const auto& [name, bytes] : fixture.files) {
        ASSERT_TRUE(message.AddAttachment(dir.File(name, bytes))) << name;
        manifest += name + "\t" + dir.Path(name) + "\n";
    }
    MessageBlocks blocks(message);
    std::string all;
    for (std::string_view block; blocks.Next(block);)
        all += block;
    ASSERT_EQ(blocks.Failed(), nullptr);

    Save(dir.Path("message.eml"), all);
    Save(dir.Path("subject.txt"), fixture.subjectUtf8);
    Save(dir.Path("text.txt"), fixture.textUtf8);
    Save(dir.Path("attachments.txt"), manifest);
    const std::string command = std::string(ZEPO_PYTHON) + " " + ZEPO_SOURCE_DIR +
                                "/tests/mail/check_message.py " + dir.Path("");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

std::string EveryByte(int times) {
    std::string bytes;
    for (int i = 0; i < times * 256; ++i)
        bytes += char(i * 7 % 256);
    return bytes;
}

TEST(MimeParse, BinaryAttachmentsAndEuroText) {
    ExpectPythonReadsBack({
        "Angebot f\xC3\xBCr Sie: 5 \xE2\x82\xAC Rabatt auf alles, was Sie in diesem Monat bei uns "
        "bestellen \xE2\x80\x93 nur bis Ende M\xC3\xA4rz",
        "Preis: 5 \xE2\x82\xAC\n.Punkt am Anfang\n\nGr\xC3\xBC\xC3\x9F"
        "e\n",
        {
            {"binary.bin", EveryByte(300)},
            {"large.bin", EveryByte(12 * 1024 + 1)},
            {"block54.dat", std::string("\0\x80\xFF", 3) + std::string(51, '\xC3')},
            {"\xC3\x9C"
             "bersicht M\xC3\xA4rz.pdf",
             "%PDF-1.4 \xE4\xF6\xFC"},
            {"Preis \xE2\x82\xAC \"netto\".txt", "5"},
            {"say \"hi\" \\o.doc", std::string(1, '\0')},
        },
    });
}

// Empty parts sit between others: each attachment must still come back
// with its name and bytes.
TEST(MimeParse, EmptyAttachmentsAmongOthers) {
    ExpectPythonReadsBack({
        "Leer und voll",
        "Text",
        {{"empty.txt", ""},
         {"first.bin", EveryByte(3)},
         {"also-empty.dat", ""},
         {"last.txt", "last"}},
    });
}

TEST(MimeParse, LongLinesInLatin1Text) {
    std::string longLine;
    for (int i = 0; i < 150; ++i)
        longLine +=
            "Gr\xC3\xBC\xC3\x9F"
            "e =41 = 1.";
    ExpectPythonReadsBack({
        std::string(1500, 'x'),
        ".\n" + longLine + " \n..\n.Punkt\rmit CR\r\nund CR LF\t\n",
        {{"report.pdf", std::string(100, 'r')}},
    });
}

// A "=?" that begins no encoded-word stays as it is; one that does is
// encoded, so that the reader does not decode what was typed.
TEST(MimeParse, TextThatLooksLikeAnEncodedWord) {
    ExpectPythonReadsBack({
        "Preis=? x =?y a=?utf-8?q?x?=b",
        "Text",
        {{"Preis=?.txt", "p"}, {"=?utf-8?Q?x?=.txt", "q"}},
    });
}

TEST(MimeParse, LongLineInUtf8Text) {
    std::string longLine;
    for (int i = 0; i < 400; ++i)
        longLine += "\xF0\x9F\x93\x8E \xE2\x82\xAC.";
    ExpectPythonReadsBack({"Plain =?utf-8?B?SGk=?= subject", longLine, {}});
}

}  // namespace
