// Argument checks of the record routines.
#ifndef DOKAV_HOST_ARGS_H
#define DOKAV_HOST_ARGS_H

#include "host/host.h"

// The native side of R/args.R for the record routines: the same values
// are accepted; on a refusal the routine returns dk_arg_failure(name,
// want), which names the argument and what it must be, and R words it
// without looking at the argument again.

// One non-NA whole number from lo to hi, integer or double, no class.
// NULL sets *is_null when null_ok, else fails.
bool dk_arg_whole(SEXP x, double lo, double hi, bool null_ok, bool *is_null,
                  uint64_t *out);
// TRUE or FALSE as base R reads a flag (one non-NA logical or number).
bool dk_arg_flag(SEXP x, int *out);
// Index of x among choices, written in full, or -1; NULL and the whole
// vector of choices (a missing argument) give 0.
int dk_arg_choice(SEXP x, const char *const *choices, int n);
SEXP dk_arg_failure(const char *name);

// The string encodings of sN fields and string puts, in argument order.
extern const char *const dk_encoding_choices[4];

// Refusals that say what the argument must be: `want` is a key R words
// ("flag", "raw", "n_several", ...); the others carry the bounds of a
// whole number (NULL allowed or not), the choices, or whether a buffer
// handle is dead or not a buffer at all.
SEXP dk_arg_refuse(const char *name, const char *want);
SEXP dk_arg_refuse_whole(const char *name, double lo, double hi, bool null_ok);
SEXP dk_arg_refuse_choice(const char *name, const char *const *choices, int n);
SEXP dk_arg_refuse_buffer(SEXP buf);
// `x` refused as not raw; a dokav buffer in its place is told how to give
// its bytes.
SEXP dk_arg_refuse_raw(SEXP x);
struct dk_fail;
// `want` is what x must be, "a raw vector" when null; the words may live
// in transient memory.
void dk_arg_raw_fill(dk_fail *f, SEXP x, const char *want);

#endif
