// Large buffers that are filled once, front to back: the addresses of a long
// recipient list and the table that finds their repeats.
#pragma once

#include <cstddef>

// Asks the kernel to back the whole 2 MiB pages within the buffer with huge
// pages: faulting a large buffer in 4 KiB at a time costs more than filling
// it. A hint only; where it is not supported nothing changes.
void PreferHugePages(void* buffer, std::size_t size);
