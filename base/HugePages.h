// Huge pages for a large buffer that is read at random places: the table
// that finds the repeats of a long recipient list.
//
// Only there: a buffer filled front to back (the list itself) faults its
// 4 KiB pages cheaply, while a fresh huge page can cost far more to clear
// than it saves, depending on what the kernel has at hand (reading 10M rows
// took 0.55 to 2.1 s with every buffer hinted, 0.8 to 1.2 s with none).
#pragma once

#include <cstddef>
#include <cstdint>

// Zeroed 32-bit slots asked of the kernel directly: it clears each page as
// it is first touched, so nothing is written to clear the table, and backs
// the whole 2 MiB pages with huge pages where it can, which spares a look-up
// at random places most misses of the address cache. Throws std::bad_alloc.
class ZeroedSlots {
public:
    explicit ZeroedSlots(std::size_t count);
    ~ZeroedSlots();
    ZeroedSlots(const ZeroedSlots&) = delete;
    ZeroedSlots& operator=(const ZeroedSlots&) = delete;

    std::uint32_t& operator[](std::size_t i) { return slots[i]; }
    const std::uint32_t& operator[](std::size_t i) const { return slots[i]; }

private:
    void* mapped = nullptr;
    std::size_t bytes = 0;
    std::uint32_t* slots = nullptr;
};
