// The Python literal of a .npy header as R values: tuples become plain
// lists, lists and dicts lists marked with attribute "py" ("list",
// "dict"; a dict's keys are its names, repeated keys kept as written),
// strings UTF-8 character strings, integers doubles (attribute py =
// "bigint" above 2^53, where the double is rounded), True and False
// logicals, None NULL. Tuples go unmarked as they are the most numerous
// (one per field): an attribute each would add an object each for the
// collector to walk.
#include "core/npy.h"
#include "host/fail.h"
#include "host/host.h"
#include "host/routines.h"

namespace {

struct py_tags {
  SEXP sym, list, dict, bigint;
};

SEXP py_value(const dk_py_node *nodes, const char *text, uint64_t *at,
              const py_tags *tg) {
  const dk_py_node *nd = &nodes[(*at)++];
  switch (nd->kind) {
    case DK_PY_NONE:
      return R_NilValue;
    case DK_PY_FALSE:
    case DK_PY_TRUE:
      return Rf_ScalarLogical(nd->kind == DK_PY_TRUE);
    case DK_PY_INT: {
      SEXP v = PROTECT(Rf_ScalarReal(nd->num));
      if (nd->big) Rf_setAttrib(v, tg->sym, tg->bigint);
      UNPROTECT(1);
      return v;
    }
    case DK_PY_STR:
      return Rf_ScalarString(
          Rf_mkCharLenCE(text + nd->text, (int)nd->n, CE_UTF8));
    default:
      break;
  }
  R_xlen_t n = (R_xlen_t)nd->n;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  if (nd->kind == DK_PY_DICT) {
    SEXP keys = PROTECT(Rf_allocVector(STRSXP, n));
    for (R_xlen_t k = 0; k < n; k++) {
      const dk_py_node *key = &nodes[(*at)++];
      SET_STRING_ELT(keys, k, Rf_mkCharLenCE(text + key->text, (int)key->n, CE_UTF8));
      SET_VECTOR_ELT(out, k, py_value(nodes, text, at, tg));
    }
    Rf_setAttrib(out, R_NamesSymbol, keys);
    UNPROTECT(1);
  } else {
    for (R_xlen_t k = 0; k < n; k++)
      SET_VECTOR_ELT(out, k, py_value(nodes, text, at, tg));
  }
  if (nd->kind != DK_PY_TUPLE)
    Rf_setAttrib(out, tg->sym, nd->kind == DK_PY_DICT ? tg->dict : tg->list);
  UNPROTECT(1);
  return out;
}

SEXP py_failure(const dk_py_parse *p) {
  dk_fail f = dk_fail_make("DK_ERR_INVALID", "npy_literal");
  f.position = (int64_t)p->err_pos;
  f.detail = p->err;
  return dk_fail_value(&f, nullptr);
}

}  // namespace

extern "C" SEXP dokav_npy_literal(SEXP bytes, SEXP offset, SEXP length,
                                  SEXP flags) {
  uint64_t off, len;
  if (TYPEOF(bytes) != RAWSXP || dokav_int_size(offset, &off) != DK_OK ||
      dokav_int_size(length, &len) != DK_OK ||
      off > (uint64_t)XLENGTH(bytes) || len > (uint64_t)XLENGTH(bytes) - off ||
      TYPEOF(flags) != INTSXP || XLENGTH(flags) != 1)
    return dokav_int_status(DK_ERR_INVALID, -1);
  unsigned fl = (unsigned)INTEGER(flags)[0];
  // A counting pass sizes the node table and the text pool exactly; the
  // second fills them. Both are scratch that R frees on any exit.
  dk_py_parse p = {nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr};
  const uint8_t *src = len ? RAW(bytes) + off : nullptr;
  if (dk_py_parse_literal(src, len, fl, &p) != DK_OK) return py_failure(&p);
  p.cap_nodes = p.peak;
  p.cap_text = p.ntext;
  p.nodes = (dk_py_node *)R_alloc((size_t)p.cap_nodes, sizeof(dk_py_node));
  // never null, so a text-less literal still fills
  p.text = R_alloc((size_t)p.cap_text + 1, 1);
  src = len ? RAW(bytes) + off : nullptr;
  if (dk_py_parse_literal(src, len, fl, &p) != DK_OK) return py_failure(&p);
  for (uint64_t k = 0; k < p.nnodes; k++)
    if (p.nodes[k].kind == DK_PY_STR && p.nodes[k].n > 2147483647u) {
      dk_py_parse big = p;
      big.err_pos = p.nodes[k].pos;
      big.err = "a string is longer than R strings can be";
      return py_failure(&big);
    }
  py_tags tg;
  tg.sym = Rf_install("py");
  tg.list = PROTECT(Rf_mkString("list"));
  tg.dict = PROTECT(Rf_mkString("dict"));
  tg.bigint = PROTECT(Rf_mkString("bigint"));
  uint64_t at = 0;
  SEXP out = PROTECT(py_value(p.nodes, p.text, &at, &tg));
  UNPROTECT(4);
  return out;
}
