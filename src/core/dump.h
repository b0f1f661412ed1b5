// Hex dump lines and byte diffs.
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_DUMP_H
#define DOKAV_CORE_DUMP_H

#include <cstddef>
#include <cstdint>

// One hex dump line: address in `digits` hex digits, ": ", `width` columns
// of two hex digits (spaces past `n` bytes) in pairs, two spaces, then the
// `n` bytes as printable ASCII or '.'. Needs 4 * width + digits + 5 bytes
// at `out`; writes a terminating NUL and returns the length without it.
size_t dk_dump_line(char *out, uint64_t address, unsigned digits,
                    const uint8_t *bytes, unsigned n, unsigned width);

// Differences between a[0 .. len) and b[0 .. len), at most `max` of them:
// returns how many, and sets *stop to the position after the last byte
// compared. With pos non-null it also stores position base + i and both
// bytes of each into pos, va, vb (a null pos only counts).
uint64_t dk_diff_scan(const uint8_t *a, const uint8_t *b, uint64_t len,
                      uint64_t max, uint64_t base, double *pos, uint8_t *va,
                      uint8_t *vb, uint64_t *stop);

// The shortest text, in C's %g form, that reads back (by a correctly
// rounding strtod) as the finite double v: whole values below 1e15 in
// full, others with the fewest significant digits from 15 to 17 (from 1
// for subnormals, whose precision is lower). Needs 32 bytes at `out`;
// returns the length.
size_t dk_shortest_double(char *out, double v);

#endif
