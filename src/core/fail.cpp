/*
 * Turns a failure, held as a record of facts, into the sentence a user reads. dk_fail_init gives a
 * record whose unset facts can be told from real ones; the failing code fills in what it knows,
 * and dk_fail_words builds the text. It offers the record to one wording function per area, which
 * matches the reason string against its own keys, and falls back to sb_generic, which works from
 * the facts alone. They all append through a dk_sb, which stops copying at the buffer's end but
 * goes on counting. The only state kept between calls is constant tables.
 */
#include "core/fail.h"

#include "core/layout.h"
#include "core/types.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Indexed by code in dk_fail_kind_of, and dk_fail_code returns a row's position as the code, so
// the rows must stand in the numeric order of the codes with no gaps. A new code needs its row at
// its own place.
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

// Stands in for any code outside the table. Its -1 is also what dk_fail_code gives for a name it
// does not find.
static const dk_fail_kind dk_kind_unknown = {-1, "DK_ERR_UNKNOWN", "unknown", nullptr,
                                             "unknown failure"};

// Never returns null: a negative or too large code gets the unknown row, so callers read ->words
// without a check.
const dk_fail_kind *dk_fail_kind_of(int32_t code) {
  return (code >= 0 && code < DK_FAIL_NKINDS) ? &dk_kinds[code] : &dk_kind_unknown;
}

// Exact, case-sensitive match on the full name, such as "DK_ERR_EOF"; name must not be null.
int32_t dk_fail_code(const char *name) {
  for (int32_t c = 0; c < DK_FAIL_NKINDS; c++)
    if (std::strcmp(dk_kinds[c].name, name) == 0) return c;
  return -1;
}

dk_fail dk_fail_init(int32_t code, const char *reason) {
  dk_fail f;
  // Zeroing gives null pointers, no numbers, no choices and no flags, which the wording code reads
  // as facts not given.
  std::memset(&f, 0, sizeof f);
  f.code = code;
  f.reason = reason;
  f.want = DK_WANT_NONE;
  // Zero is a real value for these facts (field 0 is the first field, size 0 is an empty one), so
  // -1 marks them as not known. The generic wording tests them with >= 0 before it prints them. lo
  // and hi stay 0 and must be set by whoever uses them.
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
  // Copying the bytes is the defined way to see a double's bits; reading it through a uint64_t
  // pointer would break the aliasing rules.
  std::memcpy(&bits, &v, sizeof bits);
  // Only the low word is compared, so a change in the NaN's sign or quiet bit does not hide an NA.
  return std::isnan(v) && (uint32_t)bits == 1954u;
}

// Writes a number as an R user expects to see it: R's spelling for the special values, plain
// digits for whole numbers, and otherwise the shorter of two forms that reads back as the same
// double.
void dk_fmt_num(double v, char *out, size_t cap) {
  if (cap == 0) return;
  // NaN has to be sorted out first, because every comparison further down is false for it.
  if (std::isnan(v)) {
    std::snprintf(out, cap, "%s", dk_is_r_na(v) ? "NA" : "NaN");
  } else if (std::isinf(v)) {
    // Without this branch an infinity would reach the %g format and come out as "inf" instead of
    // R's "Inf".
    std::snprintf(out, cap, "%s", v > 0 ? "Inf" : "-Inf");
  } else if (v == std::trunc(v) && std::fabs(v) < 1e22) {
    // Whole numbers stay free of exponents: 1e15 gives "1000000000000000", where %.15g would give
    // "1e+15". The limit of 1e22 keeps the text to 22 digits and a sign.
    std::snprintf(out, cap, "%.0f", v);
  } else {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    // 15 digits keep 0.1 as "0.1". When they do not read back as the same value, 17 digits do: 0.1
    // + 0.2 first gives "0.3", which is another double, and so becomes "0.30000000000000004".
    if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.17g", v);
    std::snprintf(out, cap, "%s", buf);
  }
}

// Limits near a power of two are easier to recognise as powers: 2147483647 gives "2^31 - 1" and
// 9007199254740992 gives "2^53". Other values, negative ones included, go to dk_fmt_num.
void dk_fmt_bound(double v, char *out, size_t cap) {
  static const int powers[] = {64, 63, 53, 52, 31};
  if (!std::isinf(v)) {
    for (int p : powers) {
      double b = std::ldexp(1.0, p);
      if (v == b) {
        std::snprintf(out, cap, "2^%d", p);
        return;
      }
      // For 64 and 63 the subtraction rounds back to b, as a double has no room for the last bit,
      // so those two are always written as the plain power by the test above. From 53 down b - 1
      // is exact.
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
  // Memory of the caller, written up to cap - 1 bytes; the terminator is added by dk_fail_words,
  // not by the sb_ functions.
  char *out;
  // Size of out with the terminator's byte; 0 means count only.
  size_t cap;
  // Length of the whole text so far, which may be larger than cap. Setting it back to 0 starts the
  // text again.
  size_t len;
};

// Copies what fits and counts everything. With cap 8, len 5 and n 4 there is room for 2 bytes: 2
// are copied and len becomes 9, after which nothing more is copied.
static void sb_put(dk_sb *s, const char *p, size_t n) {
  // cap is tested first because cap - 1 would wrap round to a huge number for a cap of 0.
  if (s->cap && s->len < s->cap - 1) {
    size_t room = s->cap - 1 - s->len;
    std::memcpy(s->out + s->len, p, n < room ? n : room);
  }
  s->len += n;
}

static void sb_str(dk_sb *s, const char *p) { sb_put(s, p, std::strlen(p)); }

// For short pieces: the text passes through a fixed buffer, so one call adds at most 511 bytes and
// len counts no more than that. Text of unknown length is better given to sb_str or sb_put.
static void sb_fmt(dk_sb *s, const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A negative result is a formatting error; the buffer's content cannot be relied on then, so the
  // piece is left out.
  if (n < 0) return;
  // vsnprintf returns the length it wanted, not what it stored: for 600 wanted bytes only the 511
  // in buf may be appended, or the copy would read past it.
  sb_put(s, buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
}

static void sb_num(dk_sb *s, double v) {
  // 40 bytes hold the longest output of dk_fmt_num: 24 characters, as in
  // "-2.2250738585072014e-308".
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
  // The name comes with its own length and is put by that length, without looking for a
  // terminator.
  if (f->field_name) {
    sb_str(s, "`");
    sb_put(s, f->field_name, f->field_name_len);
    sb_str(s, "`");
  } else {
    // A field left at -1 would print as 0, so callers word a field only where the failure has one.
    sb_num(s, (double)(f->field + 1));
  }
  if (f->field_type) sb_fmt(s, " (%s)", f->field_type);
}

// The offending value: its number(s) or text.
static void sb_value(dk_sb *s, const dk_fail *f) {
  // Text wins over the number, so a caller can give exact digits for a value a double would round.
  // With neither, nothing is added.
  if (f->text)
    sb_str(s, f->text);
  else if (f->nnum > 0)
    sb_num(s, f->num[0]);
}

// The table's words for the code, used wherever an area has nothing more exact to say.
static void sb_kind_words(dk_sb *s, const dk_fail *f) {
  sb_str(s, dk_fail_kind_of(f->code)->words);
}

// ---- generic ----
// Words from the facts alone, for a failure no area words itself.

static void sb_want(dk_sb *s, const dk_fail *f) {
  // Completes a sentence that began with "`arg` must be ". With DK_WANT_WHOLE, lo 0 and hi
  // 2147483647 it adds "a whole number from 0 to 2^31 - 1".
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
      // A missing text still leaves a full sentence: "must be valid".
      sb_str(s, f->want_text ? f->want_text : "valid");
      break;
    default:
      sb_str(s, "valid");
  }
}

static void sb_limit(dk_sb *s, const dk_fail *f) {
  sb_kind_words(s, f);
  // The capacity asked for is preferred; a size stands in when only that was recorded. Both start
  // at -1, so the test below drops the numbers when neither was set.
  double asked = f->asked >= 0 ? f->asked : f->size;
  if (asked >= 0 && f->max >= 0) {
    sb_str(s, ": a capacity of ");
    sb_num(s, asked);
    sb_str(s, " bytes was asked for, the maximum is ");
    sb_num(s, f->max);
  }
}

// Goes from the most exact wording to the least: what an argument must be, then what state it is
// in, then a capacity limit, and last the code's words with each known fact added. An argument
// without a want or detail is not named at all.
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
  // From here each fact adds its own piece. DK_ERR_EOF with index 2 and size 48 gives "the data
  // ends before what was asked for (element 3); 48 bytes needed".
  sb_kind_words(s, f);
  if (f->detail) sb_fmt(s, ": %s", f->detail);
  if (f->field >= 0) {
    sb_str(s, " in field ");
    sb_field(s, f);
  }
  if (f->index >= 0) {
    // The same index counts records or elements; the flag says which. It is kept from 0 and shown
    // from 1, as R counts.
    sb_str(s, (f->flags & DK_FAIL_RECORD) ? " (record " : " (element ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, ")");
  }
  // Only in a layout string is position known here to be a byte; other failures use it for other
  // things, such as a place in an offset vector.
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
// Records, layouts, buffers and arguments.

static bool is(const char *reason, const char *key) {
  // A failure without a reason matches no key, so callers need not test for null first.
  return reason && std::strcmp(reason, key) == 0;
}

// The type of the field without its count: "u64" of "u64[3]".
static const dk_type_row *field_row(const dk_fail *f) {
  // Without a type there is no row, and the callers then leave out advice that depends on the
  // type.
  if (!f->field_type) return nullptr;
  const char *t = f->field_type;
  // Length of the part before "[", or of the whole string when there is no count, so "u64[3]" is
  // looked up as its first three characters without a copy.
  size_t n = std::strcspn(t, "[");
  const dk_type_row *r = dk_type_named(t, n);
  // The full name must be tried before digits are dropped: "u64" is a name itself, and stripping
  // it first would leave "u".
  if (r) return r;
  // byte runs carry their length: "b16", "s6"
  while (n > 0 && t[n - 1] >= '0' && t[n - 1] <= '9') n--;
  // Second try with the digits gone: "b16" is looked up as "b". Null when this is no type either.
  return dk_type_named(t, n);
}

// Takes a null row as no match, so the result of field_row can be passed on unchecked.
static bool type_is(const dk_type_row *r, const char *name) {
  return r && std::strcmp(r->name, name) == 0;
}

// Counts from 1. Used for records, elements and strings alike, since index holds whichever of them
// the failure is about.
static void sb_rec(dk_sb *s, const dk_fail *f) { sb_num(s, (double)f->index + 1); }

// "ts i64": a name and a type with a blank where the colon goes, said only
// when the word after the unknown one is a field type by itself.
static void sb_name_type_hint(dk_sb *s, const dk_fail *f) {
  // Works on pointer and length because the failing word lies inside the layout string. Each early
  // return below means no hint, which leaves the message complete without it.
  const char *p = f->subject + f->position, *end = f->subject + f->subject_len;
  if (p >= end) return;
  // Plain ASCII ranges, so the answer does not change with the locale as isalpha's would.
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(*p)) return;
  const char *name = p;
  while (p < end && (alpha(*p) || digit(*p))) p++;
  const char *name_end = p;
  // The word must be followed by a blank; at the end of the layout, or before another sign, there
  // is no type to pair it with.
  if (p == end || (*p != ' ' && *p != '\t')) return;
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  const char *word = p;
  while (p < end && *p != ' ' && *p != '\t') p++;
  if (p == word) return;
  uint64_t n = (uint64_t)(p - word);
  dk_field one[1];
  dk_layout lay;
  uint64_t pos = 0;
  // The scanner itself decides whether the second word is a type, so the hint keeps in step with
  // the layout rules. Only its status matters; the field, layout and position it fills are thrown
  // away. For "ts i64" at position 0, "i64" scans well and the hint ends in `ts:i64`.
  if (dk_layout_scan(word, n, 0, 0, one, 1, 0, &lay, &pos) != DK_OK) return;
  sb_str(s, "; fields are written name:type, e.g. `");
  sb_put(s, name, (size_t)(name_end - name));
  sb_str(s, ":");
  sb_put(s, word, (size_t)n);
  sb_str(s, "`");
}

// Why a layout failed, with the layout and a caret under the failing byte.
static void sb_layout(dk_sb *s, const dk_fail *f) {
  sb_str(s, "malformed layout at byte ");
  sb_num(s, (double)f->position + 1);
  sb_str(s, ": ");
  // The scanner's own detail says why; the words for a malformed layout stand in when there is
  // none.
  sb_str(s, f->detail ? f->detail : dk_fail_kind_of(DK_ERR_SPEC)->words);
  if (is(f->reason, "unknown_type")) {
    sb_name_type_hint(s, f);
    sb_str(s, "; the types are");
    // Two passes over the type table: first the types with a fixed name, then the runs, shown with
    // an N where their length goes.
    for (unsigned k = 0; k < dk_type_count; k++)
      if (!dk_type_rows[k].run) sb_fmt(s, " %s", dk_type_rows[k].name);
    for (unsigned k = 0; k < dk_type_count; k++)
      if (dk_type_rows[k].run) sb_fmt(s, " %sN", dk_type_rows[k].name);
  }
  if (f->subject) {
    sb_str(s, "\n  ");
    sb_put(s, f->subject, f->subject_len);
    sb_str(s, "\n  ");
    // One space for each byte before the failing one, after the same two-space indent as the
    // layout's line: position 3 puts the caret under the fourth byte.
    for (int64_t i = 0; i < f->position; i++) sb_str(s, " ");
    sb_str(s, "^");
  }
}

// A value that does not fit: of one element type, or of a record's field.
static void sb_encode_value(dk_sb *s, const dk_fail *f) {
  // Null for an unknown type; it is needed only for the NA advice at the end.
  const dk_type_row *r = field_row(f);
  // The values were written as one element type and not through a layout, so there is no field to
  // name and index is the element's place in the vector.
  if (f->flags & DK_FAIL_ELEMENT) {
    if (f->code == DK_ERR_RANGE) {
      sb_str(s, "value ");
      sb_value(s, f);
      sb_str(s, " (element ");
      sb_rec(s, f);
      sb_fmt(s, ") does not fit type %s", f->field_type ? f->field_type : "?");
    } else if (f->code == DK_ERR_NA) {
      sb_str(s, "element ");
      sb_rec(s, f);
      sb_fmt(s, " is NA, which type %s cannot hold", f->field_type ? f->field_type : "?");
    } else {
      sb_kind_words(s, f);
    }
    return;
  }
  if (f->code == DK_ERR_RANGE) {
    sb_str(s, "value ");
    sb_value(s, f);
    sb_str(s, " does not fit field ");
    sb_field(s, f);
    sb_str(s, " at record ");
    sb_rec(s, f);
  } else if (f->code == DK_ERR_NA) {
    sb_str(s, "field ");
    sb_field(s, f);
    sb_str(s, " at record ");
    sb_rec(s, f);
    sb_str(s, " is NA");
    // The advice is given only for types whose NA is the smallest integer; for the others na_ok
    // would be no answer.
    if (r && r->na == DK_NA_INT_MIN) sb_str(s, " (use na_ok = TRUE to write R's NA pattern)");
  } else {
    sb_kind_words(s, f);
    sb_str(s, " in field ");
    sb_field(s, f);
  }
}

// A value the bytes hold that R cannot: the advice names only what helps
// with the field's type in the mode the call used (integer64 for values
// between 2^53 and 2^63, na_ok for the NA pattern, reading a u64 field as
// i64 from 2^63 up unless the caller's types are fixed).
static void sb_decode_value(dk_sb *s, const dk_fail *f) {
  const dk_type_row *r = field_row(f);
  // Wide types can hold more than a double shows exactly, so their advice depends on whether
  // integer64 was in use.
  bool wide = r && r->column == DK_COL_WIDE;
  bool int64 = f->flags & DK_FAIL_INT64, na_ok = f->flags & DK_FAIL_NA_OK;
  // Advice to read the field as another type helps only a caller who can choose the types.
  bool retype = !(f->flags & DK_FAIL_FIXED);
  sb_str(s, "field ");
  sb_field(s, f);
  sb_str(s, " at record ");
  sb_rec(s, f);
  sb_str(s, " ");
  if (f->code == DK_ERR_RANGE) {
    // An integer column has one range failure worded here, the bit pattern R keeps for NA, so the
    // value is stated without being looked at.
    if (r && r->column == DK_COL_INTEGER) {
      sb_str(s, "holds -2147483648, which is R's NA_integer_ (use na_ok = TRUE to read it as NA)");
    } else if (wide && int64) {
      // integer64 is signed: a u64 fails from 2^63 up, while an i64 fits except for the one
      // pattern bit64 uses as NA. Hence two different sentences and no mention of a double.
      if (type_is(r, "u64")) {
        sb_str(s, "holds a value at or above 2^63, which integer64 cannot hold");
        if (retype) sb_str(s, " (read the field as i64 for its two's-complement bits)");
      } else if (type_is(r, "i64")) {
        sb_str(s, "holds -2^63, the 64-bit NA pattern (use na_ok = TRUE to read it as NA)");
      } else {
        sb_str(s, "holds a value beyond the signed 64-bit range");
        // -2^63 is named as a possible cause only where it can be one: an unsigned u128 is never
        // negative, and with na_ok the pattern was already allowed.
        if (!na_ok && !type_is(r, "u128"))
          sb_str(s, ", or -2^63, the 64-bit NA pattern (na_ok = TRUE reads that as NA)");
      }
    } else if (wide) {
      // The values were read as doubles. The bracket opened here is closed after the type's
      // advice, so each branch must add words that fit inside it.
      sb_str(s, "holds a value beyond 2^53 in magnitude, which a double cannot hold exactly (");
      if (type_is(r, "u64")) {
        sb_str(s, "int64 = \"integer64\" reads values below 2^63");
        if (retype) sb_str(s, "; from 2^63 up, read the field as i64 for its two's-complement bits");
      } else if (type_is(r, "i64")) {
        // With na_ok set the NA pattern cannot be the cause, so only the mode is advised.
        sb_str(s, na_ok ? "use int64 = \"integer64\""
                        : "use int64 = \"integer64\"; if it is -2^63, the 64-bit NA pattern, "
                          "na_ok = TRUE reads it as NA");
      } else {
        sb_str(s, "int64 = \"integer64\" reads values within the signed 64-bit range");
      }
      sb_str(s, ")");
    } else {
      sb_str(s, "holds a value out of range");
    }
  } else if (f->code == DOKAV_ERR_ENCODING) {
    sb_str(s, "holds a string that is not valid UTF-8 (use encoding = \"bytes\" or \"latin1\")");
  } else {
    sb_kind_words(s, f);
  }
}

// Takes layout failures by their code and position, and the rest by reason. Returns false for a
// reason it does not know, which passes the failure to the next area.
static bool dk_words_fail(const dk_fail *f, dk_sb *s) {
  const char *r = f->reason;
  bool eof = f->code == DK_ERR_EOF;
  // Tested before the reason, as a layout can fail for many reasons and sb_layout handles them
  // together. The three reasons excluded here may come with the same codes but are not about a
  // place in a layout string, so they must not get a caret.
  if ((f->code == DK_ERR_SPEC || f->code == DK_ERR_LIMIT) && f->position >= 0 &&
      !is(r, "past_end") && !is(r, "reserve") && !is(r, "arg")) {
    sb_layout(s, f);
  } else if (!r) {
    // Without a reason there is nothing to match; the facts alone are left to sb_generic.
    return false;
  } else if (is(r, "layout")) {
    sb_str(s, "`layout` must be a layout string or a dk_layout() object");
  } else if (is(r, "layout_modified")) {
    sb_str(s, "`layout` is a dk_layout object whose parts were changed after dk_layout() made it "
              "(its string, fields and record size no longer agree); make the layout again with "
              "dk_layout()");
  } else if (is(r, "repeated_name")) {
    sb_str(s, "the layout names two fields `");
    // An unnamed field is shown by a name made from its place: field 2 is "V3".
    if (f->field_name)
      sb_put(s, f->field_name, f->field_name_len);
    else
      sb_fmt(s, "V%lld", (long long)f->field + 1);
    sb_str(s, "`; field names must differ");
  } else if (is(r, "records")) {
    // One reason serves two failures, and the code tells them apart: data that ends too early, or
    // a count that is too large.
    if (eof) {
      sb_str(s, "the raw vector ends before the requested records (record ");
      sb_rec(s, f);
      sb_str(s, " does not fit)");
    } else {
      sb_str(s, "too many records");
    }
  } else if (is(r, "matrix")) {
    sb_str(s, "field ");
    sb_field(s, f);
    sb_str(s, " would need a matrix of more than 2^31 - 1 rows");
  } else if (is(r, "offset")) {
    // With DK_ERR_EOF the offset is a single number past the data. Otherwise position is the place
    // in the `offset` vector, from 0, and the value is the entry found there.
    if (eof) {
      sb_str(s, "`offset` (");
      sb_value(s, f);
      sb_str(s, ") is past the end of the raw vector");
    } else {
      sb_str(s, "`offset[");
      sb_num(s, (double)f->position + 1);
      sb_str(s, "]` is ");
      sb_value(s, f);
      sb_str(s, "; record starts must be whole numbers from 0");
    }
  } else if (is(r, "offset_eof")) {
    sb_str(s, "the record at `offset[");
    // Here position is again a place in `offset`; num[0] is the byte that entry names and num[1]
    // the length of the data.
    sb_num(s, (double)f->position + 1);
    sb_str(s, "]` (byte ");
    sb_num(s, f->num[0]);
    sb_str(s, ") runs past the end of the raw vector (");
    sb_num(s, f->num[1]);
    sb_str(s, " bytes)");
  } else if (is(r, "missing_column")) {
    sb_str(s, "no column for field ");
    sb_field(s, f);
    // text lists the names `x` has; null means that it has none.
    sb_str(s, "; `x` has columns ");
    sb_str(s, f->text ? f->text : "without names");
  } else if (is(r, "too_few_columns")) {
    sb_str(s, "the layout has more fields to fill than `x` has columns (");
    sb_value(s, f);
    sb_str(s, ")");
  } else if (is(r, "factor")) {
    sb_str(s, "field ");
    sb_field(s, f);
    sb_str(s, " takes numbers, not a factor (factors fit only sN fields, where their labels are written)");
  } else if (is(r, "integer64")) {
    sb_str(s, "integer64 values only fit 64- and 128-bit integer fields, not field ");
    sb_field(s, f);
  } else if (is(r, "dims")) {
    sb_str(s, "the matrix for field ");
    sb_field(s, f);
    sb_str(s, " is ");
    // num[0] is the row count and num[1] the column count of the matrix that was given.
    sb_num(s, f->num[0]);
    sb_str(s, " x ");
    sb_num(s, f->num[1]);
    sb_str(s, "; it must have one row per record and one column per element");
  } else if (is(r, "length")) {
    sb_str(s, "the column for field ");
    sb_field(s, f);
    sb_str(s, " has ");
    // num[0] is the length found and num[1] the length needed.
    sb_num(s, f->num[0]);
    sb_str(s, " values, not ");
    sb_num(s, f->num[1]);
  } else if (is(r, "type")) {
    sb_str(s, "a ");
    sb_value(s, f);
    sb_str(s, " column cannot be packed into field ");
    sb_field(s, f);
  } else if (is(r, "raw_length")) {
    sb_str(s, "element ");
    sb_rec(s, f);
    if (f->flags & DK_FAIL_ELEMENT) {
      const char *t = f->field_type ? f->field_type : "";
      // For a byte run the number after the "b" is the length wanted: "b16" gives "is not 16 bytes
      // long".
      sb_fmt(s, " is not %s bytes long", t[0] == 'b' ? t + 1 : t);
    } else {
      sb_str(s, " has the wrong number of bytes for field ");
      sb_field(s, f);
    }
  } else if (is(r, "raw_type")) {
    sb_str(s, "element ");
    sb_rec(s, f);
    sb_str(s, " of the column for field ");
    sb_field(s, f);
    sb_str(s, " is not a raw vector");
  } else if (is(r, "value")) {
    // The same reason is used in both directions, and the advice differs: when decoding, the bytes
    // hold what R cannot; when encoding, R holds what the field cannot.
    if (f->flags & DK_FAIL_DECODE)
      sb_decode_value(s, f);
    else
      sb_encode_value(s, f);
  } else if (is(r, "utf8") || is(r, "latin1")) {
    sb_str(s, "string ");
    sb_rec(s, f);
    sb_str(s, " of field ");
    sb_field(s, f);
    sb_str(s, is(r, "utf8") ? " is not valid UTF-8" : " cannot be written in latin1");
  } else if (is(r, "too_long")) {
    sb_str(s, "string ");
    sb_rec(s, f);
    sb_str(s, " is longer than field ");
    sb_field(s, f);
  } else if (is(r, "string_na") || is(r, "string_utf8") || is(r, "string_latin1") ||
             is(r, "string_too_long")) {
    // strings put one after the other, counted from the first given
    sb_str(s, "string ");
    sb_rec(s, f);
    // These strings belong to no field, so a width is given as a number in num[0] instead of as a
    // field's type.
    if (is(r, "string_too_long")) {
      sb_str(s, " is longer than width ");
      sb_num(s, f->num[0]);
    } else {
      sb_str(s, is(r, "string_na") ? " is NA"
                : is(r, "string_utf8") ? " is not valid UTF-8"
                                       : " cannot be written in latin1");
    }
  } else if (is(r, "too_large")) {
    sb_str(s, "the records would be too large");
  } else if (is(r, "changed")) {
    sb_fmt(s, "the buffer was changed while %s was running", f->text ? f->text : "the call");
  } else if (is(r, "not_element_type")) {
    sb_fmt(s, "`type` must name one element type, not \"%s\" (strings go through dk_put_str(); "
              "records take a list or data frame)",
           f->text ? f->text : "");
  } else if (is(r, "past_end")) {
    sb_str(s, "writing at byte ");
    sb_num(s, (double)f->position);
    sb_str(s, " would pass the end of the buffer (");
    sb_value(s, f);
    sb_str(s, " bytes)");
  } else if (is(r, "reserve")) {
    // A limit can name the capacity asked for and the maximum; a failed allocation has only its
    // code's words.
    if (f->code == DK_ERR_LIMIT)
      sb_limit(s, f);
    else
      sb_kind_words(s, f);
  } else {
    return false;
  }
  return true;
}

// ---- chunk ----
// The one-call reader of a path's records: the path as given in text.
static bool dk_words_records(const dk_fail *f, dk_sb *s) {
  const char *r = f->reason;
  // Every sentence below starts with the path, so without text the failure is left to the generic
  // words.
  if (!r || std::strncmp(r, "records_", 8) != 0 || !f->text) return false;
  r += 8;
  sb_str(s, "\"");
  sb_str(s, f->text);
  sb_str(s, "\"");
  if (std::strcmp(r, "range") == 0) {
    sb_str(s, " holds ");
    sb_num(s, f->size);
    sb_str(s, " bytes; ");
    // A negative count means that no number of records was given, so the sentence says only
    // "records".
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
    // num[0] is the bytes left over and num[1] the whole records before them.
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
    // The path is already in the buffer at this point. That does no harm, because dk_fail_words
    // sets the length back to 0 before anything else is written.
    return false;
  }
  return true;
}

// A file that cannot be opened, read, mapped or written: the label
// ("\"path\"", "connection \"...\"") in text, the system's words in
// detail, and the whole units done before the failure, where known, in
// num[0] with their name ("whole records" unless subject says "bytes").
static bool dk_words_file(const dk_fail *f, dk_sb *s) {
  const char *r = f->reason;
  // Steps past the prefix once it has matched, so that the comparisons below use the short key:
  // "file_open" becomes "open".
  if (!r || std::strncmp(r, "file_", 5) != 0) return false;
  r += 5;
  const char *label = f->text ? f->text : "the file";
  // Null for the reasons that are not a plain operation on the file; those have their own
  // sentences below.
  const char *verb = std::strcmp(r, "open") == 0 ? "open"
                   : std::strcmp(r, "read") == 0 ? "read"
                   : std::strcmp(r, "map") == 0 ? "map"
                   : std::strcmp(r, "write") == 0 ? "write to" : nullptr;
  if (verb) {
    sb_str(s, "cannot ");
    sb_str(s, verb);
    sb_str(s, " ");
    sb_str(s, label);
    sb_str(s, ": ");
    sb_str(s, f->detail ? f->detail : "file or connection operation failed");
    // Progress is told only when it was recorded: num[0] of 12 without a subject gives " (12 whole
    // records done)".
    if (f->nnum >= 1) {
      sb_str(s, " (");
      sb_num(s, f->num[0]);
      sb_str(s, " ");
      if (f->subject)
        sb_put(s, f->subject, f->subject_len);
      else
        sb_str(s, "whole records");
      sb_str(s, " done)");
    }
  } else if (std::strcmp(r, "gather_past") == 0 || std::strcmp(r, "gather_shrank") == 0) {
    // one record at each offset: the first whose bytes are not in the file
    sb_str(s, "the record at offset ");
    sb_num(s, f->num[0]);
    sb_str(s, " (element ");
    sb_num(s, (double)(f->index + 1));
    sb_str(s, ") runs past the end of ");
    sb_str(s, label);
    // Both keys start with the seven characters "gather_", so the next one tells them apart: 's'
    // for shrank, 'p' for past.
    if (r[7] == 's') sb_str(s, ", which shrank while it was read");
  } else if (std::strcmp(r, "gather_offset") == 0) {
    sb_str(s, "offset ");
    sb_num(s, f->num[0]);
    sb_str(s, " (element ");
    sb_num(s, (double)(f->index + 1));
    sb_str(s, ") is not a whole number from 0 to 2^53");
  } else if (std::strcmp(r, "path") == 0) {
    // `file` takes a connection too; `path` a path only
    sb_str(s, "`");
    sb_str(s, f->arg ? f->arg : "path");
    sb_str(s, "` must be a file path (one non-empty string)");
    // The advice follows the argument's name, since only one called "file" also accepts a
    // connection.
    if (f->arg && std::strcmp(f->arg, "file") == 0) sb_str(s, " or a connection");
  } else if (std::strcmp(r, "range_eof") == 0) {
    // a mapped range past the file's end
    sb_str(s, label);
    sb_str(s, " holds ");
    sb_num(s, f->size);
    sb_str(s, " bytes, fewer than the range asked for");
  } else if (std::strcmp(r, "range_large") == 0) {
    sb_str(s, "the range is too large");
  } else {
    return false;
  }
  return true;
}

// Chunk readers put the data's label ("\"path\"", "connection \"...\"") in
// text and their numbers in num[0], num[1].
static bool dk_words_chunk(const dk_fail *f, dk_sb *s) {
  // Sorts by the reason's prefix: "file_" goes to dk_words_file, "chunk_" is worded here, and
  // anything else goes to dk_words_records, which refuses what does not start with "records_".
  const char *r = f->reason;
  if (!r) return false;
  if (std::strncmp(r, "file_", 5) == 0) return dk_words_file(f, s);
  if (std::strncmp(r, "chunk_", 6) != 0) return dk_words_records(f, s);
  r += 6;
  const char *label = f->text ? f->text : "the data";
  if (std::strcmp(r, "partial") == 0) {
    sb_str(s, label);
    sb_str(s, " ends inside a record (");
    // The order of the numbers is the leftover bytes first, then the whole records: 3 and 10 give
    // "3 bytes after 10 whole records".
    sb_num(s, f->num[0]);
    sb_str(s, " bytes after ");
    sb_num(s, f->num[1]);
    sb_str(s, " whole records)");
  } else if (std::strcmp(r, "short") == 0) {
    sb_str(s, label);
    sb_str(s, " ends after ");
    sb_num(s, f->num[0]);
    // num[0] is the records found, num[1] the records asked for.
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
    // num[1] is the length of the data, next to the offset in num[0].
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
// Parquet, ADBC and Arrow. A value the Parquet writer cannot hold, or a
// string that does not decode, names the field and the record (from the
// start of the data); `text` says what the value is. The context of a
// failure midway (what the finished files or the table hold) follows the
// failure's own words, `detail`.

static void sb_field_record(dk_sb *s, const dk_fail *f) {
  // Needs index to be the record, from 0; the callers go on with what is wrong there.
  sb_str(s, "field ");
  sb_field(s, f);
  sb_str(s, " at record ");
  sb_num(s, (double)f->index + 1);
}

// Compares full reasons one after the other, so the order of the tests does not matter. Each match
// ends in return true.
static bool dk_words_engine(const dk_fail *f, dk_sb *s) {
  const char *r = f->reason;
  if (!r) return false;
  // One reason with several causes, told apart by the code; a code not expected here still gets
  // its own words.
  if (!std::strcmp(r, "arrow_span")) {
    if (f->code == DK_ERR_EOF) sb_str(s, "the raw vector ends before the requested records");
    else if (f->code == DK_ERR_MEMORY) sb_str(s, "too many records");
    else if (f->code == DK_ERR_INVALID)
      sb_str(s, "invalid `offset`, `n` or `stride` (whole numbers; `stride` at least the record size)");
    else sb_kind_words(s, f);
    return true;
  }
  if (!std::strcmp(r, "arrow_utf8") || !std::strcmp(r, "parquet_utf8")) {
    sb_field_record(s, f);
    sb_str(s, " holds a string that is not valid UTF-8 (use encoding = \"bytes\"");
    // Both reasons start the same way; latin1 is offered as a way out only for Parquet, whose
    // reason begins with 'p'.
    sb_str(s, r[0] == 'p' ? " or \"latin1\")" : ")");
    return true;
  }
  if (!std::strcmp(r, "parquet_value")) {
    sb_field_record(s, f);
    sb_str(s, " holds ");
    sb_str(s, f->text ? f->text : "a value the Parquet writer cannot hold");
    return true;
  }
  // Packing an Arrow batch: `text` is the Arrow type or the column's
  // name, `detail` what is wrong with an array; num: the nesting level
  // below the column and the element, for a malformed one.
  if (!std::strcmp(r, "arrow_batch")) {
    sb_fmt(s, "`x` is not a well-formed struct array: %s", f->detail ? f->detail : "");
    return true;
  }
  if (!std::strcmp(r, "arrow_type")) {
    sb_fmt(s, "an Arrow %s array cannot be packed into field ", f->text ? f->text : "");
    sb_field(s, f);
    return true;
  }
  if (!std::strcmp(r, "arrow_malformed")) {
    sb_fmt(s, "the Arrow column `%s` for field ", f->text ? f->text : "");
    sb_field(s, f);
    sb_str(s, " is malformed");
    // The level is 0 for the column itself, and also when no number was given, so the bracket
    // about a child array appears only below the top: 2 gives "2 levels down".
    double depth = f->nnum > 0 ? f->num[0] : 0;
    if (depth > 0) {
      sb_str(s, " (its child array, ");
      sb_num(s, depth);
      sb_str(s, depth > 1 ? " levels down)" : " level down)");
    }
    sb_fmt(s, ": %s", f->detail ? f->detail : "");
    // The element is optional: a second number that is missing or negative leaves the offset out.
    if (f->nnum > 1 && f->num[1] >= 0) {
      sb_str(s, " (offset ");
      sb_num(s, f->num[1]);
      sb_str(s, ")");
    }
    return true;
  }
  if (!std::strcmp(r, "arrow_too_long") || !std::strcmp(r, "arrow_utf8_pack")) {
    sb_str(s, "string ");
    sb_num(s, (double)f->index + 1);
    // Past the six characters of "arrow_", a 't' means too_long and any other letter the UTF-8
    // failure. The field comes between the two halves of the second sentence, hence the same test
    // again after it.
    sb_str(s, r[6] == 't' ? " is longer than field " : " of field ");
    sb_field(s, f);
    if (r[6] != 't') sb_str(s, " is not valid UTF-8");
    return true;
  }
  if (!std::strcmp(r, "arrow_width")) {
    sb_str(s, "element ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, " has the wrong number of bytes for field ");
    sb_field(s, f);
    return true;
  }
  if (!std::strcmp(r, "arrow_range")) {
    sb_str(s, "a value of field ");
    sb_field(s, f);
    sb_str(s, " at record ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, " does not fit");
    return true;
  }
  if (!std::strcmp(r, "arrow_null") || !std::strcmp(r, "arrow_null_pattern")) {
    sb_field_record(s, f);
    // "arrow_null" is ten characters long, so r[10] is its terminator, while in
    // "arrow_null_pattern" it is the next underscore. Only the longer reason gets the na_ok
    // advice.
    sb_str(s, r[10] ? " is null (use na_ok = TRUE to write R's NA pattern)"
                    : " is null, which the field cannot hold");
    return true;
  }
  if (!std::strcmp(r, "arrow_invalid")) {
    sb_str(s, "the Arrow array for field ");
    sb_field(s, f);
    sb_str(s, " does not fit its type or its buffers are short");
    return true;
  }
  if (!std::strcmp(r, "arrow_records")) {
    sb_str(s, f->code == DK_ERR_MEMORY ? "the records would be too large" : dk_fail_kind_of(f->code)->words);
    return true;
  }
  if (!std::strcmp(r, "adbc_u64")) {
    sb_field_record(s, f);
    sb_fmt(s, " holds a value at or above 2^63, which %s has no integer type for",
           f->text ? f->text : "the engine");
    return true;
  }
  if (!std::strcmp(r, "arrow_written")) {
    // num: the records written to the file before the failure
    sb_fmt(s, "%s (", f->detail ? f->detail : "");
    sb_num(s, f->num[0]);
    sb_str(s, " records were written before it)");
    return true;
  }
  if (!std::strcmp(r, "parquet_written")) {
    // num: records, files; text: the directory; choices: the first and
    // the last file's names
    if (f->detail) sb_fmt(s, "%s; ", f->detail);
    // detail comes first when there is one, so the cause is read before the progress. num[0] and
    // num[1] must both be set for this reason.
    sb_num(s, f->num[0]);
    sb_str(s, " records were written to ");
    sb_num(s, f->num[1]);
    sb_str(s, f->num[1] == 1 ? " file" : " files");
    sb_fmt(s, " in \"%s\"", f->text ? f->text : "");
    // The range of file names needs both ends, so it is given only for exactly two choices.
    if (f->nchoices == 2) sb_fmt(s, " (%s to %s)", f->choices[0], f->choices[1]);
    return true;
  }
  if (!std::strcmp(r, "adbc_handed")) {
    // num: records handed over, and those the table keeps (NaN: unknown);
    // text: the table
    if (f->detail) sb_fmt(s, "%s; ", f->detail);
    sb_num(s, f->num[0]);
    sb_str(s, " records were handed to the engine before the failure, ");
    // A missing second number is treated like NaN: what the table keeps is not known, and the
    // message says so instead of showing a count.
    if (f->nnum < 2 || std::isnan(f->num[1])) {
      sb_fmt(s, "and whether table `%s` keeps them depends on the engine", f->text ? f->text : "");
    } else {
      sb_fmt(s, "of which table `%s` keeps ", f->text ? f->text : "");
      sb_num(s, f->num[1]);
    }
    return true;
  }
  return false;
}

// ---- frames ----
// Slices, strings at offsets, varints and frame walks. Their facts: index
// (the range, string, varint or parent, from 0), num[0] the offset given
// (num[1] the second number of a pair), max the length of the data.

static bool fr_is(const dk_fail *f, const char *key) {
  return f->reason && std::strcmp(f->reason, key) == 0;
}

// "string 3 at offset 17", "the varint at offset 17 (element 3)"
static void fr_string_at(dk_sb *s, const dk_fail *f) {
  // Opens a sentence about one string; the callers add what is wrong with it. The offset is shown
  // as given, from 0, while the string is counted from 1.
  sb_str(s, "string ");
  sb_num(s, (double)f->index + 1);
  sb_str(s, " at offset ");
  sb_num(s, f->num[0]);
}

static void fr_varint_at(dk_sb *s, const dk_fail *f) {
  sb_str(s, "the varint at offset ");
  sb_num(s, f->num[0]);
  sb_str(s, " (element ");
  sb_num(s, (double)f->index + 1);
  sb_str(s, ")");
}

// "offset 2 (0.5) is not a whole number from 0"
static void fr_bad_offset(dk_sb *s, const dk_fail *f) {
  sb_str(s, "offset ");
  sb_num(s, (double)f->index + 1);
  sb_str(s, " (");
  sb_num(s, f->num[0]);
  sb_str(s, ") is not a whole number from 0");
}

static void fr_data_end(dk_sb *s, const dk_fail *f) {
  // Ends a sentence already begun by another function, so it starts with a blank. max must hold
  // the length of the data.
  sb_str(s, " runs past the end of the data (");
  sb_num(s, f->max);
  sb_str(s, " bytes)");
}

// A damaged frame of a walk: index the frame, num its size value (text:
// in exact digits) and its offset, asked the frame's length the rule gives
// (for a negative size, the walk's `add`), lo the header's bytes (the
// least a frame takes), max the end it had to stay within, hi the parent
// (-1: none).
static bool fr_frame(const dk_fail *f, dk_sb *s) {
  // The position of a key here is the case number in the switch below, so the two must change
  // together; the last key is the default case.
  static const char *const keys[] = {"frame_short", "frame_past", "frame_negative",
                                     "frame_small", "frame_na"};
  int why = -1;
  for (int k = 0; k < 5; k++)
    if (fr_is(f, keys[k])) why = k;
  // Not a frame failure: nothing has been written yet, and dk_words_frames goes on with its other
  // reasons.
  if (why < 0) return false;
  // dk_fail_init leaves hi at 0, which would read as the first parent, so a frame outside a parent
  // needs hi set to -1.
  bool nested = f->hi >= 0;
  // Bytes from the frame's start to the end it must stay within. With max 100, offset 96, lo 8 and
  // index 2 the message is "frame 3 at offset 96: 4 bytes left, fewer than the 8-byte header".
  double pos = f->num[1], left = f->max - pos;
  if (nested) {
    sb_str(s, "parent ");
    sb_num(s, f->hi + 1);
    sb_str(s, ", ");
  }
  sb_str(s, "frame ");
  sb_num(s, (double)f->index + 1);
  sb_str(s, " at offset ");
  sb_num(s, pos);
  // The size as it was read from the data. The text form is used when given, as a 64-bit size may
  // not fit a double exactly.
  auto value = [&]() {
    sb_str(s, "size value ");
    if (f->text) sb_str(s, f->text);
    else sb_num(s, f->num[0]);
  };
  // Names the end that was passed: that of the data, or of the parent, where the byte is given
  // too.
  auto bound = [&]() {
    if (!nested) {
      sb_str(s, "the end of the data");
      return;
    }
    sb_str(s, "the parent's end at byte ");
    sb_num(s, f->max);
  };
  switch (why) {
    case 0:
      sb_str(s, ": ");
      sb_num(s, left);
      sb_str(s, " bytes left");
      if (nested) {
        sb_str(s, " before ");
        bound();
      }
      sb_str(s, ", fewer than the ");
      sb_num(s, f->lo);
      sb_str(s, "-byte header");
      break;
    case 1:
      sb_str(s, " runs past ");
      bound();
      sb_str(s, ": ");
      // a length beyond 2^53 would print rounded
      if (std::fabs(f->asked) <= 9007199254740992.0) {
        sb_num(s, f->asked);
        sb_str(s, " bytes, ");
        sb_num(s, left);
        sb_str(s, " left (");
      } else {
        // Only the room left is given here; the frame's size still follows through value().
        sb_num(s, left);
        sb_str(s, " bytes left (");
      }
      value();
      sb_str(s, ")");
      break;
    case 2:
      // In this case asked is not a length but the number added to each size, shown so that the
      // user can check the rule.
      sb_str(s, " has a negative size (");
      value();
      sb_str(s, ", add ");
      sb_num(s, f->asked);
      sb_str(s, ")");
      break;
    case 3:
      sb_str(s, " is ");
      sb_num(s, f->asked);
      sb_str(s, " bytes long, shorter than its ");
      sb_num(s, f->lo);
      sb_str(s, "-byte header (");
      value();
      sb_str(s, ")");
      // The next frame is looked for at this one's offset plus its length, so a length of 0 would
      // find the same frame again and again.
      if (f->asked == 0) sb_str(s, "; a zero-size frame would never advance");
      break;
    default:
      sb_str(s, " has a missing (NA) size value");
  }
  return true;
}

static bool dk_words_frames(const dk_fail *f, dk_sb *s) {
  // The five frame reasons share one opening and are worded together; the rest follow one by one.
  if (fr_frame(f, s)) return true;
  if (fr_is(f, "varint_run_offset")) {
    sb_str(s, "with `n`, `offset` must be the one position where the run starts");
    return true;
  }
  // Must stay ahead of the "record_" block below, whose prefix test would also match this reason
  // and word it as a single record's failure.
  if (fr_is(f, "record_walk_range")) {
    sb_str(s, "`offset` (");
    sb_num(s, f->num[0]);
    sb_str(s, ") and `end` (");
    sb_num(s, f->num[1]);
    sb_str(s, ") must lie within the data (");
    sb_num(s, f->max);
    sb_str(s, " bytes), offset first");
    return true;
  }
  if (fr_is(f, "frame_offset_eof")) {
    sb_str(s, "`offset` (");
    sb_num(s, f->num[0]);
    sb_str(s, ") is past the end of the data (");
    sb_num(s, f->max);
    sb_str(s, " bytes)");
    return true;
  }
  // a record of a varint-prefixed walk: index the record, num[1] its
  // offset, max the end of the walk; for a body past it, text the body's
  // length and num[0] the prefix's bytes
  if (f->reason && std::strncmp(f->reason, "record_", 7) == 0) {
    sb_str(s, "record ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, " at offset ");
    sb_num(s, f->num[1]);
    if (fr_is(f, "record_body")) {
      sb_fmt(s, ": a body of %s bytes runs past the end (", f->text ? f->text : "?");
      // Bytes between the end of the prefix and the end of the walk: with max 50, an offset of 40
      // and a 1-byte prefix, 9 are left.
      sb_num(s, f->max - f->num[1] - f->num[0]);
      sb_str(s, " bytes left after its ");
      sb_num(s, f->num[0]);
      sb_str(s, "-byte prefix)");
    } else if (fr_is(f, "record_prefix_eof")) {
      sb_str(s, ": the length prefix runs past the end (byte ");
      sb_num(s, f->max);
      sb_str(s, ")");
    } else if (fr_is(f, "record_prefix_long")) {
      sb_str(s, ": the length prefix is longer than 10 bytes");
    } else {
      // Any "record_" reason not named above ends here, so a new one needs a test of its own
      // before this branch.
      sb_str(s, ": the length prefix holds more than 64 bits");
    }
    return true;
  }
  if (fr_is(f, "slice_whole") || fr_is(f, "slice_eof")) {
    // The two failures share their numbers, offset then length, but not their punctuation: one
    // says what the arguments must be, the other where the range ends.
    bool whole = fr_is(f, "slice_whole");
    sb_str(s, "range ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, whole ? ": `offset` (" : " (offset ");
    sb_num(s, f->num[0]);
    sb_str(s, whole ? ") and `length` (" : ", length ");
    sb_num(s, f->num[1]);
    if (whole) {
      sb_str(s, ") must be whole numbers from 0");
    } else {
      sb_str(s, ")");
      fr_data_end(s, f);
    }
    return true;
  }
  if (fr_is(f, "parent_whole")) {
    sb_str(s, "parent ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, ": `start` (");
    sb_num(s, f->num[0]);
    sb_str(s, ") and `end` (");
    sb_num(s, f->num[1]);
    sb_str(s, ") must be whole numbers from 0 with start <= end");
    return true;
  }
  if (fr_is(f, "parent_eof")) {
    sb_str(s, "parent ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, " ends at byte ");
    sb_num(s, f->num[1]);
    sb_str(s, ", past the end of the data (");
    sb_num(s, f->max);
    sb_str(s, " bytes)");
    return true;
  }
  if (fr_is(f, "text_offset") || fr_is(f, "varint_offset")) {
    fr_bad_offset(s, f);
    return true;
  }
  if (fr_is(f, "text_eof")) {
    fr_string_at(s, f);
    fr_data_end(s, f);
    return true;
  }
  if (fr_is(f, "text_nul")) {
    fr_string_at(s, f);
    sb_str(s, " holds a NUL byte, which an R string cannot");
    return true;
  }
  if (fr_is(f, "text_utf8")) {
    fr_string_at(s, f);
    sb_str(s, " is not valid UTF-8 (use encoding = \"bytes\" or \"latin1\")");
    return true;
  }
  if (fr_is(f, "text_long")) {
    fr_string_at(s, f);
    sb_str(s, " is longer than an R string can be");
    return true;
  }
  if (fr_is(f, "cstring_at_end")) {
    fr_string_at(s, f);
    sb_str(s, ": the offset is at or past the end of the data (");
    sb_num(s, f->max);
    sb_str(s, " bytes)");
    return true;
  }
  if (fr_is(f, "cstring_no_nul")) {
    fr_string_at(s, f);
    sb_str(s, " has no NUL terminator before the end of the data");
    return true;
  }
  if (fr_is(f, "cstring_max")) {
    // num[1] is `max` + 1, the bytes looked at
    fr_string_at(s, f);
    sb_str(s, " has no NUL terminator within `max` + 1 (");
    // The number shown already includes the extra byte, so a `max` of 15 is worded with 16.
    sb_num(s, f->num[1]);
    sb_str(s, ") bytes");
    return true;
  }
  if (fr_is(f, "hash_seed")) {
    sb_str(s, "`seed` must be a whole number from 0 to 2^64 - 1, not ");
    // text is what the caller gave, in words or digits, since the seed may be beyond what a double
    // can show.
    sb_str(s, f->text ? f->text : "valid");
    sb_str(s, " (a double holds whole numbers up to 2^64 - 2048; bit64::as.integer64(-1) is "
              "2^64 - 1)");
    return true;
  }
  if (fr_is(f, "hash_range")) {
    // num[0] the length asked for (negative: all the bytes), num[1] the offset
    sb_str(s, "the range (");
    // A negative length stands for no length given, so the range is worded as all the bytes.
    if (f->num[0] < 0) sb_str(s, "all");
    else sb_num(s, f->num[0]);
    sb_str(s, " bytes at offset ");
    sb_num(s, f->num[1]);
    sb_str(s, ") runs past the end of `x` (");
    sb_num(s, f->max);
    sb_str(s, " bytes)");
    return true;
  }
  // names of `bodies`: text the name refused, subject the type field's
  // name or the earlier name of the same type
  if (fr_is(f, "tag_name")) {
    sb_str(s, "the names of `bodies` must be numbers for the numeric type field `");
    // subject carries its own length and is put by it, while text is an ordinary string and must
    // be set for the tag reasons.
    sb_put(s, f->subject, f->subject_len);
    sb_fmt(s, "` (whole, decimal or 0x hex, within 64 bits), not \"%s\"", f->text);
    return true;
  }
  if (fr_is(f, "tag_twice")) {
    sb_fmt(s, "`bodies` names the type \"%s\" twice; each type takes one layout", f->text);
    return true;
  }
  if (fr_is(f, "tag_two_names")) {
    sb_str(s, "`bodies` names one type twice, as \"");
    sb_put(s, f->subject, f->subject_len);
    sb_fmt(s, "\" and \"%s\"; each type takes one layout", f->text);
    return true;
  }
  // frames of a tagged decode out of place: index the frame, text the
  // column at fault and num[0] its value; for a header past the end, num[0]
  // the offset, lo the header's bytes and max the data's
  if (fr_is(f, "tag_frame_na") || fr_is(f, "tag_frame_number")) {
    sb_str(s, "frame ");
    sb_num(s, (double)f->index + 1);
    // A missing value has no number to show, so only the column's name is given; otherwise num[0]
    // holds the value refused.
    if (fr_is(f, "tag_frame_na")) {
      sb_fmt(s, " has a missing (NA) %s", f->text);
    } else {
      sb_fmt(s, " has the %s ", f->text);
      sb_num(s, f->num[0]);
    }
    sb_str(s, "; frame offsets and sizes must be whole numbers from 0");
    return true;
  }
  if (fr_is(f, "tag_frame_header")) {
    sb_str(s, "frame ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, " at offset ");
    sb_num(s, f->num[0]);
    sb_str(s, ": its ");
    sb_num(s, f->lo);
    sb_str(s, "-byte header runs past the end of the data (");
    sb_num(s, f->max);
    sb_str(s, " bytes)");
    return true;
  }
  // bit fields: index the element, text the value, max the bits it must
  // fit, field the part
  if (fr_is(f, "bitfield_whole") || fr_is(f, "bitfield_fit") || fr_is(f, "bitfield_part")) {
    // A failing part is named, or numbered from 1 when it has no name; the other two reasons start
    // directly with the value.
    if (fr_is(f, "bitfield_part")) {
      sb_str(s, "part ");
      if (f->field_name) {
        sb_str(s, "`");
        sb_put(s, f->field_name, f->field_name_len);
        sb_str(s, "`");
      } else {
        sb_num(s, (double)f->field + 1);
      }
      sb_str(s, " ");
    }
    sb_fmt(s, "value %s (element ", f->text ? f->text : "?");
    sb_num(s, (double)f->index + 1);
    sb_str(s, ") ");
    if (fr_is(f, "bitfield_whole")) {
      sb_str(s, "is not a whole number within 2^53");
    } else {
      sb_str(s, "does not fit ");
      // max is a number of bits here, not a length in bytes as in most reasons of this area.
      sb_num(s, f->max);
      sb_str(s, " bits");
    }
    return true;
  }
  // Ends of the one sentence "the value at element N does not fit ...". The keys are compared in
  // full, so it does not matter that one is the start of another.
  static const struct {
    const char *key;
    const char *words;
  } out_words[] = {
      {"bitfield_out_int", "an R integer"},
      {"bitfield_out_double", "a double exactly (beyond 2^53)"},
      {"bitfield_out_int64_signed", "integer64 (it is -2^63, the NA pattern)"},
      {"bitfield_out_int64",
       "integer64 (2^63 and above; signed = TRUE reads it as two's complement)"},
  };
  for (const auto &w : out_words) {
    if (!fr_is(f, w.key)) continue;
    sb_str(s, "the value at element ");
    sb_num(s, (double)f->index + 1);
    sb_str(s, " does not fit ");
    sb_str(s, w.words);
    return true;
  }
  static const struct {
    const char *key;
    const char *words;
  } varint_words[] = {
      {"varint_eof", nullptr},
      {"varint_long", " is longer than 10 bytes, the most a 64-bit value takes"},
      {"varint_64", " holds more than 64 bits"},
      {"varint_exact",
       " holds a value beyond 2^53, which a double cannot hold exactly (try int64 = "
       "\"integer64\")"},
      {"varint_int64",
       " holds a value an integer64 cannot hold (at or above 2^63, or -2^63, bit64's NA)"},
  };
  for (const auto &w : varint_words) {
    if (!fr_is(f, w.key)) continue;
    fr_varint_at(s, f);
    // Only "varint_eof" has null words: its ending needs the length of the data, which a fixed
    // string cannot hold.
    if (w.words) sb_str(s, w.words);
    else fr_data_end(s, f);
    return true;
  }
  return false;
}

// ---- serialize ----
// Serialization streams read back. Their facts: for a damaged stream, text
// R's reader's own words.

static bool dk_words_serialize(const dk_fail *f, dk_sb *s) {
  // These keys are compared in full; a reason from another area falls through to false, and the
  // generic wording then takes over, as this is the last area.
  if (is(f->reason, "serialize_eof")) {
    sb_str(s, "the serialization stream ends early");
    return true;
  }
  if (is(f->reason, "serialize_offset")) {
    sb_str(s, "`offset` is beyond the end of `x`");
    return true;
  }
  if (is(f->reason, "serialize_damaged")) {
    sb_str(s, "the serialization stream is damaged: ");
    // Without the reader's words the sentence ends in "NA" instead of stopping after the colon.
    sb_str(s, f->text ? f->text : "NA");
    return true;
  }
  return false;
}

// ---- end of the areas ----

size_t dk_fail_words(const dk_fail *f, char *out, size_t cap) {
  dk_sb s = {out, cap, 0};
  // The first area to return true words the failure. dk_words_fail comes first and claims any
  // DK_ERR_SPEC or DK_ERR_LIMIT with a position, apart from its three exceptions, before other
  // areas see the reason. So an area whose failures use those codes must leave position at -1.
  bool (*const areas[])(const dk_fail *, dk_sb *) = {dk_words_fail, dk_words_chunk,
                                                     dk_words_engine, dk_words_frames,
                                                     dk_words_serialize};
  bool done = false;
  for (auto words : areas) {
    // An area may have added text before it returned false; starting again at 0 writes over it and
    // keeps it out of the count.
    s.len = 0;
    if ((done = words(f, &s))) break;
  }
  if (!done) {
    s.len = 0;
    sb_generic(&s, f);
  }
  // Ends the text where it stops, or in the last byte when it was cut: with cap 8 and len 12 the
  // terminator goes to out[7]. With cap 0 nothing is written at all, so out is not touched.
  if (cap) out[s.len < cap ? s.len : cap - 1] = '\0';
  // Length of the message without its terminator, counted past the cut. A result of cap or more
  // means that the text was cut, and a second call with one byte more than this has room for it.
  return s.len;
}
