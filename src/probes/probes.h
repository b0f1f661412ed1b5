// Argument readers shared by the scalar, cursor and typed-put probes.
#ifndef DOKAV_PROBES_PROBES_H
#define DOKAV_PROBES_PROBES_H

#include "host/host.h"

// The twelve scalar type names, matched exactly; returns the dk_type code
// (position + 1) or raises "unknown type".
dk_type dk_probe_type(SEXP type);
// "le" gives 0, "be" gives 1; anything else raises.
int dk_probe_endian(SEXP endian);
// The type code of a scalar type name of length `len`, or 0.
dk_type dk_probe_type_code(const char *name, size_t len);
// Raises "`values` has the wrong type" unless `values` is an integer
// vector for u8, i8, u16, i16, i32 and a double vector otherwise.
void dk_probe_check_values(dk_type type, SEXP values);
// The u32 probe conversion: truncation toward zero to a signed 64-bit
// integer, cut to 32 bits; NaN and values outside the signed 64-bit
// range give 0.
uint32_t dk_probe_u32_from_double(double x);

#endif
