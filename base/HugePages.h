// Huge pages for a large buffer that is read at random places: the table
// that finds the repeats of a long recipient list.
//
// Only there: a buffer filled front to back (the list itself) faults its
// 4 KiB pages cheaply, while a fresh huge page can cost far more to clear
// than it saves, depending on what the kernel has at hand (reading 10M rows
// took 0.55 to 2.1 s with every buffer hinted, 0.8 to 1.2 s with none).
#pragma once

#include <cstddef>

// Asks the kernel to back the whole 2 MiB pages within the buffer with huge
// pages, which spares a look-up at random places most misses of the address
// cache. A hint only; where it is not supported nothing changes.
void PreferHugePages(void* buffer, std::size_t size);
