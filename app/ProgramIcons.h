// The program's icon in each of its sizes, as PNG files built into the
// program (app/icons/embed.cmake makes the source), smallest first.
#pragma once

#include <cstddef>
#include <vector>

struct ProgramIconPng {
    const unsigned char* data;
    std::size_t size;
};

std::vector<ProgramIconPng> ProgramIconPngs();
