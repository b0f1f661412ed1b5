// Random-input loop for the layout scanner, meant to run under
// AddressSanitizer and UBSan (see run.sh). Inputs are valid layouts,
// mutations of them and random token soup; every input is copied into a
// buffer of exactly its length and the field table is exactly `cap` long,
// so any read or write past either is caught. Each result is checked
// against the invariants a parsed layout must keep.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/layout.h"

// Generates layout strings, scans each under random options and aborts on the first result that
// breaks a rule. main builds an input in a work buffer, from tokens or from a seed that mutate may
// alter, copies it to the heap and hands it to check, which scans it and tests either the parsed
// fields or the reported error. This state drives all the random choices; each step adds a
// constant and mixes the sum (splitmix64), so any starting value will do.
static uint64_t rng_state = 0x9e3779b97f4a7c15ull;
static uint64_t rnd() {
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
// n must not be 0, which is why callers test for an empty buffer or pass len + 1.
static uint64_t below(uint64_t n) { return rnd() % n; }

// Some seeds sit on the size limit: "u16 u8[2147483645]" packs to 2 + 2147483645 = 2147483647
// bytes, the largest record check accepts.
static const char *seeds[] = {
    "ts:i64 price:f64 qty:i32 side:u8", ">a:u16 b:f32[3] name:s8",
    "a:u8,b:u16.be c:f32[2]", "  a:u8 ,  b:s3  ", "<a:u16.be", " > u16",
    "a:u8 b:c64 c:c128 d:u128 e:u8", "raw:b7 v:bf16", "flag:bool h:f16[2] g:u8",
    "u16 x2 u16", "b2147483647", "u8[2147483647]", "u16 u8[2147483645]",
    "_a:i128.le a.b:u64[03] A1:bool a.:x9", "=f16,bf16,c64.be,i8[7]",
    "a:u8 b:u8 a:u16", "b03 s5 x4 bool[2] u8[03]", "u64x", "a:u8,,b:u8",
};
static const char *tokens[] = {
    "u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "u128", "i128",
    "f16", "bf16", "f32", "f64", "c64", "c128", "bool", "b", "s", "x", "a:",
    "bb:", ".le", ".be", "[", "]", "[2]", "[2147483647]", "[0]", "1", "07",
    "2147483648", "99999999999", " ", ",", "\t", ">", "<", "=", ":", ".", "\xc3\xa9",
};
static const char interesting[] = " ,\t\n:[].<>=0123456789bsxuifcle_\xff";

// Edits buf in place one to six times and returns the new length, which stays between 0 and
// maxlen: an insertion that would not fit is skipped. The text is not null-terminated, so the
// length must travel with it.
static size_t mutate(char *buf, size_t len, size_t maxlen) {
  int rounds = 1 + (int)below(6);
  for (int r = 0; r < rounds; r++) {
    switch (below(7)) {
      case 0:  // overwrite a byte
        if (len) buf[below(len)] = interesting[below(sizeof interesting - 1)];
        break;
      case 1:  // random byte
        if (len) buf[below(len)] = (char)below(256);
        break;
      case 2:  // insert
        if (len < maxlen) {
          size_t p = below(len + 1);
          memmove(buf + p + 1, buf + p, len - p);
          buf[p] = interesting[below(sizeof interesting - 1)];
          len++;
        }
        break;
      case 3:  // delete a run
        if (len) {
          // p is below len, so len - p is at least 1 and the run ends inside the text: with len 10
          // and p 7, k is 1 to 3.
          size_t p = below(len), k = 1 + below(len - p);
          memmove(buf + p, buf + p + k, len - p - k);
          len -= k;
        }
        break;
      case 4: {  // insert a token
        const char *t = tokens[below(sizeof tokens / sizeof *tokens)];
        size_t k = strlen(t), p = below(len + 1);
        if (len + k <= maxlen) {
          memmove(buf + p + k, buf + p, len - p);
          memcpy(buf + p, t, k);
          len += k;
        }
        break;
      }
      case 5: {  // duplicate a chunk
        if (!len) break;
        size_t p = below(len), k = 1 + below(len - p);
        if (len + k <= maxlen) {
          size_t q = below(len + 1);
          // The run is saved first because opening the gap can move it. Copying "bc" from "abcd"
          // to the front shifts the text to "ababcd", where the old position now holds "ba". tmp
          // must be able to hold maxlen bytes.
          char tmp[4096];
          memcpy(tmp, buf + p, k);
          memmove(buf + q + k, buf + q, len - q);
          memcpy(buf + q, tmp, k);
          len += k;
        }
        break;
      }
      default:  // truncate
        if (len) len = below(len + 1);
        break;
    }
  }
  return len;
}

static void fail(const char *what, const char *s, size_t n) {
  fprintf(stderr, "invariant broken: %s\ninput (%zu bytes): \"", what, n);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    // Quotes, backslashes and unprintable bytes are written as hex, so the printed input shows
    // exactly which bytes failed.
    if (c >= 32 && c < 127 && c != '"' && c != '\\') fputc(c, stderr);
    else fprintf(stderr, "\\x%02x", c);
  }
  fprintf(stderr, "\"\n");
  abort();
}

static void check(const char *s, size_t n, int big, int align, int uniq,
                  uint32_t max_fields, uint64_t *counts) {
  uint32_t autocap = dk_layout_capacity(s, n);
  // A max_fields of 0, or one not below the string's own capacity, leaves that capacity in force;
  // smaller values can provoke the limit error.
  uint32_t cap = (max_fields && max_fields < autocap) ? max_fields : autocap;
  dk_field *table = (dk_field *)malloc(cap * sizeof(dk_field));
  dk_layout out, before;
  memset(&out, 0xa5, sizeof out);
  before = out;
  // The marker serves both outcomes: success must leave it alone, and on failure an unwritten
  // position is far larger than n and trips the range check.
  uint64_t pos = 0xdeadbeef;
  dk_status st = dk_layout_scan(s, n, big, align, table, cap, uniq, &out, &pos);
  if (st == DK_OK) {
    counts[0]++;
    if (pos != 0xdeadbeef) fail("error position written on success", s, n);
    if (out.fields != table || out.nfields < 1 || out.nfields > cap)
      fail("field count", s, n);
    if (out.record_size > 2147483647u) fail("record size", s, n);
    // end is where the previous field stopped and m the largest alignment so far; both are 64-bit
    // or compared as such, so sums near the limit do not wrap.
    uint64_t end = 0, m = 1;
    for (uint32_t i = 0; i < out.nfields; i++) {
      const dk_field *f = &out.fields[i];
      unsigned w = dk_type_width(f->type);
      if (w == 0) fail("type code", s, n);
      bool bytes = f->type == DK_BYTES || f->type == DK_STR || f->type == DK_PAD;
      // The cast matters: a large count times the width can exceed 32 bits, and a wrapped product
      // could match a wrong size.
      if (f->size != (bytes ? f->count : (uint64_t)f->count * w) || f->size == 0)
        fail("size", s, n);
      if (f->offset < end) fail("overlap", s, n);
      if (!align && f->offset != end) fail("packed offset", s, n);
      uint64_t a = align ? dk_type_align(f->type) : 1;
      if (f->offset % a) fail("alignment", s, n);
      if (a > m) m = a;
      end = (uint64_t)f->offset + f->size;
      if (end > out.record_size) fail("field past record", s, n);
      if (w == 1 && f->big) fail("order on a one-byte type", s, n);
      if (f->name) {
        // Names point into the input and carry a length instead of a terminator, so they are valid
        // only while the input lives.
        if (f->name < s || f->name_len == 0 || f->name + f->name_len > s + n)
          fail("name outside the string", s, n);
        if (f->type == DK_PAD) fail("named padding", s, n);
        if (uniq)
          for (uint32_t j = 0; j < i; j++)
            if (out.fields[j].name && out.fields[j].name_len == f->name_len &&
                !memcmp(out.fields[j].name, f->name, f->name_len))
              fail("repeated name", s, n);
      } else if (f->name_len) {
        fail("name length without a name", s, n);
      }
    }
    if (out.align != (align ? m : 1)) fail("layout alignment", s, n);
    // Aligned records may have padding at the end: with alignment 8 and a last field ending at 9,
    // a size of 16 passes and 9 does not.
    if (out.record_size % out.align) fail("record size alignment", s, n);
    if (!align && out.record_size != end) fail("packed record size", s, n);
    // One slot fewer must end in the limit error.
    if (out.nfields > 1) {
      uint32_t k = out.nfields - 1;
      // The table is allocated for exactly k fields, so writing the extra field before noticing
      // the limit is caught as an overrun.
      dk_field *small = (dk_field *)malloc(k * sizeof(dk_field));
      dk_layout o2;
      uint64_t p2 = 0;
      if (dk_layout_scan(s, n, big, align, small, k, uniq, &o2, &p2) != DK_ERR_LIMIT ||
          p2 >= n)
        fail("limit", s, n);
      free(small);
    }
  } else {
    counts[st == DK_ERR_SPEC ? 1 : 2]++;
    // An unexpected status was just counted as a limit error, but this aborts before the totals
    // are printed.
    if (st != DK_ERR_SPEC && st != DK_ERR_LIMIT) fail("status", s, n);
    if (pos > n) fail("error position past the end", s, n);
    if (memcmp(&out, &before, sizeof out)) fail("layout written on failure", s, n);
    // The reason agrees with the status and the position, and has words.
    dk_layout o3;
    uint64_t p3 = 0;
    // Starts as the success value, so a failing scan that sets no reason is caught below. The
    // range test there comes before the text lookup, which therefore sees only known reasons.
    uint32_t why = DK_LAYOUT_OK;
    dk_status s3 = dk_layout_scan_why(s, n, big, align, table, cap, uniq, &o3, &p3, &why);
    if (s3 != st || p3 != pos) fail("scan_why differs from scan", s, n);
    if ((st == DK_ERR_LIMIT) != (why == DK_LAYOUT_TOO_MANY) || why == DK_LAYOUT_OK ||
        why > DK_LAYOUT_TOO_MANY || !dk_layout_why_text(why)[0])
      fail("failure reason", s, n);
  }
  free(table);
}

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 180;
  // With a seed given, the inputs come in the same order every time; only the point where the run
  // stops depends on the clock.
  rng_state ^= argc > 2 ? strtoull(argv[2], nullptr, 10) : (uint64_t)time(nullptr);
  const size_t maxlen = 512;
  char work[maxlen];
  uint64_t counts[3] = {0, 0, 0}, iters = 0;
  const size_t nseeds = sizeof seeds / sizeof *seeds;
  time_t start = time(nullptr);
  for (;;) {
    size_t len;
    if (below(8) == 0) {  // token soup
      len = 0;
      int k = (int)below(12);
      for (int i = 0; i < k; i++) {
        const char *t = tokens[below(sizeof tokens / sizeof *tokens)];
        size_t tl = strlen(t);
        if (len + tl > maxlen) break;
        memcpy(work + len, t, tl);
        len += tl;
      }
    } else {
      const char *sd = seeds[below(nseeds)];
      len = strlen(sd);
      memcpy(work, sd, len);
      // One seed in ten goes through unchanged, which keeps the successful path exercised.
      if (below(10)) len = mutate(work, len, maxlen);
    }
    // malloc(0) may return null, so an empty input gets one byte and a real pointer.
    char *exact = (char *)malloc(len ? len : 1);
    memcpy(exact, work, len);
    uint32_t bounds[] = {0, 0, 1, 2, (uint32_t)below(8), 0xffffffffu, 0x80000000u};
    check(exact, len, (int)below(2), (int)below(2), (int)below(2),
          bounds[below(sizeof bounds / sizeof *bounds)], counts);
    free(exact);
    // The clock is read once every 4096 inputs, so even a limit of 0 seconds runs that many.
    if ((++iters & 0xfff) == 0 && difftime(time(nullptr), start) >= seconds) break;
  }
  printf("%llu inputs in %.0f s: %llu parsed, %llu layout errors, %llu limit errors\n",
         (unsigned long long)iters, difftime(time(nullptr), start),
         (unsigned long long)counts[0], (unsigned long long)counts[1],
         (unsigned long long)counts[2]);
  return 0;
}
