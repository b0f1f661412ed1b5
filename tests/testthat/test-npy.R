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
