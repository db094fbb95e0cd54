/*
 * Replaces the global allocation operators so that they keep a count of live bytes and its highest
 * value. Both counters are shared by all threads, and a meter only remembers where the count stood
 * when it was made.
 */
#include "AllocationMeter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* Allocate(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    // The usable size is what Release can ask for again, so both sides count the same number
    // without storing it.
    const std::size_t now = live += malloc_usable_size(p);
    // A failed exchange reloads seen, so a higher peak from another thread is never overwritten by
    // a lower one.
    for (std::size_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return p;
}

void Release(void* p) {
    if (!p)
        return;
    live -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}

AllocationMeter::AllocationMeter() : start(live) {
    // Resets the shared peak, so a second meter would disturb one still in use.
    peak = start;
}

std::size_t AllocationMeter::Peak() const {
    return peak > start ? peak - start : 0;
}
