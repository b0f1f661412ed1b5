/*
 * Runs the unpack and pack kernels on R data and reports their output and status. One entry point
 * parses a spec into a layout, settles stride and count, checks that the records fit in the bytes,
 * and only then runs the kernels field by field, ending with a native unpack and repack compared
 * with the input. The other takes no input: it feeds one zeroed record to thirteen kernels under
 * twenty type codes and tabulates the statuses.
 */
#include <cstring>

#include "host/codec_record.h"
#include "host/routines.h"

static const char *dk_probe_status(dk_status s) {
  return s == DK_ERR_RANGE ? "DK_ERR_RANGE"
         : s == DK_ERR_INVALID ? "DK_ERR_INVALID"
                               : "DK_OK";
}

static SEXP dk_probe_bad(dk_status s, uint64_t bad) {
  return Rf_ScalarReal(s == DK_ERR_RANGE ? (double)bad : NA_REAL);
}

// A count or stride as the probe reads it: fractions truncate, values
// beyond the 64-bit range saturate (the fit check then refuses them).
static uint64_t dk_probe_u64(double x) {
  // The bound is 2^64, which a double holds exactly; casting a value at or above it would be
  // undefined. Callers must rule out NaN and negative values first.
  return x >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)x;
}

// Storing allocates nothing, so a fresh vector passed here straight away becomes reachable from
// the protected result and needs no PROTECT of its own.
static void dk_set(SEXP list, int i, SEXP v) { SET_VECTOR_ELT(list, i, v); }

extern "C" SEXP dokav_test_unpack_kernel(SEXP bytes, SEXP spec, SEXP n,
                                         SEXP stride) {
  dk_layout lay;
  uint64_t epos;
  if (dokav_int_parse(spec, 0, 0, 0, &lay, &epos, 1) != DK_OK)
    Rf_error("bad spec");
  if (TYPEOF(bytes) != RAWSXP) Rf_error("`bytes` must be raw");
  uint64_t len = (uint64_t)XLENGTH(bytes), rs = lay.record_size;

  double sd = Rf_asReal(stride), nd = Rf_asReal(n);
  if (!R_FINITE(sd) || !R_FINITE(nd)) Rf_error("bad sizes");
  // A negative stride means packed records, one record size apart.
  uint64_t step = sd < 0 ? rs : dk_probe_u64(sd);
  uint64_t cnt;
  if (nd < 0) {
    // An automatic count divides by the stride.
    if (step == 0) Rf_error("bad sizes");
    // The last record needs only rs bytes, not a full step: 20 bytes with rs 4 and step 8 give (20
    // - 4) / 8 + 1 = 3 records, at 0, 8 and 16.
    cnt = len < rs ? 0 : (len - rs) / step + 1;
  } else {
    cnt = dk_probe_u64(nd);
  }
  // The end of the last record is (cnt - 1) * step + rs, with both operations checked for
  // overflow. A count of zero skips this, since cnt - 1 would wrap around.
  uint64_t need = 0;
  if (cnt != 0 && (!dk_size_mul(cnt - 1, step, &need) ||
                   !dk_size_add(need, rs, &need) || need > len))
    Rf_error("records do not fit");
  // Every output holds at most cnt * rs elements; keep that within R's
  // vector length (stride 0 can repeat one record any number of times).
  uint64_t volume;
  if (!dk_size_mul(cnt, rs, &volume) || volume > DK_MAX_RECORDS)
    Rf_error("bad sizes");

  const uint8_t *rec = cnt ? RAW(bytes) : nullptr;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, lay.nfields));
  // The dk_set calls below use positions in this list, so the order must match them. Slots that a
  // field type does not fill stay NULL.
  static const char *names[] = {"type",    "values", "status",
                                "bad",     "values2", "status2",
                                "bad2",    "native", "roundtrip", ""};
  for (uint32_t k = 0; k < lay.nfields; k++) {
    const dk_field *f = &lay.fields[k];
    SEXP el = Rf_mkNamed(VECSXP, names);
    SET_VECTOR_ELT(out, k, el);
    dk_set(el, 0, Rf_mkString(dk_type_name(f->type)));
    uint64_t slots = cnt * f->count;  // <= volume
    dk_status s1 = DK_OK, s2 = DK_OK;
    uint64_t b1 = 0, b2 = 0;
    switch (f->type) {
      case DK_U8: case DK_I8: case DK_U16: case DK_I16: case DK_I32:
      case DK_BOOL: {
        SEXP v = Rf_allocVector(INTSXP, (R_xlen_t)slots);
        dk_set(el, 1, v);
        // The two runs differ in the flag before the bad pointer. The second writes to scratch, so
        // only status2 and bad2 tell of it and values2 stays NULL.
        s1 = dk_unpack_i32(rec, cnt, step, f, INTEGER(v), 1, &b1);
        int32_t *scratch = (int32_t *)R_alloc(slots ? slots : 1, 4);
        s2 = dk_unpack_i32(rec, cnt, step, f, scratch, 0, &b2);
        break;
      }
      case DK_U32: case DK_F16: case DK_BF16: case DK_F32: case DK_F64: {
        SEXP v = Rf_allocVector(REALSXP, (R_xlen_t)slots);
        dk_set(el, 1, v);
        s1 = dk_unpack_f64(rec, cnt, step, f, REAL(v));
        break;
      }
      case DK_U64: case DK_I64: case DK_U128: case DK_I128: {
        // A misfit leaves the rest of its column unwritten: start from 0.
        SEXP v = Rf_allocVector(REALSXP, (R_xlen_t)slots);
        // The integers go into the storage of a double vector, so R receives their 64-bit patterns
        // rather than converted numbers.
        dk_set(el, 1, v);
        std::memset(REAL(v), 0, slots * 8);
        s1 = dk_unpack_i64(rec, cnt, step, f, (int64_t *)REAL(v), &b1);
        SEXP v2 = Rf_allocVector(REALSXP, (R_xlen_t)slots);
        dk_set(el, 4, v2);
        std::memset(REAL(v2), 0, slots * 8);
        s2 = dk_unpack_f64x(rec, cnt, step, f, REAL(v2), &b2);
        break;
      }
      case DK_BYTES: case DK_STR: {
        SEXP v = Rf_allocVector(RAWSXP, (R_xlen_t)(cnt * f->size));
        dk_set(el, 1, v);
        s1 = dk_unpack_bytes(rec, cnt, step, f, RAW(v));
        break;
      }
      case DK_C64: case DK_C128: {
        // Each complex element takes two doubles: 3 records with a count of 2 give 6 slots and 12
        // doubles.
        SEXP v = Rf_allocVector(REALSXP, (R_xlen_t)(2 * slots));
        dk_set(el, 1, v);
        s1 = dk_unpack_cplx(rec, cnt, step, f, REAL(v));
        break;
      }
      default:
        break;
    }
    dk_set(el, 2, Rf_mkString(dk_probe_status(s1)));
    dk_set(el, 3, dk_probe_bad(s1, b1));
    dk_set(el, 5, Rf_mkString(dk_probe_status(s2)));
    dk_set(el, 6, dk_probe_bad(s2, b2));
    // Padding has no values to compare, so its native and roundtrip slots stay NULL.
    if (f->type == DK_PAD) continue;

    unsigned w = dk_type_width(f->type);
    if (w == 0) Rf_error("unpack_native failed");
    // count * width is the field size for every type, b and s included.
    SEXP nat = Rf_allocVector(RAWSXP, (R_xlen_t)(cnt * f->size));
    dk_set(el, 7, nat);
    if (dk_unpack_native(rec, cnt, step, f, RAW(nat)) != DK_OK)
      Rf_error("unpack_native failed");

    uint8_t *copy = (uint8_t *)R_alloc(len ? len : 1, 1);
    if (len) std::memcpy(copy, RAW(bytes), len);
    // All records are cleared before any is packed, because a stride below the record size makes
    // them overlap and clearing later could wipe restored bytes. Comparing the whole buffer
    // afterwards shows both bytes that were not restored and writes outside the field.
    for (uint64_t i = 0; i < cnt; i++)
      std::memset(copy + i * step + f->offset, 0, f->size);
    if (dk_pack_native(cnt ? copy : nullptr, cnt, step, f, RAW(nat)) != DK_OK)
      Rf_error("pack_native failed");
    bool same = len == 0 || std::memcmp(copy, RAW(bytes), len) == 0;
    dk_set(el, 8, Rf_ScalarLogical(same));
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP dokav_test_kernel_types(void) {
  static const char *kernels[] = {
      "unpack_i32", "unpack_f64",  "unpack_i64", "unpack_f64x", "unpack_bytes",
      "unpack_cplx", "unpack_native", "pack_i32", "pack_f64",   "pack_i64",
      "pack_bytes", "pack_cplx",   "pack_native"};
  static const uint32_t codes[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                     11, 12, 13, 14, 15, 16, 32, 33, 34, 35};
  static const char *names[] = {"status", "untouched", ""};
  SEXP res = PROTECT(Rf_mkNamed(VECSXP, names));
  // mat hangs on res, and dn on mat, before the labels are allocated, so the one PROTECT on res
  // covers them.
  SEXP mat = Rf_allocMatrix(STRSXP, 13, 20);
  SET_VECTOR_ELT(res, 0, mat);
  SEXP dn = Rf_allocVector(VECSXP, 2);
  Rf_setAttrib(mat, R_DimNamesSymbol, dn);
  SEXP rn = dk_new_slot(dn, 0, STRSXP, 13);
  SEXP cn = dk_new_slot(dn, 1, STRSXP, 20);
  for (int r = 0; r < 13; r++) SET_STRING_ELT(rn, r, Rf_mkChar(kernels[r]));

  // Inputs are zero bytes and zero values; outputs start as 0xCD so a
  // refusing kernel can be seen to have written nothing.
  alignas(16) uint8_t in[64];
  alignas(16) uint8_t outm[64];
  std::memset(in, 0, sizeof in);
  bool untouched = true;
  for (int c = 0; c < 20; c++) {
    SET_STRING_ELT(cn, c, Rf_mkChar(dk_type_name(codes[c])));
    dk_field f;
    // Zeroing puts the field at offset 0; one element of the type's width then makes up the whole
    // record.
    std::memset(&f, 0, sizeof f);
    f.type = codes[c];
    f.count = 1;
    f.size = dk_type_width(codes[c]);
    for (int r = 0; r < 13; r++) {
      std::memset(outm, 0xCD, sizeof outm);
      uint64_t bad = 0;
      dk_status s;
      // The case numbers follow the order of kernels[], which labels the rows; change both
      // together.
      switch (r) {
        case 0: s = dk_unpack_i32(in, 1, 16, &f, (int32_t *)outm, 0, &bad); break;
        case 1: s = dk_unpack_f64(in, 1, 16, &f, (double *)outm); break;
        case 2: s = dk_unpack_i64(in, 1, 16, &f, (int64_t *)outm, &bad); break;
        case 3: s = dk_unpack_f64x(in, 1, 16, &f, (double *)outm, &bad); break;
        case 4: s = dk_unpack_bytes(in, 1, 16, &f, outm); break;
        case 5: s = dk_unpack_cplx(in, 1, 16, &f, (double *)outm); break;
        case 6: s = dk_unpack_native(in, 1, 16, &f, outm); break;
        case 7: s = dk_pack_i32(outm, 1, 16, &f, (const int32_t *)in, 0, &bad); break;
        case 8: s = dk_pack_f64(outm, 1, 16, &f, (const double *)in, 0, &bad); break;
        case 9: s = dk_pack_i64(outm, 1, 16, &f, (const int64_t *)in, 0, &bad); break;
        case 10: s = dk_pack_bytes(outm, 1, 16, &f, in); break;
        case 11: s = dk_pack_cplx(outm, 1, 16, &f, (const double *)in); break;
        default: s = dk_pack_native(outm, 1, 16, &f, in); break;
      }
      // R matrices are stored by column, so row 3 of column 2, counted from zero, is element 2 *
      // 13 + 3 = 29.
      SET_STRING_ELT(mat, c * 13 + r, Rf_mkChar(dk_status_name((uint32_t)s)));
      // Only a refusal has to leave the output alone; other statuses are not checked. One changed
      // byte in any pair clears the flag for the whole table.
      if (s == DK_ERR_INVALID)
        for (int i = 0; i < 64; i++)
          if (outm[i] != 0xCD) untouched = false;
    }
  }
  SET_VECTOR_ELT(res, 1, Rf_ScalarLogical(untouched));
  UNPROTECT(1);
  return res;
}
