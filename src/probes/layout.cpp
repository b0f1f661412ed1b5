/*
 * Lets R code look at the record layout parser from outside. One entry point parses a spec and
 * returns the outcome as a named list, with one vector per field attribute; another returns a
 * fixed table of specs with offsets and sizes to compare against it. The last reads a global
 * counter. Nothing here keeps state between calls.
 */
#include "host/host.h"
#include "host/routines.h"

extern "C" SEXP dokav_test_layout(SEXP spec, SEXP big, SEXP align,
                                  SEXP count_bound) {
  uint32_t bound = (uint32_t)Rf_asInteger(count_bound);
  int b = Rf_asLogical(big) == TRUE, a = Rf_asLogical(align) == TRUE;
  // The separator count reads the first element before the parser checks
  // the argument, so anything without a first string is refused here.
  if (TYPEOF(spec) != STRSXP || XLENGTH(spec) < 1) Rf_error("bad spec");
  // A missing string is not refused: it reads as the two characters "NA".
  SEXP el = STRING_ELT(spec, 0);
  uint32_t auto_cap = dk_layout_capacity(R_CHAR(el), (uint64_t)LENGTH(el));

  // The order fixes the slot numbers used below, and the empty string ends the list for
  // Rf_mkNamed.
  static const char *names[] = {
      "status", "position", "type", "type_name", "width", "count", "size",
      "offset", "big", "name", "nfields", "record_size", "align",
      "count_bound", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  dk_layout lay;
  uint64_t pos = 0;
  dk_status st = dokav_int_parse(spec, b, a, bound, &lay, &pos, 1);
  SET_VECTOR_ELT(res, 0, Rf_mkString(dk_status_name((uint32_t)st)));
  SET_VECTOR_ELT(res, 1, Rf_ScalarReal(st == DK_OK ? NA_REAL : (double)pos));
  SET_VECTOR_ELT(res, 13, Rf_ScalarReal((double)auto_cap));
  // On failure only status, position and count_bound are filled; the other slots stay NULL, and
  // lay is not read.
  if (st != DK_OK) {
    UNPROTECT(1);
    return res;
  }

  // The new vectors are protected only through res, which must hold them before Rf_mkChar
  // allocates in the loop.
  R_xlen_t nf = (R_xlen_t)lay.nfields;
  SEXP type = dk_new_slot(res, 2, INTSXP, nf);
  SEXP tname = dk_new_slot(res, 3, STRSXP, nf);
  SEXP width = dk_new_slot(res, 4, INTSXP, nf);
  SEXP count = dk_new_slot(res, 5, INTSXP, nf);
  SEXP size = dk_new_slot(res, 6, INTSXP, nf);
  SEXP offset = dk_new_slot(res, 7, INTSXP, nf);
  SEXP bigv = dk_new_slot(res, 8, INTSXP, nf);
  SEXP name = dk_new_slot(res, 9, STRSXP, nf);
  SET_VECTOR_ELT(res, 10, Rf_ScalarInteger((int)lay.nfields));
  SET_VECTOR_ELT(res, 11, Rf_ScalarInteger((int)lay.record_size));
  SET_VECTOR_ELT(res, 12, Rf_ScalarInteger((int)lay.align));

  for (R_xlen_t i = 0; i < nf; i++) {
    const dk_field *f = &lay.fields[i];
    INTEGER(type)[i] = (int)f->type;
    SET_STRING_ELT(tname, i, Rf_mkChar(dk_type_name(f->type)));
    INTEGER(width)[i] = (int)dk_type_width(f->type);
    INTEGER(count)[i] = (int)f->count;
    INTEGER(size)[i] = (int)f->size;
    INTEGER(offset)[i] = (int)f->offset;
    INTEGER(bigv)[i] = f->big;
    // The name is taken by length, not up to a terminator; a field without one gives NA.
    SET_STRING_ELT(name, i,
                   f->name ? Rf_mkCharLen(f->name, (int)f->name_len) : NA_STRING);
  }
  UNPROTECT(1);
  return res;
}

// Aligned offsets and record sizes as a C compiler lays out the matching
// structs on a 64-bit host; constant data, nothing is parsed here.
extern "C" SEXP dokav_test_struct_offsets(void) {
  struct row {
    const char *spec;
    int noff;
    int offsets[5];
    int size;
    int has8;
  };
  // In the second row b needs 8-byte alignment, so it moves from 1 to 8; c follows at 16 and the
  // end, 17, rounds up to 24. has8 marks rows with an 8-byte scalar, and only the first noff
  // offsets count.
  static const row rows[] = {
      {"a:u8 b:u32 c:u16", 3, {0, 4, 8}, 12, 0},
      {"a:u8 b:f64 c:u8", 3, {0, 8, 16}, 24, 1},
      {"a:u16 b:u8 c:i64 d:i8", 4, {0, 2, 8, 16}, 24, 1},
      {"xyz:f32[3] rgb:u8[3]", 2, {0, 12}, 16, 0},
      {"name:s5 id:i32 tag:b3", 3, {0, 8, 12}, 16, 0},
      {"flag:bool h:f16[2] g:u8", 3, {0, 2, 6}, 8, 0},
      {"ts:i64 price:f64 qty:i32 side:u8", 4, {0, 8, 16, 20}, 24, 1},
      {"a:u8 b:u8 c:u8", 3, {0, 1, 2}, 3, 0},
      {"a:u32 b:u8", 2, {0, 4}, 8, 0},
      {"a:u8 b:u64[2] c:u16", 3, {0, 8, 24}, 32, 1},
      {"raw:b7 v:bf16", 2, {0, 8}, 10, 0},
      {"a:i16 b:f32 c:u8 d:f64 e:u8", 5, {0, 4, 8, 16, 24}, 32, 1},
  };
  const int nrows = (int)(sizeof rows / sizeof rows[0]);
  static const char *names[] = {"spec", "offsets", "size", "has8", ""};
  SEXP res = PROTECT(Rf_allocVector(VECSXP, nrows));
  for (int r = 0; r < nrows; r++) {
    SEXP item = Rf_mkNamed(VECSXP, names);
    // Stored at once, because item has no protection of its own and the next allocation could
    // collect it.
    SET_VECTOR_ELT(res, r, item);
    SET_VECTOR_ELT(item, 0, Rf_mkString(rows[r].spec));
    SEXP off = dk_new_slot(item, 1, INTSXP, rows[r].noff);
    for (int k = 0; k < rows[r].noff; k++) INTEGER(off)[k] = rows[r].offsets[k];
    SET_VECTOR_ELT(item, 2, Rf_ScalarInteger(rows[r].size));
    SET_VECTOR_ELT(item, 3, Rf_ScalarLogical(rows[r].has8));
  }
  UNPROTECT(1);
  return res;
}

extern "C" SEXP dokav_test_layout_scans(void) {
  return Rf_ScalarReal((double)dk_layout_scans);
}
