// Builds recipient-list files (.vrx) field by field, for tests that need
// them well formed or damaged in a chosen place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t kMagic = 0x00787276;
inline constexpr std::uint32_t kHuge = 0xFFFFFFFF;

using Columns = std::vector<std::string>;
using Rows = std::vector<std::vector<std::string>>;

// Writes recipient-list files field by field.
class Vrx {
public:
    Vrx& U32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(char(value >> shift));
        return *this;
    }
    Vrx& Raw(std::string_view raw) {
        bytes.append(raw);
        return *this;
    }
    Vrx& Str(std::string_view text) { return U32(std::uint32_t(text.size())).Raw(text); }
    Vrx& Header(std::uint32_t version = 1) { return U32(kMagic).U32(version); }
    Vrx& Chunk(std::uint32_t type, std::string_view content) {
        return U32(type).U32(std::uint32_t(content.size())).Raw(content);
    }
    Vrx& End() { return U32(0).U32(0); }
    // Column descriptions, without counts. The value after each name is
    // large, to show that it is not taken for a count.
    Vrx& ColumnNames(const Columns& columns) {
        for (const std::string& name : columns)
            Str(name).U32(kHuge);
        return *this;
    }
    Vrx& Table(const Columns& columns, const Rows& rows) {
        return Chunk(2, TableContent(columns, rows));
    }
    static std::string TableContent(const Columns& columns, const Rows& rows) {
        Vrx content;
        content.U32(std::uint32_t(columns.size())).U32(std::uint32_t(rows.size()));
        content.ColumnNames(columns);
        for (const auto& row : rows)
            for (const std::string& cell : row)
                content.Str(cell);
        return content.bytes;
    }

    std::size_t Size() const { return bytes.size(); }
    operator const std::string&() const { return bytes; }

    std::string bytes;
};

inline std::string TableFile(const Columns& columns, const Rows& rows) {
    return Vrx().Header().Table(columns, rows).End();
}
