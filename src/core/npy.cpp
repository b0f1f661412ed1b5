#include <cstring>

#include "core/npy.h"
#include "core/string_utf8.h"

namespace {

struct py_state {
  const uint8_t *s;
  uint64_t len;
  uint64_t i;
  unsigned flags;
  int depth;  // brackets open around the current position
  uint32_t last_kind;  // kind of the value parsed last
  dk_py_parse *out;
};

// Integers up to 2^53 are exact in a double; larger ones are flagged.
const uint64_t PY_EXACT = (uint64_t)1 << 53;

bool fail(py_state *st, uint64_t pos, const char *what) {
  st->out->err_pos = pos;
  st->out->err = what;
  return false;
}

int peek(const py_state *st, uint64_t k = 0) {
  return st->i + k < st->len ? st->s[st->i + k] : -1;
}

bool is_ident(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// Blanks between tokens. Inside brackets a newline is a blank too; at the
// top level it ends the statement, which only the trailer may do.
void skip_blank(py_state *st) {
  while (st->i < st->len) {
    int c = st->s[st->i];
    if (c == ' ' || c == '\t' || c == '\f' ||
        (st->depth > 0 && (c == '\n' || c == '\r'))) {
      st->i++;
    } else if (c == '#') {
      while (st->i < st->len && st->s[st->i] != '\n' && st->s[st->i] != '\r')
        st->i++;
    } else {
      break;
    }
  }
}

dk_py_node *node_at(py_state *st, uint64_t k) {
  return st->out->nodes && k < st->out->cap_nodes ? &st->out->nodes[k] : nullptr;
}

// Nodes and text past the capacities are counted but not stored: the
// parse then fails once the value is read (see dk_py_parse_literal).
uint64_t new_node(py_state *st, uint32_t kind, uint64_t pos) {
  uint64_t k = st->out->nnodes++;
  // (x) holds a tuple node until its closing parenthesis shows it is none
  if (st->out->nnodes > st->out->peak) st->out->peak = st->out->nnodes;
  if (dk_py_node *nd = node_at(st, k)) {
    nd->kind = kind;
    nd->big = 0;
    nd->n = 0;
    nd->text = 0;
    nd->pos = pos;
    nd->num = 0;
  }
  return k;
}

void put_byte(py_state *st, uint8_t b) {
  if (st->out->text && st->out->ntext < st->out->cap_text)
    st->out->text[st->out->ntext] = (char)b;
  st->out->ntext++;
}

void put_code(py_state *st, uint32_t c) {
  if (c < 0x80) {
    put_byte(st, (uint8_t)c);
  } else if (c < 0x800) {
    put_byte(st, (uint8_t)(0xC0 | (c >> 6)));
    put_byte(st, (uint8_t)(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    put_byte(st, (uint8_t)(0xE0 | (c >> 12)));
    put_byte(st, (uint8_t)(0x80 | ((c >> 6) & 0x3F)));
    put_byte(st, (uint8_t)(0x80 | (c & 0x3F)));
  } else {
    put_byte(st, (uint8_t)(0xF0 | (c >> 18)));
    put_byte(st, (uint8_t)(0x80 | ((c >> 12) & 0x3F)));
    put_byte(st, (uint8_t)(0x80 | ((c >> 6) & 0x3F)));
    put_byte(st, (uint8_t)(0x80 | (c & 0x3F)));
  }
}

// One source character copied into the text: latin-1 bytes become their
// code points; UTF-8 was validated whole, so its sequences pass as they are.
void copy_char(py_state *st) {
  uint8_t b = st->s[st->i++];
  if (b < 0x80 || !(st->flags & DK_PY_LATIN1)) {
    put_byte(st, b);
    if (b >= 0x80)
      while (st->i < st->len && (st->s[st->i] & 0xC0) == 0x80)
        put_byte(st, st->s[st->i++]);
  } else {
    put_code(st, b);
  }
}

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where a string literal starts at the current position: the length of
// its prefix (0 or 1 letter) and sets *raw; -1 when none starts here; -2
// for prefixes other than u and r (bytes, f-strings, or not Python 3's).
int string_start(const py_state *st, bool *raw) {
  int k = 0;
  while (k < 3 && ((peek(st, k) >= 'a' && peek(st, k) <= 'z') ||
                   (peek(st, k) >= 'A' && peek(st, k) <= 'Z')))
    k++;
  int q = peek(st, k);
  if (k == 3 || (q != '\'' && q != '"')) return -1;
  int c = peek(st);
  *raw = k == 1 && (c == 'r' || c == 'R');
  if (k == 0 || (k == 1 && (*raw || c == 'u' || c == 'U'))) return k;
  return -2;
}

// One escape in a non-raw string, the backslash at st->i.
bool escape(py_state *st) {
  uint64_t at = st->i;
  st->i++;
  int c = peek(st);
  if (c < 0) return fail(st, at, "unterminated string");
  uint32_t code;
  switch (c) {
    case '\n': st->i++; return true;  // a line joined inside the string
    case '\\': case '\'': case '"': st->i++; put_byte(st, (uint8_t)c); return true;
    case 'a': code = 7; break;
    case 'b': code = 8; break;
    case 'f': code = 12; break;
    case 'n': code = 10; break;
    case 'r': code = 13; break;
    case 't': code = 9; break;
    case 'v': code = 11; break;
    case 'x': case 'u': case 'U': {
      int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      code = 0;
      for (int k = 1; k <= digits; k++) {
        int h = hex_digit(peek(st, k));
        if (h < 0) return fail(st, at, "a \\x, \\u or \\U escape has too few hex digits");
        code = code * 16 + (uint32_t)h;
      }
      st->i += (uint64_t)digits + 1;
      if (code > 0x10FFFF) return fail(st, at, "an escape is beyond U+10FFFF");
      goto emit;
    }
    case 'N':
      return fail(st, at, "\\N{...} escapes are not supported");
    case '\r':
      return fail(st, at, "a backslash before a carriage return is not supported");
    default:
      if (c >= '0' && c <= '7') {
        code = 0;
        int k = 0;
        while (k < 3 && peek(st) >= '0' && peek(st) <= '7') {
          code = code * 8 + (uint32_t)(peek(st) - '0');
          st->i++;
          k++;
        }
        goto emit;
      }
      // Python keeps an unknown escape as it is, backslash included.
      put_byte(st, '\\');
      return true;
  }
  st->i++;
emit:
  if (code == 0) return fail(st, at, "a string holds a NUL character, which R strings cannot hold");
  if (code >= 0xD800 && code <= 0xDFFF)
    return fail(st, at, "a string holds a lone surrogate, which is not valid UTF-8");
  put_code(st, code);
  return true;
}

// One string literal (prefix and quotes included) appended to the text.
bool string_part(py_state *st, int prefix, bool raw) {
  uint64_t at = st->i;
  st->i += (uint64_t)prefix;
  int q = peek(st);
  bool triple = peek(st, 1) == q && peek(st, 2) == q;
  st->i += triple ? 3 : 1;
  for (;;) {
    int c = peek(st);
    if (c < 0) return fail(st, at, "unterminated string");
    if (c == q && (!triple || (peek(st, 1) == q && peek(st, 2) == q))) {
      st->i += triple ? 3 : 1;
      return true;
    }
    if (!triple && (c == '\n' || c == '\r')) return fail(st, at, "unterminated string");
    // Python reads CR LF in source as LF; no writer puts either in a string.
    if (c == '\r') return fail(st, st->i, "a carriage return inside a string is not supported");
    if (c == '\\') {
      if (!raw) {
        if (!escape(st)) return false;
        continue;
      }
      // A raw string keeps the backslash and the character after it,
      // which does not close the string.
      int d = peek(st, 1);
      if (d < 0) return fail(st, at, "unterminated string");
      if (!triple && (d == '\n' || d == '\r'))
        return fail(st, at, "a raw string continued on the next line is not supported");
      put_byte(st, '\\');
      st->i++;
      copy_char(st);
      continue;
    }
    copy_char(st);
  }
}

// Adjacent literals are one string, as in Python: 'ab' 'cd' is 'abcd'.
bool string_value(py_state *st, int prefix, bool raw) {
  uint64_t k = new_node(st, DK_PY_STR, st->i);
  uint64_t start = st->out->ntext;
  for (;;) {
    if (!string_part(st, prefix, raw)) return false;
    uint64_t save = st->i;
    skip_blank(st);
    prefix = string_start(st, &raw);
    if (prefix == -2) return fail(st, st->i, "string prefixes other than u and r are not supported");
    if (prefix < 0) {
      st->i = save;
      break;
    }
  }
  if (dk_py_node *nd = node_at(st, k)) {
    nd->text = start;
    nd->n = st->out->ntext - start;
  }
  st->last_kind = DK_PY_STR;
  return true;
}

// Digits of base `base` with single underscores between them; at least
// one. *v is exact until *big is set; *dv follows in floating point.
bool digits(py_state *st, int base, uint64_t *v, double *dv, bool *big, uint64_t at) {
  bool any = false;
  for (;;) {
    int c = peek(st);
    if (c == '_' && any) {
      st->i++;
      c = peek(st);
      if (hex_digit(c) < 0 || hex_digit(c) >= base)
        return fail(st, at, "an underscore in a number must stand between digits");
    }
    int d = hex_digit(c);
    if (d < 0 || d >= base) break;
    if (*v > (UINT64_MAX - (uint64_t)d) / (uint64_t)base) *big = true;
    else *v = *v * (uint64_t)base + (uint64_t)d;
    *dv = *dv * base + d;
    st->i++;
    any = true;
  }
  if (!any) return fail(st, at, "malformed number");
  return true;
}

bool number(py_state *st) {
  uint64_t at = st->i;
  bool neg = false;
  if (peek(st) == '+' || peek(st) == '-') {
    neg = peek(st) == '-';
    st->i++;
    skip_blank(st);
    if (!(peek(st) >= '0' && peek(st) <= '9'))
      return fail(st, at, "a sign must be followed by a number");
  }
  uint64_t v = 0;
  double dv = 0;
  bool big = false;
  int base = 10;
  if (peek(st) == '0' && (peek(st, 1) == 'x' || peek(st, 1) == 'X')) base = 16;
  if (peek(st) == '0' && (peek(st, 1) == 'o' || peek(st, 1) == 'O')) base = 8;
  if (peek(st) == '0' && (peek(st, 1) == 'b' || peek(st, 1) == 'B')) base = 2;
  if (base != 10) {
    st->i += 2;
    // Python allows one underscore straight after the base prefix.
    if (peek(st) == '_') st->i++;
    if (!digits(st, base, &v, &dv, &big, at)) return false;
  } else {
    uint64_t d0 = st->i;
    if (!digits(st, 10, &v, &dv, &big, at)) return false;
    if (st->s[d0] == '0' && (v != 0 || big))
      return fail(st, at, "leading zeros in a decimal number are not allowed");
  }
  int c = peek(st);
  if (c == '.' || ((c == 'e' || c == 'E') && base == 10) || c == 'j' || c == 'J')
    return fail(st, at, "floating-point and complex numbers are not supported");
  if (st->flags & DK_PY_LONG) {
    uint64_t k = 0;
    while (peek(st, k) == ' ' || peek(st, k) == '\t') k++;
    if (peek(st, k) == 'L' && !is_ident(peek(st, k + 1))) st->i += k + 1;
  }
  if (is_ident(peek(st))) return fail(st, at, "a number runs into a name");
  uint64_t k = new_node(st, DK_PY_INT, at);
  if (dk_py_node *nd = node_at(st, k)) {
    nd->big = big || v > PY_EXACT;
    double d = big ? dv : (double)v;
    nd->num = neg && v != 0 ? -d : d;
  }
  st->last_kind = DK_PY_INT;
  return true;
}

bool value(py_state *st);

// Items up to `close`, separated by commas, a trailing comma allowed. For a
// parenthesis, one item without a comma is that item, not a tuple.
bool items(py_state *st, int close, uint32_t kind) {
  uint64_t at = st->i;
  if (st->depth >= DK_PY_MAX_DEPTH)
    return fail(st, at, "brackets are nested too deeply");
  st->i++;
  st->depth++;
  uint64_t k = new_node(st, kind, at);
  uint64_t n = 0;
  bool comma = false;
  for (;;) {
    skip_blank(st);
    int c = peek(st);
    if (c == close) break;
    if (c < 0) return fail(st, at, "unclosed bracket");
    if (kind == DK_PY_DICT) {
      uint64_t kpos = st->i;
      if (!value(st)) return false;
      skip_blank(st);
      if (peek(st) != ':') {
        if (peek(st) == ',' || peek(st) == close)
          return fail(st, kpos, "sets are not supported");
        return fail(st, st->i, "expected ':' after a dict key");
      }
      if (st->last_kind != DK_PY_STR) return fail(st, kpos, "dict keys must be strings");
      st->i++;
      skip_blank(st);
    }
    if (!value(st)) return false;
    n++;
    skip_blank(st);
    c = peek(st);
    if (c == ',') {
      st->i++;
      comma = true;
      continue;
    }
    if (c == close) break;
    return fail(st, st->i, c < 0 ? "unclosed bracket" : "expected ',' or a closing bracket");
  }
  st->i++;
  st->depth--;
  if (kind == DK_PY_TUPLE && n == 1 && !comma) {
    // (x) is x: drop the tuple's node, its item moves up.
    dk_py_node *nodes = st->out->nodes;
    uint64_t end = st->out->nnodes < st->out->cap_nodes ? st->out->nnodes : st->out->cap_nodes;
    if (nodes && end > k + 1)
      std::memmove(nodes + k, nodes + k + 1, (size_t)(end - k - 1) * sizeof(dk_py_node));
    st->out->nnodes--;
    return true;
  }
  if (dk_py_node *nd = node_at(st, k)) nd->n = n;
  st->last_kind = kind;
  return true;
}

bool value(py_state *st) {
  skip_blank(st);
  int c = peek(st);
  uint64_t at = st->i;
  if (c < 0) return fail(st, at, "a value is missing");
  if (c == '{') return items(st, '}', DK_PY_DICT);
  if (c == '[') return items(st, ']', DK_PY_LIST);
  if (c == '(') return items(st, ')', DK_PY_TUPLE);
  if ((c >= '0' && c <= '9') || c == '+' || c == '-') return number(st);
  bool raw = false;
  int prefix = string_start(st, &raw);
  if (prefix == -2) return fail(st, at, "string prefixes other than u and r are not supported");
  if (prefix >= 0) return string_value(st, prefix, raw);
  if (is_ident(c)) {
    uint64_t e = st->i;
    while (e < st->len && is_ident(st->s[e])) e++;
    uint64_t n = e - st->i;
    const char *w = (const char *)st->s + st->i;
    uint32_t kind;
    if (n == 4 && std::memcmp(w, "True", 4) == 0) kind = DK_PY_TRUE;
    else if (n == 5 && std::memcmp(w, "False", 5) == 0) kind = DK_PY_FALSE;
    else if (n == 4 && std::memcmp(w, "None", 4) == 0) kind = DK_PY_NONE;
    else return fail(st, at, "a name other than True, False or None");
    st->i = e;
    new_node(st, kind, at);
    st->last_kind = kind;
    return true;
  }
  if (c == '.') return fail(st, at, "floating-point and complex numbers are not supported");
  return fail(st, at, "unexpected character");
}

}  // namespace

dk_status dk_py_parse_literal(const uint8_t *src, uint64_t len, unsigned flags,
                              dk_py_parse *out) {
  out->nnodes = 0;
  out->peak = 0;
  out->ntext = 0;
  out->err = nullptr;
  out->err_pos = 0;
  py_state st = {src, len, 0, flags, 0, DK_PY_NONE, out};
  // Python refuses source holding a NUL wherever it stands, even in a
  // string or a comment, and numpy decodes the whole header before
  // parsing it.
  const void *nul = len ? std::memchr(src, 0, (size_t)len) : nullptr;
  if (nul) {
    fail(&st, (uint64_t)((const uint8_t *)nul - src), "the header holds a NUL byte");
    return DK_ERR_INVALID;
  }
  if (!(flags & DK_PY_LATIN1) && !dk_utf8_valid(src, len)) {
    fail(&st, 0, "the header is not valid UTF-8");
    return DK_ERR_INVALID;
  }
  // ast.literal_eval strips leading spaces and tabs only.
  while (st.i < len && (src[st.i] == ' ' || src[st.i] == '\t')) st.i++;
  if (!value(&st)) return DK_ERR_INVALID;
  // After the value: blank lines and comments, nothing else.
  while (st.i < len) {
    int c = src[st.i];
    if (c == ' ' || c == '\t' || c == '\f' || c == '\n' || c == '\r') {
      st.i++;
    } else if (c == '#') {
      while (st.i < len && src[st.i] != '\n' && src[st.i] != '\r') st.i++;
    } else {
      fail(&st, st.i, "text after the literal");
      return DK_ERR_INVALID;
    }
  }
  if ((out->nodes && out->peak > out->cap_nodes) || (out->text && out->ntext > out->cap_text)) {
    fail(&st, 0, "the header needs more memory than was given for it");
    return DK_ERR_MEMORY;
  }
  return DK_OK;
}
