// Prototypes of the registered .Call routines, generated from
// routines.def. Every file defining a routine sees them (host.h includes
// this header), so a definition with another number of arguments than its
// line in routines.def fails to compile.
#ifndef DOKAV_HOST_ROUTINES_H
#define DOKAV_HOST_ROUTINES_H

#define R_NO_REMAP
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

// Parameter lists by arity. R allows up to 65 arguments to .Call; a
// routine with more than 16 needs a line here first (an undefined
// DK_SEXPS_n is a compile error, not a silent mismatch).
#define DK_SEXPS_0 void
#define DK_SEXPS_1 SEXP
#define DK_SEXPS_2 DK_SEXPS_1, SEXP
#define DK_SEXPS_3 DK_SEXPS_2, SEXP
#define DK_SEXPS_4 DK_SEXPS_3, SEXP
#define DK_SEXPS_5 DK_SEXPS_4, SEXP
#define DK_SEXPS_6 DK_SEXPS_5, SEXP
#define DK_SEXPS_7 DK_SEXPS_6, SEXP
#define DK_SEXPS_8 DK_SEXPS_7, SEXP
#define DK_SEXPS_9 DK_SEXPS_8, SEXP
#define DK_SEXPS_10 DK_SEXPS_9, SEXP
#define DK_SEXPS_11 DK_SEXPS_10, SEXP
#define DK_SEXPS_12 DK_SEXPS_11, SEXP
#define DK_SEXPS_13 DK_SEXPS_12, SEXP
#define DK_SEXPS_14 DK_SEXPS_13, SEXP
#define DK_SEXPS_15 DK_SEXPS_14, SEXP
#define DK_SEXPS_16 DK_SEXPS_15, SEXP

extern "C" {
#define DK_CALL(name, nargs) SEXP name(DK_SEXPS_##nargs);
#include "host/routines.def"
#undef DK_CALL

// Registers the class of mapped-file raw vectors; called by R_init_dokav.
void dk_mmap_init(DllInfo *dll);
}

#endif
