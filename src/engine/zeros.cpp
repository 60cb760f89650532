#include "engine/zeros.h"

#include <algorithm>
#include <cstring>

// Not on Windows: GCC there cannot align the stack to 32 bytes for AVX
// values kept on it (as an unoptimised build does), and may fault.
#if defined(__x86_64__) && !defined(_WIN32) && (defined(__GNUC__) || defined(__clang__))
#define TESSALY_ZEROS_AVX2 1
#endif

namespace tessaly::engine {

bool AllZeroByCompare(const unsigned char* bytes, std::size_t size) {
  static const unsigned char kZeros[4096] = {};
  while (size > 0) {
    const std::size_t piece = std::min(size, sizeof kZeros);
    if (std::memcmp(bytes, kZeros, piece) != 0) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}

#ifdef TESSALY_ZEROS_AVX2
namespace {

// 32 bytes, one AVX2 register (the compiler's vector type: no intrinsics).
using Lane = long long __attribute__((vector_size(32)));

__attribute__((target("avx2"), always_inline)) inline Lane Load(const unsigned char* bytes) {
  Lane lane;
  std::memcpy(&lane, bytes, sizeof lane);
  return lane;
}

}  // namespace

// A mostly empty disk is mostly this test: one pass over the bytes, eight
// lanes ORed together and one test a step, is about a third cheaper than
// memcmp against zeros, which reads two streams.
__attribute__((target("avx2"))) bool AllZeroByVector(const unsigned char* bytes, std::size_t size) {
  constexpr std::size_t kStep = 8 * sizeof(Lane);
  for (; size >= kStep; bytes += kStep, size -= kStep) {
    // A tree, not a chain, so that the loads and ORs overlap.
    const Lane any =
        ((Load(bytes) | Load(bytes + 32)) | (Load(bytes + 64) | Load(bytes + 96))) |
        ((Load(bytes + 128) | Load(bytes + 160)) | (Load(bytes + 192) | Load(bytes + 224)));
    if ((any[0] | any[1] | any[2] | any[3]) != 0) return false;
  }
  return AllZeroByCompare(bytes, size);
}

bool HasVectorZeroTest() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#else
bool AllZeroByVector(const unsigned char* bytes, std::size_t size) {
  return AllZeroByCompare(bytes, size);
}

bool HasVectorZeroTest() { return false; }
#endif

bool AllZero(const unsigned char* bytes, std::size_t size) {
  return HasVectorZeroTest() ? AllZeroByVector(bytes, size) : AllZeroByCompare(bytes, size);
}

}  // namespace tessaly::engine
