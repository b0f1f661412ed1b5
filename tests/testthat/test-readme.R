# The README's code blocks, run as a reader runs them: each on its own in a
# new R session in an empty directory. README.md is knitted from
# README.Rmd; its blocks must be the chunks of README.Rmd, so the output
# shown is what that code prints. The README is not in the built package:
# these tests run from the source tree.

readme_blocks <- function(path) {
  lines <- readLines(path, warn = FALSE)
  open <- grep("^```", lines)
  blocks <- list()
  i <- 1L
  while (i < length(open)) {
    from <- open[i]
    to <- open[i + 1L]
    fence <- sub("^```\\s*", "", lines[from])
    if (fence %in% c("r", "{r}") || startsWith(fence, "{r ") || startsWith(fence, "{r,"))
      blocks[[length(blocks) + 1L]] <- list(header = fence, line = from,
                                            code = lines[seq_len(to - from - 1L) + from])
    i <- i + 2L
  }
  blocks
}

readme_path <- function(name) {
  path <- test_path("..", "..", name)
  if (!file.exists(path)) skip(paste(name, "is not in the installed package's tests"))
  path
}

test_that("every block of the README runs as it stands in a new session", {
  path <- readme_path("README.md")
  blocks <- readme_blocks(path)
  expect_gte(length(blocks), 8)
  for (b in blocks) {
    used <- unique(unlist(regmatches(b$code, gregexpr("[A-Za-z][A-Za-z0-9.]*(?=::)", b$code, perl = TRUE))))
    if (any(grepl("integer64", b$code))) used <- c(used, "bit64")
    # a block using a package that is not installed is left out
    absent <- used[!vapply(used, requireNamespace, TRUE, quietly = TRUE)]
    if (length(absent)) next
    dir <- tempfile("readme")
    dir.create(dir)
    script <- file.path(dir, "block.R")
    writeLines(b$code, script)
    out <- withr::with_dir(dir, suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "block.R"),
                                        stdout = TRUE, stderr = TRUE,
                                        env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))))
    status <- if (is.null(attr(out, "status"))) 0L else attr(out, "status")
    expect_identical(status, 0L, info = paste(c(sprintf("README.md line %d", b$line), out), collapse = "\n"))
    unlink(dir, recursive = TRUE)
  }
})

test_that("README.md shows the code of README.Rmd, knitted", {
  md <- readme_blocks(readme_path("README.md"))
  rmd <- readme_blocks(readme_path("README.Rmd"))
  # README.Rmd's set-up chunk shows nothing
  rmd <- Filter(function(b) !grepl("include = FALSE", b$header, fixed = TRUE), rmd)
  # knitted output is the lines that start "#>"
  code <- function(b) b$code[!startsWith(b$code, "#>")]
  expect_identical(lapply(md, code), lapply(rmd, code))
  knitted <- vapply(md, function(b) any(startsWith(b$code, "#>")), TRUE)
  evaluated <- vapply(rmd, function(b) startsWith(b$header, "{r"), TRUE)
  expect_identical(knitted, evaluated)
})

test_that("the knitted README shows no error but those its code asks for with try()", {
  # the README is knitted in one session, so a block can fail there on what
  # an earlier one left behind (a mapped file written again) while each
  # block run alone succeeds
  for (b in readme_blocks(readme_path("README.md"))) {
    code <- which(!startsWith(b$code, "#>"))
    for (k in grep("^#> Error", b$code)) {
      call <- b$code[max(code[code < k])]
      expect_match(call, "try(", fixed = TRUE,
                   info = sprintf("README.md line %d: %s", b$line + k, b$code[k]))
    }
  }
})
