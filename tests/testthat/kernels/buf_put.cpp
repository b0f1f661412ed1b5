// Drives the typed-put kernels on buffers the R probes cannot build
// (borrowed, capped, failing to grow) and prints one line per case:
// name, status, len, then the buffer's bytes in hex.
#include <cstdio>
#include <cstdlib>

#include "core/buf_put.h"

static void show(const char *name, dk_status st, const dk_buf *b) {
  std::printf("%s %d %llu ", name, (int)st, (unsigned long long)b->len);
  for (uint64_t i = 0; i < b->len; i++) std::printf("%02x", b->data[i]);
  std::printf("\n");
}

int main() {
  uint8_t mem[8];
  dk_buf b;

  // A borrowed region: puts fill it, then a put that needs more is refused.
  dk_buf_borrow(&b, mem, 8);
  dk_status st = dk_buf_put_u32(&b, 0x01020304u, 1);
  st = st ? st : dk_buf_put_i16(&b, -2, 0);
  st = st ? st : dk_buf_put_u8(&b, 7);
  show("borrow_fill", st, &b);
  show("borrow_full_u16", dk_buf_put_u16(&b, 0xAAAA, 0), &b);
  show("borrow_full_f64", dk_buf_put_f64(&b, 1.0, 0), &b);
  show("borrow_last_i8", dk_buf_put_i8(&b, -1), &b);
  show("borrow_full_array", dk_buf_put_u8_array(&b, mem, 1), &b);
  show("borrow_full_empty_array", dk_buf_put_u64_array(&b, NULL, 0, 1), &b);

  // A cap that leaves room for 8 more bytes: three u32 are refused whole,
  // two fit.
  dk_buf_init(&b, 0, 12);
  dk_buf_put_u32(&b, 0xFFFFFFFFu, 0);
  const int32_t three[3] = {1, 2, 3};
  st = dk_buf_put_i32_array(&b, three, 3, 1);
  std::printf("limit_flag %d\n", (b.flags & DK_BUF_LIMIT_HIT) != 0);
  show("limit_array3", st, &b);
  show("limit_array2", dk_buf_put_i32_array(&b, three, 2, 1), &b);
  dk_buf_release(&b);

  // Sizes whose byte count overflows, or that no allocator can give.
  dk_buf_init(&b, 0, 0);
  dk_buf_put_u8(&b, 9);
  const uint64_t big[1] = {0};
  show("overflow_u64", dk_buf_put_u64_array(&b, big, 1ull << 61, 0), &b);
  show("overflow_f16", dk_buf_put_f16_array(&b, NULL, 1ull << 63, 0), &b);
  show("overflow_u32", dk_buf_put_u32_array(&b, NULL, 1ull << 62, 0), &b);
  show("beyond_cap_limit", dk_buf_put_u32_array(&b, NULL, 1ull << 61, 0), &b);
  show("alloc_fails", dk_buf_put_u8_array(&b, NULL, 1ull << 58), &b);
  show("after_failures", dk_buf_put_u16(&b, 0x0102, 1), &b);

  // Every array form against its single form, both byte orders.
  const double d[3] = {1.5, -0.0, 65504.0};
  const float f[2] = {1.0f, -2.5f};
  const uint16_t h[2] = {0x0102, 0xFFFE};
  const uint64_t q[1] = {0x0102030405060708ull};
  for (int big_end = 0; big_end < 2; big_end++) {
    dk_buf a, s;
    dk_buf_init(&a, 0, 0);
    dk_buf_init(&s, 0, 0);
    dk_buf_put_f16_array(&a, d, 3, big_end);
    dk_buf_put_bf16_array(&a, d, 3, big_end);
    dk_buf_put_f32_array(&a, f, 2, big_end);
    dk_buf_put_f64_array(&a, d, 3, big_end);
    dk_buf_put_u16_array(&a, h, 2, big_end);
    dk_buf_put_i16_array(&a, (const int16_t *)h, 2, big_end);
    dk_buf_put_u64_array(&a, q, 1, big_end);
    dk_buf_put_i64_array(&a, (const int64_t *)q, 1, big_end);
    dk_buf_put_u32_array(&a, (const uint32_t *)q, 2, big_end);
    dk_buf_put_i8_array(&a, (const int8_t *)h, 4);
    for (int i = 0; i < 3; i++) dk_buf_put_f16(&s, d[i], big_end);
    for (int i = 0; i < 3; i++) dk_buf_put_bf16(&s, d[i], big_end);
    for (int i = 0; i < 2; i++) dk_buf_put_f32(&s, f[i], big_end);
    for (int i = 0; i < 3; i++) dk_buf_put_f64(&s, d[i], big_end);
    for (int i = 0; i < 2; i++) dk_buf_put_u16(&s, h[i], big_end);
    for (int i = 0; i < 2; i++) dk_buf_put_i16(&s, (int16_t)h[i], big_end);
    dk_buf_put_u64(&s, q[0], big_end);
    dk_buf_put_i64(&s, (int64_t)q[0], big_end);
    dk_buf_put_u32(&s, 0x05060708u, big_end);
    dk_buf_put_i32(&s, 0x01020304, big_end);
    for (int i = 0; i < 4; i++) dk_buf_put_i8(&s, (int8_t)((const uint8_t *)h)[i]);
    show(big_end ? "arrays_be" : "arrays_le", DK_OK, &a);
    show(big_end ? "singles_be" : "singles_le", DK_OK, &s);
    dk_buf_release(&a);
    dk_buf_release(&s);
  }
  dk_buf_release(&b);
  return 0;
}
