// Helpers of the end-to-end tests: child processes with a deadline, files,
// bytes.
#pragma once

#include "ChildProcess.h"
#include "ScratchDir.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct ProcessResult {
    int exitCode = -1;  // -1 when the process was killed or died by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
    long maxRssKiB = 0;     // the child's peak resident memory
    double cpuSeconds = 0;  // the child's user and system time
};

// Runs argv[0] (a path) with the given arguments, standard input from
// /dev/null, and kills it once limit has passed.
ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Writes bytes to name in dir and returns the file's path.
std::string WriteFile(const ScratchDir& dir, const std::string& name, const std::string& bytes);

// Bytes that differ from run to run of the same seed never.
std::string PseudoRandomBytes(std::size_t size, std::uint32_t seed);

// A recipient-list file whose only column, "eMail", holds addresses.
std::string AddressListFile(const std::vector<std::string>& addresses);

// prefix00000, prefix00001, ... : count mailbox names.
std::vector<std::string> NumberedMailboxes(const std::string& prefix, int count);

// What follows "tag: " on each line of zepo-send's output that begins so,
// in order.
std::vector<std::string> TaggedLines(const std::string& out, const std::string& tag);

// How often needle occurs in text.
std::size_t Occurrences(const std::string& text, const std::string& needle);

struct PostfixOptions;
// A Postfix as Debian configures it (its default limits, smtpd without
// postscreen) whose recipients are checked first against table, lines of
// "address action" (check_recipient_access): "a@zepo.test 452 4.2.2 Mailbox
// over quota", or "WARN text" to log when the address is asked.
PostfixOptions RecipientAccess(const std::string& table);
