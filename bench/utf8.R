# UTF-8 checking inside put_str against R's validUTF8() on the same text:
# 1e5 strings of 999 ASCII characters and one e-acute, so every string
# carries R's UTF-8 mark. The buffer is reused, so the figure is the
# conversion, validation and copy, not the allocation.
ns <- asNamespace("dokav")
strings <- paste0(strrep("abcdefghi ", 99), "abcdefgh", "\u00e9", seq_len(1e5) %% 10)
strings <- substr(strings, 1, 1000)
stopifnot(all(Encoding(strings) == "UTF-8"), all(validUTF8(strings)))
h <- .Call(ns$dokav_builder_new, 0, Inf)
.Call(ns$dokav_builder_put_str, h, strings, -1L)
dk_compare("put_str of 1e5 ASCII-heavy 1000-char strings",
  { .Call(ns$dokav_builder_reset, h); .Call(ns$dokav_builder_put_str, h, strings, -1L) },
  validUTF8(strings),
  peer_name = "validUTF8()", iterations = 10, target = 1)
