// The fake library's entry points, under libvmdk's names and C signatures.
#include "fake_libvmdk.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

// The one script that every export reads and updates. Tests reach it through fake_libvmdk_script
// and restore its defaults with fake_libvmdk_reset.
FakeScript g_script;
// Its address is the only handle value initialize hands out, so every live handle is the same
// pointer and the exports check only whether it is null.
int g_handle_tag;  // handles point here

// Fail allocates this and libvmdk_error_free deletes it; the script's errors_alive counts the
// errors still outstanding.
struct FakeError {
  char text[128];
};

// Zeroing first leaves bad_areas empty, because the read loop stops at the first entry with a zero
// length. The "at" triggers become -1 so that no read at a nonnegative offset matches them. The
// default media is 1 << 20 = 1048576 bytes.
void Reset() {
  std::memset(&g_script, 0, sizeof g_script);
  g_script.media_size = 1 << 20;
  g_script.media_size_written = 1;
  g_script.initialize_result = 1;
  g_script.open_extent_files_result = 1;
  g_script.close_result = 0;
  g_script.fail_read_at = -1;
  g_script.short_read_at = -1;
  g_script.zero_read_at = -1;
  g_script.oversized_read_at = -1;
  // One flat extent that is the image file itself, which the tests make
  // empty beside their target ("disk.vmdk"); the fake reads no file.
  g_script.extents = 1;
  g_script.extent_type = 1;
  std::snprintf(g_script.extent_name, sizeof g_script.extent_name, "disk.vmdk");
}

// A program that loads the fake by itself (not through a test) is scripted
// through the environment: FAKE_LIBVMDK_MEDIA_SIZE, FAKE_LIBVMDK_READ_DELAY_US,
// FAKE_LIBVMDK_OPEN_DELAY_US (opening the extent data files takes that long,
// or until an abort is signalled), FAKE_LIBVMDK_OPEN_DEAF (and no abort
// shortens it).
long long g_read_delay_us = 0;
long long g_open_delay_us = 0;
bool g_open_deaf = false;

// Runs at load time, before any export is called, so environment values override Reset's defaults.
// A later fake_libvmdk_reset restores the default media size but keeps the delays and deafness,
// which live outside the script.
struct Init {
  Init() {
    Reset();
    if (const char* size = std::getenv("FAKE_LIBVMDK_MEDIA_SIZE"))
      g_script.media_size = std::atoll(size);
    if (const char* delay = std::getenv("FAKE_LIBVMDK_READ_DELAY_US"))
      g_read_delay_us = std::atoll(delay);
    if (const char* delay = std::getenv("FAKE_LIBVMDK_OPEN_DELAY_US"))
      g_open_delay_us = std::atoll(delay);
    // Only the variable's presence counts here; its value is not read.
    g_open_deaf = std::getenv("FAKE_LIBVMDK_OPEN_DEAF") != nullptr;
  }
} g_init;

// Returns -1 like a failed libvmdk call. An error is created only when the caller passed a slot
// that is still empty, so an earlier error is kept and not overwritten. The counter is atomic
// because reads can fail on several threads.
int Fail(void** error, const char* what) {
#ifdef FAKE_BARE
  // This variant has no libvmdk_error_free, so it leaves no error behind.
  (void)error;
  (void)what;
  return -1;
#endif
  if (error != nullptr && *error == nullptr) {
    auto* e = new FakeError;
    std::snprintf(e->text, sizeof e->text, "fake libvmdk: %s failed", what);
    *error = e;
    __atomic_add_fetch(&g_script.errors_alive, 1, __ATOMIC_RELAXED);
  }
  return -1;
}

}  // namespace

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The exports are the library's interface: their callers declare them.
#pragma GCC diagnostic ignored "-Wmissing-declarations"

// libvmdk's own types for counts and offsets.
using ssize_type = std::ptrdiff_t;
using off64_type = std::int64_t;

FAKE_EXPORT FakeScript* fake_libvmdk_script() { return &g_script; }
FAKE_EXPORT void fake_libvmdk_reset() { Reset(); }

// On a scripted failure *handle is left untouched; on success handles_alive rises, and
// libvmdk_handle_free lowers it.
FAKE_EXPORT int libvmdk_handle_initialize(void** handle, void** error) {
  ++g_script.initialize_calls;
  if (g_script.initialize_result != 1) return Fail(error, "initialize");
  *handle = &g_handle_tag;
  ++g_script.handles_alive;
  return 1;
}

// A null or already-cleared handle fails, so freeing twice reports an error instead of lowering
// handles_alive a second time.
FAKE_EXPORT int libvmdk_handle_free(void** handle, void** error) {
  ++g_script.free_calls;
  if (handle == nullptr || *handle == nullptr) return Fail(error, "free");
  *handle = nullptr;
  --g_script.handles_alive;
  return 1;
}

// Always succeeds and records the path, which snprintf cuts to fit the buffer.
FAKE_EXPORT int libvmdk_handle_open(void* handle, const char* filename, int, void** error) {
  ++g_script.open_calls;
  if (handle == nullptr) ++g_script.null_handle_calls;
  std::snprintf(g_script.last_open_path, sizeof g_script.last_open_path, "%s", filename);
  return 1;
  (void)error;
}

#ifndef FAKE_WITHOUT_WIDE
// Records the path into the same last_open_path as the narrow open, converting it with %ls, but
// counts its calls separately.
FAKE_EXPORT int libvmdk_handle_open_wide(void* handle, const wchar_t* filename, int, void**) {
  ++g_script.open_wide_calls;
  if (handle == nullptr) ++g_script.null_handle_calls;
  std::snprintf(g_script.last_open_path, sizeof g_script.last_open_path, "%ls", filename);
  return 1;
}
#endif

// A non-null handle gets the scripted close_result, which is 0 by default.
FAKE_EXPORT int libvmdk_handle_close(void* handle, void** error) {
  ++g_script.close_calls;
  if (handle == nullptr) return Fail(error, "close");
  return g_script.close_result;
}

#ifndef FAKE_BARE
FAKE_EXPORT int libvmdk_handle_open_extent_data_files(void* handle, void** error) {
  ++g_script.open_extent_files_calls;
  if (handle == nullptr) ++g_script.null_handle_calls;
  // Snapshots the abort count so that any signal_abort made after entry shows up as a change.
  const int aborts = __atomic_load_n(&g_script.abort_calls, __ATOMIC_RELAXED);
  // Waits in 10 ms steps and checks for an abort before each step. For example, 25000 µs gives
  // three sleeps (waited = 0, 10000 and 20000), and an abort is noticed within about 10 ms.
  for (long long waited = 0; waited < g_open_delay_us; waited += 10000) {
    if (!g_open_deaf && __atomic_load_n(&g_script.abort_calls, __ATOMIC_RELAXED) != aborts) {
      return Fail(error, "aborted");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // An error is recorded, but the scripted value itself is returned, so a test can choose 0 or -1.
  if (g_script.open_extent_files_result != 1) Fail(error, "open extent data files");
  return g_script.open_extent_files_result;
}

FAKE_EXPORT ssize_type libvmdk_handle_read_buffer_at_offset(void* handle, void* buffer, size_t size,
                                                            off64_type offset, void** error) {
  __atomic_add_fetch(&g_script.read_calls, 1, __ATOMIC_RELAXED);
  if (handle == nullptr) __atomic_add_fetch(&g_script.null_handle_calls, 1, __ATOMIC_RELAXED);
  // The loop only raises furthest_read_end. A failed weak exchange reloads furthest and stops once
  // the stored end already reaches this read's end.
  const std::int64_t end = offset + static_cast<std::int64_t>(size);
  std::int64_t furthest = __atomic_load_n(&g_script.furthest_read_end, __ATOMIC_RELAXED);
  while (end > furthest && !__atomic_compare_exchange_n(&g_script.furthest_read_end, &furthest, end,
                                                        true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  if (g_read_delay_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(g_read_delay_us));
  // The wait depends only on the offset, so the same offset waits the same time on every run, and
  // the wait stays below read_jitter_us. For example, with a jitter of 1000 every wait falls
  // between 0 and 999 µs.
  if (g_script.read_jitter_us > 0) {
    const auto mixed = static_cast<std::uint64_t>(offset) * 0x9E3779B97F4A7C15ull;
    const auto wait = static_cast<std::int64_t>(
        (mixed >> 40) % static_cast<std::uint64_t>(g_script.read_jitter_us));
    std::this_thread::sleep_for(std::chrono::microseconds(wait));
  }
  // Like libvmdk, a read that meets a bad spot fails as a whole.
  const bool bad_byte = g_script.fail_read_at >= offset && g_script.fail_read_at < end;
  bool damaged = false;
  // Each area is {start, length} and tested as a half-open overlap. Area {100, 50} and a read at
  // 140 of 20 bytes (end 160) overlap, since 100 < 160 and 140 < 150.
  for (const auto& area : g_script.bad_areas) {
    if (area[1] == 0) break;
    damaged = damaged || (area[0] < end && offset < area[0] + area[1]);
  }
  if (bad_byte || damaged) {
    __atomic_add_fetch(&g_script.failed_read_calls, 1, __ATOMIC_RELAXED);
    return Fail(error, bad_byte ? "read" : "read of a damaged area");
  }
  // Checked before the media end, so a scripted zero-length read can happen at any offset.
  if (offset == g_script.zero_read_at) return 0;
  if (offset >= g_script.media_size) return 0;
  // Clips the read to the media. With a media of 1048576 bytes, a read at 1048000 of 4096 bytes
  // gives count 576.
  size_t count = size;
  if (static_cast<std::int64_t>(count) > g_script.media_size - offset)
    count = static_cast<size_t>(g_script.media_size - offset);
  // Halving comes after clipping: 576 becomes 288, and a count of 1 stays whole.
  if (offset == g_script.short_read_at && count > 1) count /= 2;
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  // Each byte comes from FakeMediaByte of its absolute offset, not of its index in the buffer.
  for (size_t i = 0; i < count; ++i) bytes[i] = FakeMediaByte(offset + static_cast<off64_type>(i));
  // Fills only count bytes but reports one byte more than was asked for.
  if (offset == g_script.oversized_read_at) return static_cast<ssize_type>(size) + 1;
  return static_cast<ssize_type>(count);
}

FAKE_EXPORT int libvmdk_handle_get_media_size(void* handle, std::uint64_t* size, void**) {
  ++g_script.media_size_calls;
  if (handle == nullptr) ++g_script.null_handle_calls;
  // When media_size_written is 0, *size is left untouched while the call still reports success.
  if (g_script.media_size_written) *size = static_cast<std::uint64_t>(g_script.media_size);
  return 1;
}

FAKE_EXPORT int libvmdk_handle_get_number_of_extents(void*, int* count, void**) {
  *count = g_script.extents;
  return 1;
}

FAKE_EXPORT int libvmdk_handle_get_extent_descriptor(void*, int index, void** descriptor,
                                                     void** error) {
  // The descriptor is a heap int holding its index, and descriptors_alive counts those not yet
  // freed.
  if (index < 0 || index >= g_script.extents) return Fail(error, "get extent descriptor");
  *descriptor = new int(index);
  ++g_script.descriptors_alive;
  return 1;
}

FAKE_EXPORT int libvmdk_extent_descriptor_free(void** descriptor, void**) {
  delete static_cast<int*>(*descriptor);
  *descriptor = nullptr;
  --g_script.descriptors_alive;
  return 1;
}

FAKE_EXPORT int libvmdk_extent_descriptor_get_type(void*, int* type, void**) {
  *type = g_script.extent_type;
  return 1;
}

FAKE_EXPORT int libvmdk_extent_descriptor_get_utf8_filename_size(void*, size_t* size, void**) {
  *size = std::strlen(g_script.extent_name) + 1;
  return 1;
}

FAKE_EXPORT int libvmdk_extent_descriptor_get_utf8_filename(void*, std::uint8_t* name, size_t size,
                                                            void**) {
  // snprintf cuts the name to size bytes, NUL included.
  std::snprintf(reinterpret_cast<char*>(name), size, "%s", g_script.extent_name);
  return 1;
}

// Both parent-name calls return 0 and write nothing.
FAKE_EXPORT int libvmdk_handle_get_utf8_parent_filename_size(void*, size_t*, void**) { return 0; }

FAKE_EXPORT int libvmdk_handle_get_utf8_parent_filename(void*, std::uint8_t*, size_t, void**) {
  return 0;
}

FAKE_EXPORT int libvmdk_handle_set_parent_handle(void*, void*, void**) { return 1; }

FAKE_EXPORT int libvmdk_handle_set_extent_data_files_path(void*, const char* path, size_t length,
                                                          void**) {
  // %.*s copies at most length characters, so path needs no NUL at that point; the buffer's size
  // also caps the copy.
  std::snprintf(g_script.extent_data_files_path, sizeof g_script.extent_data_files_path, "%.*s",
                static_cast<int>(length), path);
  return 1;
}

#ifndef FAKE_BARE
FAKE_EXPORT const char* libvmdk_get_version() { return "fake"; }
#endif

// Only counts the call; the extent-open loop watches for the change.
FAKE_EXPORT int libvmdk_handle_signal_abort(void*, void**) {
  __atomic_add_fetch(&g_script.abort_calls, 1, __ATOMIC_RELAXED);
  return 1;
}

FAKE_EXPORT void libvmdk_error_free(void** error) {
  // A null slot or an empty error is a no-op.
  if (error == nullptr || *error == nullptr) return;
  delete static_cast<FakeError*>(*error);
  *error = nullptr;
  __atomic_sub_fetch(&g_script.errors_alive, 1, __ATOMIC_RELAXED);
}

FAKE_EXPORT int libvmdk_error_backtrace_sprint(void* error, char* text, size_t size) {
  // Returns snprintf's count, which is the full text length even when the text is cut to fit.
  return std::snprintf(text, size, "%s", static_cast<FakeError*>(error)->text);
}
#endif

// Resolved but never called by the binding: present so every name resolves.
#ifndef FAKE_BARE
FAKE_EXPORT ssize_type libvmdk_handle_write_buffer(void*, const void*, size_t, void**) {
  // Aborting makes any unexpected call end the process at once.
  std::abort();
}
FAKE_EXPORT off64_type libvmdk_handle_seek_offset(void*, off64_type, int, void**) { std::abort(); }
FAKE_EXPORT ssize_type libvmdk_handle_read_buffer(void*, void*, size_t, void**) { std::abort(); }
#endif
