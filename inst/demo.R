# A short tour of what dokav does so far.
library(dokav)
info <- .Call(dokav:::dokav_info)
cat(sprintf("dokav %s, built by %s (C++ %s)\n", info$version, info$compiler,
            info$build[["c_standard"]]))
types <- .Call(dokav:::dokav_test_type_info, c(1:16, 32:35))
print(data.frame(code = c(1:16, 32:35), type = types$name, width = types$width,
                 align = types$align), row.names = FALSE)
