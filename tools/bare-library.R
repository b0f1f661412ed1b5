# Makes a library holding only what the package cannot be built or
# installed without: the packages DESCRIPTION's Depends, Imports and
# LinkingTo name, the ones given on the command line (the vignette
# builder), and their own hard dependencies, each linked from the library
# it is installed in. Suggests are left out on purpose: a check in this
# library shows every example, chunk or test that uses one without asking.
#   Rscript tools/bare-library.R LIB [pkg ...]
args <- commandArgs(trailingOnly = TRUE)
lib <- args[[1]]
extra <- args[-1]

hard <- c("Depends", "Imports", "LinkingTo")
own <- read.dcf("DESCRIPTION", fields = hard)
named <- function(fields) {
  fields <- fields[!is.na(fields)]
  if (!length(fields)) return(character())
  x <- trimws(unlist(strsplit(fields, ",")))
  x <- sub("[[:space:](].*$", "", x)
  setdiff(x[nzchar(x)], "R")
}
db <- installed.packages()
# base and recommended packages come with R and are on every library path
with_r <- rownames(db)[db[, "Priority"] %in% c("base", "recommended")]
wanted <- unique(c(named(own[1, ]), extra))
missing <- setdiff(wanted, rownames(db))
if (length(missing)) {
  message("not installed: ", paste(missing, collapse = ", "))
  quit(status = 1)
}
deps <- unlist(tools::package_dependencies(wanted, db = db, which = hard, recursive = TRUE))
need <- setdiff(unique(c(wanted, deps)), with_r)

dir.create(lib, recursive = TRUE, showWarnings = FALSE)
for (p in need) {
  from <- file.path(db[match(p, rownames(db)), "LibPath"], p)
  if (!file.symlink(from, file.path(lib, p))) {
    message("could not link ", from)
    quit(status = 1)
  }
}
cat(sprintf("bare library %s: %s\n", lib,
            if (length(need)) paste(sort(need), collapse = " ") else "(empty)"))
