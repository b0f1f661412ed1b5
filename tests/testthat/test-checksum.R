# CRC-32 of byte ranges against Python's zlib.

crc_py <- r"(
import zlib, sys, random
random.seed(5)
data = bytes(random.randrange(256) for _ in range(70000))
open(sys.argv[1], 'wb').write(data)
with open(sys.argv[2], 'w') as f:
    for _ in range(300):
        a = random.randrange(0, len(data) + 1)
        n = random.choice([0, 1, 3, 64, 4097, random.randrange(0, len(data) - a + 1)])
        n = min(n, len(data) - a)
        f.write('%d %d %d\n' % (a, n, zlib.crc32(data[a:a + n])))
    f.write('0 %d %d\n' % (len(data), zlib.crc32(data)))
)"

test_that("CRC-32 over many ranges equals zlib.crc32", {
  py <- skip_without_python("zlib")
  path <- tempfile()
  want <- tempfile()
  py_run(py, crc_py, path, want)
  x <- read_raw(path)
  exp <- read.table(want, col.names = c("offset", "length", "crc"))
  expect_identical(dk_crc32(x, exp$offset, exp$length), as.double(exp$crc))
  expect_identical(dk_crc32(x), as.double(exp$crc[nrow(exp)]))
  expect_identical(dk_crc32(x, c(0, length(x))), c(exp$crc[nrow(exp)], 0))
  e <- expect_error(dk_crc32(x, c(0, 69999), c(1, 2)), class = "dokav_error_eof")
  expect_identical(e$index, 2)
  expect_error(dk_crc32(x, NA, 1), class = "dokav_error_invalid")
})
