// Helpers of the end-to-end tests: child processes with a deadline, scratch
// folders, files, and recipient-list files built from rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct ProcessResult {
    int exitCode = -1;  // -1 when the process was killed or died by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
    long maxRssKiB = 0;  // the child's peak resident memory
};

// Runs argv[0] (a path) with the given arguments, standard input from
// /dev/null, and kills it once limit has passed.
ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A folder under the test temp dir, removed with its contents on destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path; }
    // Writes bytes to Path()/name and returns the full path.
    std::string Write(const std::string& name, const std::string& bytes) const;

private:
    std::string path;
};

std::string ReadFile(const std::string& path);

// Bytes that differ from run to run of the same seed never.
std::string PseudoRandomBytes(std::size_t size, std::uint32_t seed);

// A recipient-list file: header, one table with the given column names and
// rows, end chunk.
std::string VrxFile(const std::vector<std::string>& columns,
                    const std::vector<std::vector<std::string>>& rows);
// The same for a table whose only column is "eMail".
std::string VrxAddressFile(const std::vector<std::string>& addresses);

// Little-endian 32-bit value as it stands in a recipient-list file.
std::string U32(std::uint32_t value);
