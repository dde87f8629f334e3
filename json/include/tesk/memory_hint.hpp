// A hint to back large fresh buffers with huge pages, which cuts the page faults of filling
// them by a factor of hundreds. Purely advisory: without the system's support it does nothing.
#pragma once

#include <cstddef>

namespace tesk::json {

// Buffers smaller than this are left alone.
inline constexpr size_t kHugePageHintMin = size_t{8} << 20;

// Advises huge pages for the untouched memory [data, data + size).
void advise_huge_pages(void* data, size_t size);

}  // namespace tesk::json
