# numpy .npy files written by numpy itself: headers of versions 1 to 3,
# plain and structured dtypes in either byte order, and the refusals.

npy_py <- r"(
import numpy as np, sys, os
d = sys.argv[1]
rng = np.random.default_rng(1)
def save(name, a, version):
    with open(os.path.join(d, name + '.npy'), 'wb') as f:
        np.lib.format.write_array(f, a, version=version)
def expect(name, col, a):
    # every column as little-endian doubles: the oracle R reads with readBin
    np.asarray(a, dtype='<f8').tofile(os.path.join(d, name + '.' + col + '.f64'))
n = 37
st = np.dtype([('id', '<u2'), ('pos', '>f4', (3,)), ('ok', '?'), ('big', '>i8'), ('half', '<f2'),
               ('z', '<c16'), ('tag', 'S5'), ('t', '<M8[s]'), ('small', 'i1'), ('w', '>u4')], align=True)
a = np.zeros(n, st)
a['id'] = rng.integers(0, 65535, n); a['pos'] = rng.normal(size=(n, 3)); a['ok'] = rng.integers(0, 2, n)
a['big'] = rng.integers(-2**53, 2**53, n); a['half'] = rng.normal(size=n); a['z'] = rng.normal(size=n) + 1j * rng.normal(size=n)
a['tag'] = [b'ab', b'hello', b'', b'xyz', b'q'] * 7 + [b'end'] * 2; a['t'] = rng.integers(0, 2**40, n)
a['small'] = rng.integers(-128, 128, n); a['w'] = rng.integers(0, 2**32, n)
for v in (1, 2, 3):
    save('struct%d' % v, a, (v, 0))
for c in ('id', 'ok', 'big', 'half', 't', 'small', 'w'):
    expect('struct', c, a[c].astype('i8') if c == 't' else a[c])
expect('struct', 'pos', a['pos'].ravel())
expect('struct', 'zre', a['z'].real); expect('struct', 'zim', a['z'].imag)
with open(os.path.join(d, 'struct.tag'), 'wb') as f: f.write(b'\n'.join(a['tag']))
m = rng.normal(size=(4, 3, 2)).astype('>f8')
save('plain', m, (2, 0)); expect('plain', 'value', m.ravel())
v = np.arange(-5, 6, dtype='<i4'); save('vec', v, (1, 0)); expect('vec', 'value', v)
s = np.array(3.5, dtype='<f4'); save('scalar', s, (1, 0))
u = np.zeros(3, dtype=[('caf\u00e9', '<i2'), ('x y', 'u1')]); u['caf\u00e9'] = [1, -2, 3]; u['x y'] = [7, 8, 9]
save('names', u, (3, 0))
nest = np.zeros(2, dtype=[('p', [('x', '<f8'), ('y', '<f8')]), ('k', '<u1')])
nest['p']['x'] = [1, 2]; nest['p']['y'] = [3, 4]; nest['k'] = [5, 6]
save('nested', nest, (1, 0))
np.save(os.path.join(d, 'object.npy'), np.array([1, 'a', None], dtype=object), allow_pickle=True)
save('fortran', np.asfortranarray(np.ones((2, 3))), (1, 0))
save('unicode', np.array(['ab', 'c']), (1, 0))
)"

npy_dir <- local({
  dir <- NULL
  function() {
    if (is.null(dir)) {
      py <- skip_without_python("numpy")
      d <- tempfile()
      dir.create(d)
      py_run(py, npy_py, d)
      dir <<- d
    }
    dir
  }
})

test_that("structured arrays of versions 1, 2 and 3 decode like numpy, padding and byte orders kept", {
  d <- npy_dir()
  col <- function(c) read_f64(file.path(d, paste0("struct.", c, ".f64")))
  tags <- strsplit(rawToChar(read_raw(file.path(d, "struct.tag"))), "\n")[[1]]
  for (v in 1:3) {
    path <- file.path(d, sprintf("struct%d.npy", v))
    h <- dk_npy_header(path)
    expect_identical(h$version, v)
    expect_identical(h$n, 37)
    lay <- h$layout$fields
    expect_identical(lay$type[!is.na(lay$name)],
                     c("u16", "f32", "bool", "i64", "f16", "c128", "s", "i64", "i8", "u32"))
    expect_identical(lay$big[lay$name %in% c("pos", "big", "w")], c(TRUE, TRUE, TRUE))
    expect_true(any(lay$type == "x"))  # numpy's alignment padding
    r <- dk_npy_read(path, as = "data.frame")
    expect_identical(names(r), c("id", "pos", "ok", "big", "half", "z", "tag", "t", "small", "w"))
    for (c in c("id", "big", "half", "t", "small", "w")) expect_identical(as.double(r[[c]]), col(c), label = c)
    expect_identical(as.double(r$ok), col("ok"))
    expect_identical(as.vector(t(r$pos)), col("pos"))
    expect_identical(Re(r$z), col("zre"))
    expect_identical(Im(r$z), col("zim"))
    expect_identical(r$tag, tags)
    # the header's layout and offset are all dk_unpack() needs
    x <- read_raw(path)
    expect_identical(dk_unpack(x, h$layout, n = h$n, offset = h$offset)$w, r$w)
    expect_identical((h$offset + 37 * h$layout$record_size), as.double(length(x)))
  }
})

test_that("plain dtypes: vectors, C-order matrices and scalars; names numpy allows but layouts do not", {
  d <- npy_dir()
  m <- dk_npy_read(file.path(d, "plain.npy"))
  expect_identical(dim(m), c(4L, 6L))
  expect_identical(as.vector(t(m)), read_f64(file.path(d, "plain.value.f64")))
  expect_identical(dk_npy_header(file.path(d, "plain.npy"))$shape, c(4, 3, 2))
  expect_identical(dk_npy_read(file.path(d, "vec.npy")), as.integer(read_f64(file.path(d, "vec.value.f64"))))
  expect_identical(dk_npy_read(file.path(d, "scalar.npy")), 3.5)
  u <- dk_npy_read(file.path(d, "names.npy"))
  expect_identical(names(u), c("caf\u00e9", "x y"))
  expect_identical(u[[1]], c(1L, -2L, 3L))
  expect_identical(u[[2]], 7:9)
  nest <- dk_npy_read(file.path(d, "nested.npy"))
  expect_identical(nest, list(p.x = c(1, 2), p.y = c(3, 4), k = 5:6))
})

test_that("object arrays, Fortran order, Unicode strings and damaged files are refused with classed errors", {
  d <- npy_dir()
  cases <- list(c("object", "Python objects"), c("fortran", "Fortran order"), c("unicode", "Unicode"))
  for (cs in cases)
    expect_error(dk_npy_header(file.path(d, paste0(cs[1], ".npy"))), cs[2], class = "dokav_error_invalid")
  x <- read_raw(file.path(d, "vec.npy"))
  expect_error(dk_npy_read(x[-length(x)]), "data end before", class = "dokav_error_eof")
  expect_error(dk_npy_header(x[1:60]), "end inside the header", class = "dokav_error_eof")
  expect_error(dk_npy_header(x[1:5]), class = "dokav_error_eof")
  bad <- x
  bad[2] <- as.raw(0)
  expect_error(dk_npy_header(bad), "not a .npy file", class = "dokav_error_invalid")
  bad <- x
  bad[7] <- as.raw(4)
  expect_error(dk_npy_header(bad), "version 4.0", class = "dokav_error_invalid")
  bad <- x
  bad[11] <- charToRaw("[")
  expect_error(dk_npy_header(bad), "not a Python dict literal", class = "dokav_error_invalid")
})

# Crafted headers, each written to a .npy file by Python with data numpy
# fills field by field, then loaded by numpy.load(): its verdict and
# values, computed here, are what dk_npy_read() must give.
npy_oracle_py <- r"(
import numpy as np, sys, os, struct, io, warnings
warnings.simplefilter('ignore')
d = sys.argv[1]

def leaves(dt, path=(), name=''):
    if dt.names is None:
        return [(path, name)]
    out = []
    for nm in dt.names:
        sub = dt.fields[nm][0]
        base = sub.base if sub.shape else sub
        full = name + '.' + nm if name else nm
        out += leaves(base, path + (nm,), full) if base.names is not None else [(path + (nm,), full)]
    return out

def view(a, path):
    for p in path:
        a = a[p]
    return a

def fill(v, start):
    k = np.arange(v.size).reshape(v.shape) + start
    kind = v.dtype.kind
    if kind == 'b': v[...] = k % 2 == 1
    elif kind in 'iu': v[...] = k % 100 + 1
    elif kind == 'f': v[...] = (k % 100) / 4 + 0.5
    elif kind == 'c': v[...] = (k % 50) + 1j * (k % 7)
    elif kind in 'Mm': v.view(np.dtype('i8').newbyteorder(v.dtype.byteorder))[...] = k * 1000 + 7
    elif kind == 'S': v[...] = np.array([(b'x%d' % i)[:v.dtype.itemsize] for i in k.ravel()]).reshape(v.shape)
    elif kind == 'V': v[...] = np.array([bytes([(i + j) % 256 for j in range(v.dtype.itemsize)]) for i in k.ravel()], dtype=v.dtype).reshape(v.shape)

def values(v):
    flat = v.reshape(-1)
    kind = v.dtype.kind
    if kind in 'biu': return ['%d' % x for x in flat]
    if kind in 'Mm': return ['%d' % x for x in flat.view(np.dtype('i8').newbyteorder(flat.dtype.byteorder))]
    if kind == 'f': return [repr(float(x)) for x in flat]
    if kind == 'c': return [repr(float(p)) for x in flat for p in (x.real, x.imag)]
    if kind in 'SV': return [bytes(x).hex() for x in flat]
    return ['?']

for line in open(os.path.join(d, 'cases.txt')):
    i, v = line.split()
    hdr = open(os.path.join(d, i + '.hdr'), 'rb').read()
    v = int(v)
    pre = b'\x93NUMPY' + bytes([v, 0]) + struct.pack('<H' if v == 1 else '<I', len(hdr)) + hdr
    data = bytes(64)
    try:
        f = io.BytesIO(pre)
        np.lib.format.read_magic(f)
        shape, fo, dt = np.lib.format._read_array_header(f, (v, 0))
        if all(s >= 0 for s in shape) and int(np.prod(shape, dtype=object)) * dt.itemsize < 1 << 20:
            a = np.zeros(shape, dt)
            for n, (path, _) in enumerate(leaves(a.dtype)):
                fill(view(a, path), 10 * n)
            data = a.tobytes(order='F' if fo else 'C')
        else:
            data = b''
    except Exception:
        pass
    with open(os.path.join(d, i + '.npy'), 'wb') as f:
        f.write(pre + data)
    out = open(os.path.join(d, i + '.out'), 'w')
    try:
        b = np.load(os.path.join(d, i + '.npy'))
    except Exception as e:
        out.write('refused\n')
        continue
    out.write('ok %s\n' % ('struct' if b.dtype.names is not None else 'plain'))
    for path, name in leaves(b.dtype):
        out.write('%s\t%s\n' % (name.encode('utf-8', 'surrogatepass').hex(), ','.join(values(view(b, path)))))
)"

# A header literal as bytes: <NUL> and <E9> stand for those bytes, which an
# R string cannot or should not hold.
npy_hdr_bytes <- function(txt) {
  x <- charToRaw(enc2utf8(txt))
  for (tok in list(c("<NUL>", "00"), c("<E9>", "e9"))) {
    t <- charToRaw(tok[1])
    repeat {
      at <- which(vapply(seq_len(max(0, length(x) - length(t) + 1)),
                         function(i) identical(x[i:(i + length(t) - 1)], t), NA))[1]
      if (is.na(at)) break
      x <- c(x[seq_len(at - 1)], as.raw(strtoi(tok[2], 16L)), x[-seq_len(at + length(t) - 1)])
    }
  }
  x
}

# dokav's column in numpy's C order, as the strings the oracle writes.
npy_flat <- function(v) {
  if (is.list(v)) return(vapply(v, function(r) paste(as.character(r), collapse = ""), ""))
  if (is.matrix(v)) v <- as.vector(t(v))
  if (is.character(v)) return(vapply(v, function(s) paste(as.character(charToRaw(s)), collapse = ""), "", USE.NAMES = FALSE))
  if (is.complex(v)) return(as.vector(rbind(Re(v), Im(v))))
  as.double(v)
}

test_that("crafted headers read as numpy reads them, or are refused with a classed error", {
  py <- skip_without_python("numpy")
  h <- function(descr, shape = "(3,)", fo = "False")
    sprintf("{'descr': %s, 'fortran_order': %s, 'shape': %s, }\n", descr, fo, shape)
  # header, format version, and "refuse" where dokav refuses what numpy reads
  cases <- list(
    list(h("'<i4'")), list(h("\"<u2\"", "(2, 3)")), list(h("'>f8'", "()")),
    # keys: the last of a repeated key counts, however it is spelled
    list("{'descr': '<i4', 'descr': '<f8', 'fortran_order': False, 'shape': (3,), }\n"),
    list("{'descr': '<i4', 'fortran_order': False, 'shape': (3,), 'shape': (2,)}\n"),
    list("{'descr': '<i4', 'fortran_order': False, 'shape': (3,), 'd\\x65scr': '<f8'}\n"),
    list("{'descr': '<i4', 'fortran_order': False, 'shape': (3,), 'd' u'escr': '<u2'}\n"),
    list("{'shape': (3,), 'fortran_order': False, 'descr': '|u1'}\n"),
    list("{'descr': '<i4', 'fortran_order': False, 'shape': (3,), 'x': 1}\n"),
    list("{'descr': '<i4', 'fortran_order': False, 'shape': (3,), 1: 2}\n"),
    list("{'descr': '<i4', 'fortran_order': False}\n"),
    list(h("'<i4'", "(3,)", "0")), list(h("'<i4'", "(3,)", "True"), 1, "refuse"),
    # shapes: tuples of Python ints only
    list(h("'<i4'", "(3, None)")), list(h("'<i4'", "[3]")), list(h("'<i4'", "(3)")),
    list(h("'<i4'", "(3.0,)")), list(h("'<i4'", "(007,)")), list(h("'<i4'", "(1__0,)")),
    list(h("'<i4'", "(0x2, 0o3, 0b1, 1_0)")), list(h("'<i2'", "(+2, -0)"), 1, "refuse"),
    list(h("'<i4'", "(True, 2)")), list(h("'<i4'", "(-1,)"), 1, "refuse"),
    list(h("'<i4'", "(9007199254740993,)")), list(h("'<i4'", "(2, 0)"), 1, "refuse"),
    list(h("'<i4'", "(3L, 2 L)")), list(h("'<i4'", "(3L,)"), 3),
    # descr lists: what numpy takes as a field
    list(h("[('a', '<i4'), None]")), list(h("[('a', '<i4'), ('b', None)]")),
    list(h("[['a', '<i4'], ('b', '>f8')]")), list(h("['ab']"), 1, "refuse"),
    list(h("[('a', '<i4'), ('a', '<f8')]")), list(h("[('', '<i4'), ('', '<f8')]")),
    list(h("[('', '<i4'), ('b', '<f8')]")), list(h("[]"), 1, "refuse"),
    list(h("[(('t', 'a'), '<i4'), ((None, 'b'), '>f8')]")), list(h("[(('b', 'a'), '<i4'), ('b', '<f8')]")),
    list(h("[(('a', 'a'), '<i4')]")), list(h("[(('t', 'a', 'z'), '<i4')]")), list(h("[(['t', 'a'], '<i4')]")),
    list(h("[('', '|V4'), ('', '|V2'), ('a', '<f8'), ('', '|V1', (3,))]")),
    list(h("[('', '|V4', 0), ('a', '<f8'), ('', '|V0')]")), list(h("[(('t', ''), '|V4'), ('a', '<f8')]")),
    list(h("[('p', [('x', '<f8'), ('y', '>i2')]), ('k', '|u1', (2,)), ('s', '|S3')]")),
    list(h("[('p', [('x', '<f8'), ('y', '<f8')], (2,))]"), 1, "refuse"),
    list(h("('<i4', (2,))"), 1, "refuse"),
    # subarray shapes
    list(h("[('a', '<i4', 3), ('b', '<f8')]")), list(h("[('a', '<i4', [2, 3]), ('b', '<f8', (1,))]")),
    list(h("[('a', '<i4', 1), ('b', '<f8', ())]")), list(h("[('a', '<i4', (-1,)), ('b', '<f8')]")),
    list(h("[('a', '<i4', (None,)), ('b', '<f8')]")), list(h("[('a', '<i4', (True,)), ('b', '<f8')]")),
    list(h("[('a', '<i4', 2.0), ('b', '<f8')]")), list(h("[('a', '<i4', (0,)), ('b', '<f8')]"), 1, "refuse"),
    list(h("[('a', '<i4', (2, 0))]"), 1, "refuse"), list(h("[('a', '|V0'), ('b', '<f8')]"), 1, "refuse"),
    # type strings
    list(h("'<M8[25us]'")), list(h("'<m8[0s]'")), list(h("'<M8'")), list(h("'<M8[generic]'")),
    list(h("'<M8[bogus]'")), list(h("'<M8[2147483648s]'")), list(h("'<m8[B]'")), list(h("'<i4[s]'")),
    list(h("'<i04'")), list(h("'|O'")), list(h("'<U2'"), 1, "refuse"), list(h("'<i4 '")),
    # the literal itself
    list(paste0(h("'<i4'"), "<NUL>")), list(sub("\n", "<NUL>\n", h("'<i4'"))),
    list(h("[('a<NUL>b', '<i4')]")), list(h("[('a\\x00b', '<i4')]"), 1, "refuse"),
    list(h("[('caf\\u00e9 \\\"q\\\" \\101\\n', '<i2'), (\"it's\", '|u1'), (r'a\\'b', '<u2'), ('''c''', '|i1')]")),
    list(h("[('caf<E9>', '<i4')]")), list(h("[('caf<E9>', '<i4')]"), 3), list(h("[('caf\u00e9', '<i4')]"), 3),
    list(h("[('\\N{BULLET}', '<i4')]"), 1, "refuse"), list(h("[('\\ud800', '<i4')]"), 1, "refuse"),
    list(h("b'<i4'")), list(h("r'<i4'")), list(h("'''<i4'''")), list(h("f'<i4'")),
    list(paste0("  ", h("'<i4'"))), list(paste0("\n  ", h("'<i4'"))),
    list(sub("\n", " # a note\r\n\f\t\n", h("'<i4'"))), list(h("[('a', '<i4') # a note\n]")),
    list(paste0(h("'<i4'"), "\\\n")), list(paste0(h("'<i4'"), "{}")), list(paste0(h("'<i4'"), "1")),
    list(sub(", }", ",, }", h("'<i4'"))), list(h("'<i4'", "(,)")), list(h("'<i4'", "(- -3,)")),
    list(h("'<i4'", "{3}")), list(h("'<i4'", "(3j,)")), list(h("'<i4'", "(1 + 2,)")),
    list(h(paste0(strrep("[", 70), strrep("]", 70)))), list(h("'<i4'", "(3,)", "Fals"))
  )
  d <- tempfile()
  dir.create(d)
  on.exit(unlink(d, recursive = TRUE))
  ver <- vapply(cases, function(cs) if (length(cs) > 1) as.integer(cs[[2]]) else 1L, 1L)
  for (i in seq_along(cases)) writeBin(npy_hdr_bytes(cases[[i]][[1]]), file.path(d, paste0(i, ".hdr")))
  writeLines(paste(seq_along(cases), ver), file.path(d, "cases.txt"))
  py_run(py, npy_oracle_py, d)
  for (i in seq_along(cases)) {
    lab <- sprintf("case %d (version %d): %s", i, ver[i], encodeString(cases[[i]][[1]]))
    np <- readLines(file.path(d, paste0(i, ".out")), encoding = "UTF-8")
    got <- tryCatch(dk_npy_read(file.path(d, paste0(i, ".npy"))), dokav_error = function(e) e)
    if (np[1] == "refused" || identical(cases[[i]][3], list("refuse"))) {
      expect(inherits(got, "dokav_error"), paste(lab, "was read; numpy refuses it or dokav should"))
      next
    }
    expect_false(inherits(got, "error"), label = paste(lab, if (inherits(got, "error")) conditionMessage(got)))
    if (inherits(got, "error")) next
    leaf <- strsplit(np[-1], "\t", fixed = TRUE)
    nm <- vapply(leaf, function(l) {
      hex <- l[1]
      if (!nzchar(hex)) return("")
      r <- rawToChar(as.raw(strtoi(substring(hex, seq(1, nchar(hex), 2), seq(2, nchar(hex), 2)), 16L)))
      Encoding(r) <- "UTF-8"
      r
    }, "")
    vals <- lapply(leaf, function(l) if (length(l) > 1) strsplit(l[2], ",", fixed = TRUE)[[1]] else character())
    cols <- if (np[1] == "ok plain") list(got) else got
    if (np[1] != "ok plain") expect_identical(names(got), nm, label = lab)
    for (k in seq_along(vals)) {
      want <- vals[[k]]
      have <- npy_flat(cols[[k]])
      if (is.character(have)) expect_identical(have, want, label = lab)
      else expect_identical(have, as.numeric(want), label = lab)
    }
  }
})

# A .npy file around a header literal and the data bytes given.
npy_file <- function(hdr, version = 1L, data = raw()) {
  h <- npy_hdr_bytes(hdr)
  c(as.raw(c(0x93, 0x4e, 0x55, 0x4d, 0x50, 0x59, version, 0)),
    writeBin(length(h), raw(), size = if (version == 1L) 2 else 4, endian = "little"), h, data)
}

test_that("header faults are classed errors that name the fault", {
  h <- function(descr, shape = "(3,)", extra = "")
    sprintf("{'descr': %s, 'fortran_order': False, 'shape': %s, %s}\n", descr, shape, extra)
  cases <- list(
    list(paste0(h("'<i4'"), "<NUL>"), "invalid", "NUL byte"),
    list(h("[('a<NUL>', '<i4')]"), "invalid", "NUL byte"),
    list(h("[('a\\0', '<i4')]"), "invalid", "NUL character"),
    list(h("'<i4'", "(9007199254740993,)"), "range", "above 2\\^53"),
    list(h("'<i4'", "(134217728, 134217729)"), "range", "more than 2\\^53 elements"),
    list(h("'<i4'", "(3, None)"), "invalid", "'shape' must be a tuple"),
    list(h("'<i4'", "(3,)", "'x': 1"), "invalid", "and no others"),
    list(h("[('a', '<i4', (0,)), ('b', '<f8')]"), "invalid", "field 'a' has no bytes"),
    list(h("[('a', '<i4', (2, -1)), ('b', '<f8')]"), "invalid", "field 'a' has a shape"),
    list(h("[('a', '<i4', (2147483648,))]"), "range", "field 'a' has more than 2\\^31"),
    list(h("[('a', '<i4'), ('a', '<f8')]"), "invalid", "'a' is used twice"),
    list(h("[('p.x', '<i4'), ('p', [('x', '<f8')])]"), "invalid", "'p.x' is used twice once nested"),
    list(h(paste0(strrep("[", 70), strrep("]", 70))), "invalid", "nested too deeply"),
    list(h("'<M8[fortnight]'"), "invalid", "'<M8\\[fortnight\\]' is not supported"),
    list(h("[('a', '<i4'), ('b', '<f16')]"), "invalid", "'<f16' is not supported")
  )
  for (cs in cases)
    expect_error(dk_npy_header(npy_file(cs[[1]])), cs[[3]], class = paste0("dokav_error_", cs[[2]]),
                 label = encodeString(cs[[1]]))
  # a fault in the literal is placed at its byte in the file
  bad <- h("'<i4'")
  at <- regexpr("False", bad) + 10
  bad <- sub("False", "Flase", bad)
  expect_error(dk_npy_header(npy_file(bad)), sprintf("True, False or None \\(byte %d\\)", at),
               class = "dokav_error_invalid")
})

test_that("any one byte changed in a numpy header gives the array or a classed error, never another", {
  x <- read_raw(file.path(npy_dir(), "struct1.npy"))
  hlen <- readBin(x[9:10], "integer", size = 2, signed = FALSE, endian = "little")
  outcome <- function(y)
    tryCatch({ dk_npy_read(y); "read" }, dokav_error = function(e) "refused",
             error = function(e) paste("unclassed:", conditionMessage(e)))
  seen <- character()
  for (pos in 10 + seq_len(hlen)) {
    for (b in as.raw(c(0x00, 0x27, 0x28, 0x2c, 0x5c, 0x39, 0xff))) {
      y <- x
      y[pos] <- b
      seen <- c(seen, outcome(y))
    }
  }
  expect_identical(setdiff(unique(seen), c("read", "refused")), character())
  expect_true(all(c("read", "refused") %in% seen))
  # a header length that stops the literal short anywhere before its end
  close <- max(which(x[10 + seq_len(hlen)] == charToRaw("}")))
  for (len in c(0, seq(1, close - 1, by = 7))) {
    y <- x
    y[9:10] <- writeBin(as.integer(len), raw(), size = 2, endian = "little")
    expect_error(dk_npy_header(y), class = "dokav_error")
  }
})

test_that("dk_npy_read's int64, na_ok and encoding behave as its help says", {
  py <- skip_without_python("numpy")
  d <- tempfile()
  dir.create(d)
  on.exit(unlink(d, recursive = TRUE))
  py_run(py, r"(
import numpy as np, sys, os
d = sys.argv[1]
np.save(os.path.join(d, 'i8.npy'), np.array([1, 2**53 + 1], dtype='>i8'))
np.save(os.path.join(d, 'u8.npy'), np.array([1, 2**63], dtype='<u8'))
np.save(os.path.join(d, 'nat.npy'), np.array(['2020-01-02', 'NaT'], dtype='<M8[D]'))
np.save(os.path.join(d, 's.npy'), np.array([b'ab', b'\xe9'], dtype='S2'))
)", d)
  f <- function(n) file.path(d, paste0(n, ".npy"))
  txt <- paste(utils::capture.output(tools::Rd2txt(tools::Rd_db("dokav")[["dk_npy_header.Rd"]])), collapse = " ")
  int64 <- regmatches(txt, regexpr("int64: .*?na_ok:", txt))
  # nothing a .npy file cannot hold, or dk_npy_read cannot be asked for
  expect_no_match(int64, "128-bit|i64")
  expect_match(int64, "M8")
  expect_error(dk_npy_read(f("i8")), "beyond 2\\^53", class = "dokav_error_range")
  expect_error(dk_npy_read(f("u8")), class = "dokav_error_range")
  expect_error(dk_npy_read(f("nat")), class = "dokav_error")
  expect_identical(dk_npy_read(f("nat"), na_ok = TRUE), c(18263, NA))
  if (requireNamespace("bit64", quietly = TRUE)) {
    expect_identical(as.character(dk_npy_read(f("i8"), int64 = "integer64")), c("1", "9007199254740993"))
    expect_error(dk_npy_read(f("u8"), int64 = "integer64"), "2\\^63", class = "dokav_error_range")
  }
  expect_error(dk_npy_read(f("s")), class = "dokav_error_encoding")
  expect_identical(dk_npy_read(f("s"), encoding = "latin1"), c("ab", "\u00e9"))
  # a u8 at 2^63: the advice is what this call can do (its dtype fixes the
  # type), from a path and from bytes; dk_unpack() of the same bytes, whose
  # layout the caller writes, still offers reading the field as i64
  u8 <- read_raw(f("u8"))
  modes <- list(list(), if (requireNamespace("bit64", quietly = TRUE)) list(int64 = "integer64"))
  for (a in Filter(Negate(is.null), modes)) {
    for (src in list(f("u8"), u8)) {
      e <- expect_error(do.call(dk_npy_read, c(list(src), a)), class = "dokav_error_range")
      expect_no_match(conditionMessage(e), "i64")
      expect_match(conditionMessage(e), "^field `value` \\(u64\\) at record 2 holds a value")
      expect_identical(e$index, 2)
    }
    h <- dk_npy_header(u8)
    e <- expect_error(do.call(dk_unpack, c(list(u8, h$layout, n = 2, offset = h$offset), a)),
                      class = "dokav_error_range")
    expect_match(conditionMessage(e), "read the field as i64", fixed = TRUE)
  }
  expect_error(dk_npy_read(u8), "int64 = \"integer64\" reads values below 2^63)", fixed = TRUE)
})
