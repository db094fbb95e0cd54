// zepo-send's command line: its options, their parsing and the help.
//
// One table holds every option, so that the parser and --help cannot drift
// apart. An option that takes a value takes it as --name=VALUE or as the
// next argument (--name VALUE), also when that begins with "-", as in
// "--text-file -". Texts are German, UTF-8.
#pragma once

#include "Mailing.h"

#include <chrono>
#include <optional>
#include <string>

enum class Mode { Deliver, Render, Recipients };

struct Options {
    MailingFields fields;
    std::optional<std::string> textFile;  // bytes of the path; "-" is standard input
    std::optional<std::chrono::seconds> timeout;
    std::optional<std::string> journal;  // bytes of the path
    Mode mode = Mode::Deliver;
    bool skipUnreadable = false;
    bool help = false;
    bool version = false;
    bool senderGiven = false;
    bool recipientGiven = false;
};

// Fills options from the arguments (argv[0] is the program). Returns why the
// command line is wrong, one sentence, or an empty text. --help and
// --version end the parsing: what follows them is not looked at.
std::string ParseCommandLine(int argc, const char* const* argv, Options& options);

// The usage and where to find more, one line without its line break, for a
// usage error.
std::string UsageText();

// Everything --help prints: usage, every option, the output lines and the
// exit status.
std::string HelpText();
