#pragma once
// Counts the allocations a thread makes while it is armed. A binary that links
// the counter has operator new replaced and malloc, calloc and realloc watched
// (under a sanitizer that owns malloc, through its allocation hook).

#include <cstdint>
#include <functional>

namespace testsupport {

// Arms or disarms counting on the calling thread.
void countAllocationsOnThisThread(bool on);

// Allocations made by armed threads so far.
std::int64_t countedAllocations();

// False when malloc and friends could not be watched (only operator new is).
bool mallocIsWatched();

// Runs body on a fresh thread, armed for exactly the duration of body, and
// answers how many allocations it made.
std::int64_t allocationsIn(const std::function<void()>& body);

}  // namespace testsupport
