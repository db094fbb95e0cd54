#include "HugePages.h"

#include <new>

#include <sys/mman.h>

namespace {

constexpr std::uintptr_t kHugePage = 2 << 20;

}  // namespace

ZeroedSlots::ZeroedSlots(std::size_t count) {
    const std::size_t wanted = count * sizeof(std::uint32_t);
    // A table of huge pages starts on one: the mapping is that much larger.
    const bool huge = wanted >= kHugePage;
    bytes = wanted + (huge ? kHugePage : 0);
    mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        mapped = nullptr;
        throw std::bad_alloc();
    }
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(mapped);
    if (huge) {
        start = (start + kHugePage - 1) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
        // A hint only; where it is not supported nothing changes.
        madvise(reinterpret_cast<void*>(start), (wanted + kHugePage - 1) & ~(kHugePage - 1),
                MADV_HUGEPAGE);
#endif
    }
    slots = reinterpret_cast<std::uint32_t*>(start);
}

ZeroedSlots::~ZeroedSlots() {
    if (mapped)
        munmap(mapped, bytes);
}
