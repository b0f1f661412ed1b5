#include "core/fail.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const dk_fail_kind dk_kinds[DK_FAIL_NKINDS] = {
    {DK_OK, "DK_OK", "ok", nullptr, "no failure"},
    {DK_ERR_INVALID, "DK_ERR_INVALID", "invalid", nullptr, "invalid argument"},
    {DK_ERR_EOF, "DK_ERR_EOF", "eof", nullptr, "the data ends before what was asked for"},
    {DK_ERR_RANGE, "DK_ERR_RANGE", "range", nullptr, "value out of range"},
    {DK_ERR_MEMORY, "DK_ERR_MEMORY", "memory", nullptr,
     "the size is too large or memory could not be allocated"},
    {DK_ERR_LIMIT, "DK_ERR_LIMIT", "limit", nullptr,
     "the buffer's maximum capacity would be exceeded"},
    {DK_ERR_SPEC, "DK_ERR_SPEC", "spec", nullptr, "malformed layout"},
    {DK_ERR_NA, "DK_ERR_NA", "na", nullptr, "missing value where none is allowed"},
    {DOKAV_ERR_ENCODING, "DOKAV_ERR_ENCODING", "encoding", nullptr,
     "string is not valid UTF-8"},
    {DOKAV_ERR_FILE, "DOKAV_ERR_FILE", "file", nullptr, "file or connection operation failed"},
    {DOKAV_ERR_PACKAGE, "DOKAV_ERR_PACKAGE", "package", nullptr,
     "a package this function needs is not installed"},
    {DOKAV_ERR_CORRUPT, "DOKAV_ERR_CORRUPT", "corrupt", nullptr,
     "the serialization stream is damaged"},
    {DOKAV_ERR_CHANGED, "DOKAV_ERR_CHANGED", "changed", "invalid",
     "the buffer was changed while the call was running"},
};

static const dk_fail_kind dk_kind_unknown = {-1, "DK_ERR_UNKNOWN", "unknown", nullptr,
                                             "unknown failure"};

const dk_fail_kind *dk_fail_kind_of(int32_t code) {
  return (code >= 0 && code < DK_FAIL_NKINDS) ? &dk_kinds[code] : &dk_kind_unknown;
}

int32_t dk_fail_code(const char *name) {
  for (int32_t c = 0; c < DK_FAIL_NKINDS; c++)
    if (std::strcmp(dk_kinds[c].name, name) == 0) return c;
  return -1;
}

dk_fail dk_fail_init(int32_t code, const char *reason) {
  dk_fail f;
  std::memset(&f, 0, sizeof f);
  f.code = code;
  f.reason = reason;
  f.want = DK_WANT_NONE;
  f.also = -1;
  f.field = -1;
  f.index = -1;
  f.position = -1;
  f.size = -1;
  f.asked = -1;
  f.max = -1;
  return f;
}

// ---- numbers ----

static bool dk_is_r_na(double v) {
  // R's NA_real_ is a NaN whose low word is 1954.
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return std::isnan(v) && (uint32_t)bits == 1954u;
}

void dk_fmt_num(double v, char *out, size_t cap) {
  if (cap == 0) return;
  if (std::isnan(v)) {
    std::snprintf(out, cap, "%s", dk_is_r_na(v) ? "NA" : "NaN");
  } else if (std::isinf(v)) {
    std::snprintf(out, cap, "%s", v > 0 ? "Inf" : "-Inf");
  } else if (v == std::trunc(v) && std::fabs(v) < 1e22) {
    std::snprintf(out, cap, "%.0f", v);
  } else {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
    std::snprintf(out, cap, "%s", buf);
  }
}

void dk_fmt_bound(double v, char *out, size_t cap) {
  static const int powers[] = {64, 63, 53, 52, 31};
  if (!std::isinf(v)) {
    for (int p : powers) {
      double b = std::ldexp(1.0, p);
      if (v == b) {
        std::snprintf(out, cap, "2^%d", p);
        return;
      }
      if (v == b - 1) {
        std::snprintf(out, cap, "2^%d - 1", p);
        return;
      }
    }
  }
  dk_fmt_num(v, out, cap);
}

// ---- text building ----

// Appends to a fixed buffer, counting what would not fit, so a cut message
// still reports the length it needs.
struct dk_sb {
  char *out;
  size_t cap;
  size_t len;
};

static void sb_put(dk_sb *s, const char *p, size_t n) {
  if (s->cap && s->len < s->cap - 1) {
    size_t room = s->cap - 1 - s->len;
    std::memcpy(s->out + s->len, p, n < room ? n : room);
  }
  s->len += n;
}

static void sb_str(dk_sb *s, const char *p) { sb_put(s, p, std::strlen(p)); }

static void sb_fmt(dk_sb *s, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  sb_put(s, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

static void sb_num(dk_sb *s, double v) {
  char buf[40];
  dk_fmt_num(v, buf, sizeof buf);
  sb_str(s, buf);
}

static void sb_bound(dk_sb *s, double v) {
  char buf[40];
  dk_fmt_bound(v, buf, sizeof buf);
  sb_str(s, buf);
}

// "`qty` (u8)" for a named field, "2 (u8)" for an unnamed one, the field
// counted from 1.
static void sb_field(dk_sb *s, const dk_fail *f) {
  if (f->field_name) {
    sb_str(s, "`");
    sb_put(s, f->field_name, f->field_name_len);
    sb_str(s, "`");
  } else {
    sb_num(s, (double)(f->field + 1));
  }
  if (f->field_type) sb_fmt(s, " (%s)", f->field_type);
}

// The offending value: its number(s) or text.
static void sb_value(dk_sb *s, const dk_fail *f) {
  if (f->text)
    sb_str(s, f->text);
  else if (f->nnum > 0)
    sb_num(s, f->num[0]);
}

static void sb_kind_words(dk_sb *s, const dk_fail *f) {
  sb_str(s, dk_fail_kind_of(f->code)->words);
}

// ---- generic ----
// Words from the facts alone, for a failure no area words itself.

static void sb_want(dk_sb *s, const dk_fail *f) {
  switch (f->want) {
    case DK_WANT_WHOLE:
      sb_str(s, "a whole number from ");
      sb_bound(s, f->lo);
      sb_str(s, " to ");
      sb_bound(s, f->hi);
      if (f->flags & DK_FAIL_NULL_OK) sb_str(s, " or NULL");
      break;
    case DK_WANT_FLAG:
      sb_str(s, "TRUE or FALSE");
      break;
    case DK_WANT_CHOICE:
      sb_str(s, "one of ");
      for (int32_t i = 0; i < f->nchoices; i++) {
        if (i) sb_str(s, ", ");
        sb_fmt(s, "\"%s\"", f->choices[i]);
      }
      break;
    case DK_WANT_TEXT:
      sb_str(s, f->want_text ? f->want_text : "valid");
      break;
    default:
      sb_str(s, "valid");
  }
}

static void sb_limit(dk_sb *s, const dk_fail *f) {
  sb_kind_words(s, f);
  double asked = f->asked >= 0 ? f->asked : f->size;
  if (asked >= 0 && f->max >= 0) {
    sb_str(s, ": a capacity of ");
    sb_num(s, asked);
    sb_str(s, " bytes was asked for, the maximum is ");
    sb_num(s, f->max);
  }
}

static void sb_generic(dk_sb *s, const dk_fail *f) {
  if (f->arg && f->want != DK_WANT_NONE) {
    sb_fmt(s, "`%s` must be ", f->arg);
    sb_want(s, f);
    return;
  }
  if (f->arg && f->detail) {
    // the argument's fault is a state, not a type: "`buf` was released ..."
    sb_fmt(s, "`%s` ", f->arg);
    sb_str(s, f->detail);
    return;
  }
  if (f->code == DK_ERR_LIMIT) {
    sb_limit(s, f);
    return;
  }
  sb_kind_words(s, f);
  if (f->detail) sb_fmt(s, ": %s", f->detail);
  if (f->field >= 0) {
    sb_str(s, " in field ");
    sb_field(s, f);
  }
  if (f->index >= 0) {
    sb_str(s, (f->flags & DK_FAIL_RECORD) ? " (record " : " (element ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, ")");
  }
  if (f->position >= 0 && f->code == DK_ERR_SPEC) {
    sb_str(s, " at byte ");
    sb_num(s, (double)f->position + 1);
  }
  if (f->size >= 0) {
    sb_str(s, "; ");
    sb_num(s, f->size);
    sb_str(s, " bytes needed");
  }
}

// Each area words its own reasons in its section below, returning false
// for a reason it does not know.

// ---- fail ----
static bool dk_words_fail(const dk_fail *f, dk_sb *s) {
  (void)f;
  (void)s;
  return false;
}

// ---- chunk ----
// The one-call reader of a path's records: the path as given in text.
static bool dk_words_records(const dk_fail *f, dk_sb *s) {
  const char *r = f->reason;
  if (std::strncmp(r, "records_", 8) != 0 || !f->text) return false;
  r += 8;
  sb_str(s, "\"");
  sb_str(s, f->text);
  sb_str(s, "\"");
  if (std::strcmp(r, "range") == 0) {
    sb_str(s, " holds ");
    sb_num(s, f->size);
    sb_str(s, " bytes; ");
    if (f->num[0] < 0) {
      sb_str(s, "records");
    } else {
      sb_num(s, f->num[0]);
      sb_str(s, " records");
    }
    sb_str(s, " from byte ");
    sb_num(s, f->num[1]);
    sb_str(s, " need ");
    sb_num(s, f->asked);
  } else if (std::strcmp(r, "partial") == 0) {
    sb_str(s, " ends inside a record: ");
    sb_num(s, f->num[0]);
    sb_str(s, " bytes are left after the last of ");
    sb_num(s, f->num[1]);
    sb_str(s, " whole records (give `n` to read only whole records)");
  } else if (std::strcmp(r, "shrank") == 0) {
    sb_str(s, " shrank to ");
    sb_num(s, f->size);
    sb_str(s, " bytes while it was read, after ");
    sb_num(s, f->num[0]);
    sb_str(s, " whole records");
  } else {
    return false;
  }
  return true;
}

// Chunk readers put the data's label ("\"path\"", "connection \"...\"") in
// text and their numbers in num[0], num[1].
static bool dk_words_chunk(const dk_fail *f, dk_sb *s) {
  const char *r = f->reason;
  if (std::strncmp(r, "chunk_", 6) != 0) return dk_words_records(f, s);
  r += 6;
  const char *label = f->text ? f->text : "the data";
  if (std::strcmp(r, "partial") == 0) {
    sb_str(s, label);
    sb_str(s, " ends inside a record (");
    sb_num(s, f->num[0]);
    sb_str(s, " bytes after ");
    sb_num(s, f->num[1]);
    sb_str(s, " whole records)");
  } else if (std::strcmp(r, "short") == 0) {
    sb_str(s, label);
    sb_str(s, " ends after ");
    sb_num(s, f->num[0]);
    sb_str(s, " records, before the ");
    sb_num(s, f->num[1]);
    sb_str(s, " asked for");
  } else if (std::strcmp(r, "skip") == 0) {
    sb_str(s, label);
    sb_str(s, " ends before `offset`");
  } else if (std::strcmp(r, "offset") == 0) {
    sb_str(s, "`offset` (");
    sb_num(s, f->num[0]);
    sb_str(s, ") is past the end of ");
    sb_str(s, label);
    sb_str(s, " (");
    sb_num(s, f->num[1]);
    sb_str(s, " bytes)");
  } else if (std::strcmp(r, "busy") == 0) {
    sb_str(s, "an earlier read from ");
    sb_str(s, label);
    sb_str(s, " was interrupted; open a new reader");
  } else if (std::strcmp(r, "lost") == 0) {
    // bytes were asked of a connection and may have been taken from it
    sb_str(s, "an earlier read from ");
    sb_str(s, label);
    sb_str(s, " was interrupted and may have lost bytes; open a new reader");
  } else if (std::strcmp(r, "buffer") == 0) {
    sb_str(s, "no memory for a chunk of ");
    sb_num(s, f->num[0]);
    sb_str(s, " bytes");
  } else if (std::strcmp(r, "size") == 0) {
    sb_str(s, "chunks of ");
    sb_num(s, f->num[0]);
    sb_str(s, " records would exceed the largest vector R can hold");
  } else if (std::strcmp(r, "no_bytes") == 0) {
    sb_str(s, "the layout's records have no bytes");
  } else {
    return false;
  }
  return true;
}

// ---- engine ----
static bool dk_words_engine(const dk_fail *f, dk_sb *s) {
  (void)f;
  (void)s;
  return false;
}

// ---- frames ----
static bool dk_words_frames(const dk_fail *f, dk_sb *s) {
  (void)f;
  (void)s;
  return false;
}

// ---- end of the areas ----

size_t dk_fail_words(const dk_fail *f, char *out, size_t cap) {
  dk_sb s = {out, cap, 0};
  bool done = f->reason && (dk_words_fail(f, &s) || dk_words_chunk(f, &s) ||
                            dk_words_engine(f, &s) || dk_words_frames(f, &s));
  if (!done) {
    s.len = 0;
    sb_generic(&s, f);
  }
  if (cap) out[s.len < cap ? s.len : cap - 1] = '\0';
  return s.len;
}
