// A reader of the Python literals numpy writes as .npy headers: dicts,
// lists, tuples, strings, integers, True, False and None, read as
// Python's ast.literal_eval reads them or refused. Floats, complex
// numbers, sets, bytes and f-strings never make a valid header and are
// refused, as are the few forms Python takes that no writer produces
// (backslash line joins outside strings, \N{...} escapes, nesting deeper
// than DK_PY_MAX_DEPTH).
// Core code: standard headers only, no R.
#ifndef DOKAV_CORE_NPY_H
#define DOKAV_CORE_NPY_H

#include <cstdint>

#include "core/fail_status.h"

enum {
  DK_PY_NONE = 0,
  DK_PY_FALSE = 1,
  DK_PY_TRUE = 2,
  DK_PY_INT = 3,
  DK_PY_STR = 4,
  DK_PY_TUPLE = 5,
  DK_PY_LIST = 6,
  DK_PY_DICT = 7
};

// Parse flags. DK_PY_LATIN1: the text is latin-1 (format versions 1 and
// 2), else UTF-8. DK_PY_LONG: a Python 2 "L" after an integer is dropped,
// as numpy does for headers of versions 1 and 2.
enum { DK_PY_LATIN1 = 1, DK_PY_LONG = 2 };

// Brackets nested deeper than this are refused; a nested structured dtype
// of 30 levels still fits.
enum { DK_PY_MAX_DEPTH = 64 };

// One value, in preorder: a container is followed by its items (a dict by
// key, value, key, value ...), each with its own items after it.
struct dk_py_node {
  uint32_t kind;  // DK_PY_*
  uint32_t big;   // DK_PY_INT: the magnitude is above 2^53 (num rounded)
  uint64_t n;     // tuple, list: items; dict: pairs; str: bytes of text
  uint64_t text;  // str: where its UTF-8 text starts in the text pool
  uint64_t pos;   // byte position of the value in the source
  double num;     // DK_PY_INT: the value
};

struct dk_py_parse {
  // Filled when not null, else only counted: a first pass with both null
  // gives the sizes to allocate for the second (peak nodes, ntext bytes).
  // A fill that would pass cap_nodes or cap_text fails instead.
  dk_py_node *nodes;
  char *text;
  uint64_t cap_nodes;
  uint64_t cap_text;
  uint64_t nnodes;  // out: nodes in the result
  uint64_t peak;    // out: nodes held at once while parsing, at least nnodes
  uint64_t ntext;   // out: text pool bytes used (strings are not terminated)
  uint64_t err_pos; // out on failure: byte position in the source
  const char *err;  // out on failure: what is wrong, in words
};

// Parses the len bytes at src as one literal followed only by blanks,
// newlines and comments. DK_ERR_INVALID (with err and err_pos) when it is
// not one; a NUL byte anywhere, or invalid UTF-8 in UTF-8 text, is
// refused as Python refuses it.
dk_status dk_py_parse_literal(const uint8_t *src, uint64_t len, unsigned flags,
                              dk_py_parse *out);

#endif
