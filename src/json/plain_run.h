#pragma once
// The stretch of a JSON string's bytes that is copied as it stands, found
// sixteen bytes at a time: a streamed delta or a long answer is a string of
// kilobytes to megabytes, and a byte at a time was most of the time spent on
// reading or writing it.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarvo::json {

// From `at`, in whole blocks of sixteen bytes, to the first quotation mark,
// backslash or control byte (with `StopAtHigh`, or byte at or above 0x80):
// where that byte is, or where fewer than sixteen bytes are left before
// `end`, which the caller reads on its own. `high` is set when a byte passed
// has its high bit. Inlined: most strings are short keys and values, for
// which a call would cost more than the scan.
template <bool StopAtHigh>
[[gnu::always_inline]] inline const char* skip_plain_blocks(const char* at, const char* end, bool& high) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - at >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // A byte at or below 0x1F is one that the unsigned max leaves at 0x1F;
    // the mask of `v` itself is its bytes' high bits.
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control));
    const auto highs = static_cast<unsigned>(_mm_movemask_epi8(v));
    const auto stop = static_cast<unsigned>(_mm_movemask_epi8(stops)) | (StopAtHigh ? highs : 0u);
    if (stop != 0) {
      const int before = __builtin_ctz(stop);
      if (highs & ((1u << before) - 1)) high = true;
      return at + before;
    }
    if (highs) high = true;
    at += 16;
  }
#else
  (void)end;
  (void)high;
#endif
  return at;
}

}  // namespace zarvo::json
