# Hashes of R objects and of bytes: XXH3 over an object's serialization
# stream, or over a range of a raw vector or buffer.

#' Hash an R object
#'
#' Computes the XXH3 hash of an object's serialization (XDR format, the
#' given format version) with the stream header left out, so the hash
#' depends only on the object's content, not on the R version or native
#' encoding that wrote it. Nothing is serialized into memory: the stream is
#' hashed as R produces it.
#'
#' `x` must be an R value whose serialization holds its content. An
#' external pointer (a [dk_buffer()], a nanoarrow array, any handle to
#' memory outside R) serializes as an empty handle, so every buffer would
#' hash alike: `dk_hash()` refuses external pointers, and lists holding a
#' buffer, with a `dokav_error_invalid` error. To hash the bytes of a
#' buffer, a raw vector or a mapped file, use `dk_hash_bytes()`.
#'
#' The seed is an unsigned 64-bit integer, taken exactly or refused with a
#' `dokav_error_invalid` error: a whole double from 0 up (every double from
#' 2^53 up is whole, and the largest below 2^64 is 2^64 - 2048), a
#' non-negative integer, or a `bit64::integer64` value read as its
#' unsigned 64-bit pattern: 0 to 2^63 - 1 as themselves, negative values
#' as 2^64 plus the value, so `as.integer64(-1)` is 2^64 - 1 (seeds above
#' 2^64 - 2048 have no double). A fraction, a negative double, `NA`, `NaN`
#' and doubles from 2^64 up are refused (`2^64 - 1` written as a double is
#' 2^64).
#'
#' @param x Any R object.
#' @param bits 64 or 128.
#' @param seed A whole number from 0 to 2^64 - 1 (a double, an integer or
#'   an integer64, as described above); 0 gives the unseeded hash.
#' @param version Serialization format version, 2 or 3.
#' @return A string of 16 or 32 lower-case hexadecimal digits.
#' @family inspection functions
#' @export
#' @examples
#' dk_hash(mtcars)
#' dk_hash(mtcars, bits = 128)
#' dk_hash(1:10) == dk_hash(c(1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 10L))
dk_hash <- function(x, bits = 64L, seed = 0, version = 3L) {
  # `bits`, `seed` and `version` are checked by the routine, which must
  # read them exactly anyway
  hash_refuse_handles(x, sys.call())
  dk_check(.Call(dokav_hash_object_seeded, x, bits, version, seed), sys.call())
}

# A handle serializes without what it points to, so its hash would not
# change with the content. Lists are searched for buffers (a cheap walk in
# native code); other external pointers inside objects, such as caches
# that sit beside the data they were built from, are hashed as serialize()
# writes them.
hash_refuse_handles <- function(x, call) {
  what <- if (inherits(x, "dk_buffer")) "a buffer"
          else if (typeof(x) == "externalptr") "an external pointer"
          else if (typeof(x) == "list" && length(x) &&
                   length(rapply(x, function(e) TRUE, classes = "dk_buffer", how = "unlist")))
            "a list holding a buffer"
  if (!is.null(what))
    dk_abort("DK_ERR_INVALID",
             sprintf("`x` is %s, a handle whose serialization leaves out the memory it refers to, so its hash would not depend on the content; hash the bytes with dk_hash_bytes()", what),
             call = call)
}

#' Hash bytes
#'
#' Computes the XXH3 hash of a range of bytes: the 64-bit value equals
#' `xxhsum -H3` and the 128-bit value `xxhsum -H2` of the same bytes in a
#' file, and with a seed, xxHash's `XXH3_64bits_withSeed()` and
#' `XXH3_128bits_withSeed()`. Unlike [dk_hash()], which hashes an R
#' object's serialization, this hashes the bytes themselves.
#'
#' `x` is a raw vector, a vector returned by [dk_mmap()] or a
#' [dk_buffer()]. The bytes are read where they are, in pieces of 16 MiB
#' with a check for interrupts between, so hashing a mapped file of any
#' size needs no memory beyond the mapping's pages, which the system
#' reads in and may drop again as it needs. A buffer changed by code run
#' at an interrupt check (a handler that resumes) stops the hash with a
#' `dokav_error_changed` error.
#'
#' The seed is taken exactly or refused, as for [dk_hash()]: a whole
#' double, an integer, or an integer64 read as its unsigned 64-bit pattern
#' (`bit64::as.integer64(-1)` is the seed 2^64 - 1); a fraction is an error,
#' never truncated.
#'
#' @param x A raw vector (also one from [dk_mmap()]) or a [dk_buffer()].
#' @param offset Byte position of the first byte hashed.
#' @param length Number of bytes, or `NULL` for the rest.
#' @inheritParams dk_hash
#' @return A string of 16 or 32 lower-case hexadecimal digits.
#' @family inspection functions
#' @export
#' @examples
#' x <- charToRaw("abc")
#' dk_hash_bytes(x)              # xxhsum -H3 prints 78af5f94892f3950
#' dk_hash_bytes(x, bits = 128)
#' b <- dk_buffer()
#' dk_put_raw(b, x)
#' dk_hash_bytes(b) == dk_hash_bytes(x)
#' dk_hash_bytes(x, offset = 1, length = 1) == dk_hash_bytes(charToRaw("b"))
#' path <- tempfile()
#' writeBin(as.raw(0:255), path)
#' dk_hash_bytes(dk_mmap(path))
#' unlink(path)
dk_hash_bytes <- function(x, offset = 0, length = NULL, bits = 64L, seed = 0) {
  dk_check(.Call(dokav_hash_bytes, x, offset, length, bits, seed), sys.call())
}
