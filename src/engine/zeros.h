// The test a sparse copy makes of every page it reads: is it all zero?
#pragma once

#include <cstddef>

namespace tessaly::engine {

// True where each of the `size` bytes at `bytes` is zero. Where the
// processor has AVX2 it looks at 256 bytes a step; elsewhere it compares
// with a page of zeros.
bool AllZero(const unsigned char* bytes, std::size_t size);

}  // namespace tessaly::engine
