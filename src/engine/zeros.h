// The test a sparse copy makes of every page it reads: is it all zero?
#pragma once

#include <cstddef>

namespace tessaly::engine {

// True where each of the `size` bytes at `bytes` is zero: the quickest of
// the ways below that this processor has.
bool AllZero(const unsigned char* bytes, std::size_t size);

// The ways, each the same answer. By comparison with a page of zeros, on
// any processor:
bool AllZeroByCompare(const unsigned char* bytes, std::size_t size);
// 256 bytes a step in AVX2 registers; only where HasVectorZeroTest() (a
// 64-bit x86 processor with AVX2, in a build for Linux or other ELF systems).
bool AllZeroByVector(const unsigned char* bytes, std::size_t size);
bool HasVectorZeroTest();

}  // namespace tessaly::engine
