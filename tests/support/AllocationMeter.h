// Counts the bytes that operator new hands out, to show that hostile input
// cannot make the code under test allocate without bound. Linking this file
// replaces the global operator new and delete of the whole test program.
#pragma once

#include <cstddef>

class AllocationMeter {
public:
    // Starts measuring from the bytes live now.
    AllocationMeter();
    // The most bytes live at any moment since construction, above the start.
    std::size_t Peak() const;

private:
    std::size_t start;
};
