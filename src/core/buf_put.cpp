/*
 * Appends numbers to a growable byte buffer in a chosen byte order, one at a time or as arrays.
 * Single puts go through dk_put_one and array puts through dk_put_n; both reserve space first,
 * write at data + len, and only then advance len. A failed reserve therefore returns its status
 * with the content and len as they were. Signed and floating-point values are turned into unsigned
 * words of the same width, so only those words need byte-order handling.
 */
#include "core/buf_put.h"

#include <cstring>

// ---- single puts ----

template <unsigned W, typename F>
static inline dk_status dk_put_one(dk_buf *b, F store) {
  // The write address is taken after the reserve because growth may move the block and leave an
  // earlier pointer dangling.
  dk_status st = dk_buf_reserve(b, W);
  if (st != DK_OK) return st;
  store(b->data + b->len);
  b->len += W;
  return DK_OK;
}

dk_status dk_buf_put_u8(dk_buf *b, uint8_t v) {
  return dk_put_one<1>(b, [=](uint8_t *p) { *p = v; });
}
// The cast keeps the two's complement bits: -1 is written as 0xFF. The wider signed puts rely on
// the same rule.
dk_status dk_buf_put_i8(dk_buf *b, int8_t v) { return dk_buf_put_u8(b, (uint8_t)v); }
dk_status dk_buf_put_u16(dk_buf *b, uint16_t v, int big) {
  return dk_put_one<2>(b, [=](uint8_t *p) { dk_store_u16(p, v, big); });
}
dk_status dk_buf_put_i16(dk_buf *b, int16_t v, int big) {
  return dk_buf_put_u16(b, (uint16_t)v, big);
}
dk_status dk_buf_put_u32(dk_buf *b, uint32_t v, int big) {
  return dk_put_one<4>(b, [=](uint8_t *p) { dk_store_u32(p, v, big); });
}
dk_status dk_buf_put_i32(dk_buf *b, int32_t v, int big) {
  return dk_buf_put_u32(b, (uint32_t)v, big);
}
dk_status dk_buf_put_u64(dk_buf *b, uint64_t v, int big) {
  return dk_put_one<8>(b, [=](uint8_t *p) { dk_store_u64(p, v, big); });
}
dk_status dk_buf_put_i64(dk_buf *b, int64_t v, int big) {
  return dk_buf_put_u64(b, (uint64_t)v, big);
}
// The narrow float puts take a double and convert it first, so the buffer only ever receives the
// finished 16-bit or 32-bit pattern.
dk_status dk_buf_put_f16(dk_buf *b, double x, int big) {
  return dk_buf_put_u16(b, dk_double_to_f16(x), big);
}
dk_status dk_buf_put_bf16(dk_buf *b, double x, int big) {
  return dk_buf_put_u16(b, dk_double_to_bf16(x), big);
}
dk_status dk_buf_put_f32(dk_buf *b, double x, int big) {
  return dk_buf_put_u32(b, dk_double_to_f32(x), big);
}
dk_status dk_buf_put_f64(dk_buf *b, double x, int big) {
  return dk_buf_put_u64(b, dk_double_bits(x), big);
}

// ---- array puts ----

// Reserves n * w bytes and hands their start to `encode`; len moves only
// after every element is written.
template <typename F>
static inline dk_status dk_put_n(dk_buf *b, uint64_t n, uint64_t w, F encode) {
  uint64_t bytes;
  // Without this check the product could wrap to a small number and encode would write past the
  // reserved space: 2^61 elements of 8 bytes come to exactly 2^64, which wraps to 0.
  if (!dk_size_mul(n, w, &bytes)) return DK_ERR_MEMORY;
  // An empty array succeeds before the buffer or the source is touched, even when the buffer may
  // not grow.
  if (n == 0) return DK_OK;
  // The source must not lie inside this buffer: growth can free the old block before encode reads
  // from it.
  dk_status st = dk_buf_reserve(b, bytes);
  if (st != DK_OK) return st;
  encode(b->data + b->len);
  b->len += bytes;
  return DK_OK;
}

// Same-width copies: little-endian is the host's layout, so one memcpy;
// big-endian swaps each element (a loop the compiler vectorizes).
template <typename U, U (*swap)(U)>
static dk_status dk_put_words(dk_buf *b, const void *src, uint64_t n, int big) {
  return dk_put_n(b, n, sizeof(U), [=](uint8_t *p) {
    if (!big) {
      std::memcpy(p, src, n * sizeof(U));
      return;
    }
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (uint64_t i = 0; i < n; i++) {
      U v;
      // Elements pass through a local copy because neither side need be aligned for U; after a
      // one-byte put, for example, the write position can be odd.
      std::memcpy(&v, s + i * sizeof(U), sizeof(U));
      v = swap(v);
      std::memcpy(p + i * sizeof(U), &v, sizeof(U));
    }
  });
}

// The source advances 8 bytes per element and the output 2, so every element is converted and no
// block copy is possible. The byte order is tested once, outside the loops, which lets each loop
// store with a constant flag.
template <uint16_t (*conv)(double)>
static dk_status dk_put_half(dk_buf *b, const double *src, uint64_t n, int big) {
  return dk_put_n(b, n, 2, [=](uint8_t *p) {
    if (big) {
      for (uint64_t i = 0; i < n; i++) dk_store_u16(p + 2 * i, conv(src[i]), 1);
    } else {
      for (uint64_t i = 0; i < n; i++) dk_store_u16(p + 2 * i, conv(src[i]), 0);
    }
  });
}

dk_status dk_buf_put_u8_array(dk_buf *b, const uint8_t *src, uint64_t n) {
  // Single bytes have no byte order, so the block is copied as it stands.
  return dk_put_n(b, n, 1, [=](uint8_t *p) { std::memcpy(p, src, n); });
}
dk_status dk_buf_put_i8_array(dk_buf *b, const int8_t *src, uint64_t n) {
  return dk_put_n(b, n, 1, [=](uint8_t *p) { std::memcpy(p, src, n); });
}
dk_status dk_buf_put_u16_array(dk_buf *b, const uint16_t *src, uint64_t n, int big) {
  return dk_put_words<uint16_t, dk_bswap16>(b, src, n, big);
}
dk_status dk_buf_put_i16_array(dk_buf *b, const int16_t *src, uint64_t n, int big) {
  // Signed elements are copied as unsigned words of the same size, which leaves their bits
  // unchanged.
  return dk_put_words<uint16_t, dk_bswap16>(b, src, n, big);
}
dk_status dk_buf_put_u32_array(dk_buf *b, const uint32_t *src, uint64_t n, int big) {
  return dk_put_words<uint32_t, dk_bswap32>(b, src, n, big);
}
dk_status dk_buf_put_i32_array(dk_buf *b, const int32_t *src, uint64_t n, int big) {
  return dk_put_words<uint32_t, dk_bswap32>(b, src, n, big);
}
dk_status dk_buf_put_u64_array(dk_buf *b, const uint64_t *src, uint64_t n, int big) {
  return dk_put_words<uint64_t, dk_bswap64>(b, src, n, big);
}
dk_status dk_buf_put_i64_array(dk_buf *b, const int64_t *src, uint64_t n, int big) {
  return dk_put_words<uint64_t, dk_bswap64>(b, src, n, big);
}
dk_status dk_buf_put_f16_array(dk_buf *b, const double *src, uint64_t n, int big) {
  return dk_put_half<dk_double_to_f16>(b, src, n, big);
}
dk_status dk_buf_put_bf16_array(dk_buf *b, const double *src, uint64_t n, int big) {
  return dk_put_half<dk_double_to_bf16>(b, src, n, big);
}
dk_status dk_buf_put_f32_array(dk_buf *b, const float *src, uint64_t n, int big) {
  // Unlike the single put, the source already holds floats. They are moved as 32-bit words with no
  // floating-point conversion, so NaN payloads survive.
  return dk_put_words<uint32_t, dk_bswap32>(b, src, n, big);
}
dk_status dk_buf_put_f64_array(dk_buf *b, const double *src, uint64_t n, int big) {
  // Moving doubles as 64-bit words keeps the payload that distinguishes R's NA from other NaNs.
  return dk_put_words<uint64_t, dk_bswap64>(b, src, n, big);
}
