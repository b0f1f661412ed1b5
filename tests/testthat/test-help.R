# The help pages as installed: each one leads on to related pages, and the
# package page leads to every one of them.

# The topics a page links to: \link[=topic]{text} names it in the anchor,
# \link{topic} in the text.
rd_links <- function(rd) {
  x <- tools:::.Rd_get_xrefs(rd)
  anchor <- x[, "Anchor"]
  ifelse(!is.na(anchor) & startsWith(anchor, "="), substring(anchor, 2), x[, "Target"])
}

rd_db <- function() {
  db <- tools::Rd_db("dokav")
  if (!length(db)) skip("the installed package has no help database")
  names(db) <- sub("\\.Rd$", "", names(db))
  db
}

test_that("every help page has a See Also section with a link to another page", {
  db <- rd_db()
  for (page in names(db)) {
    rd <- db[[page]]
    tags <- vapply(rd, function(x) attr(x, "Rd_tag"), "")
    see <- rd[tags == "\\seealso"]
    expect_length(see, 1)
    links <- if (length(see)) rd_links(see[[1]]) else character()
    expect_true(length(links) > 0, info = page)
  }
})

test_that("the package page links to every other page", {
  db <- rd_db()
  aliases <- lapply(db, function(rd) {
    tags <- vapply(rd, function(x) attr(x, "Rd_tag"), "")
    vapply(rd[tags == "\\alias"], function(x) as.character(x[[1]]), "")
  })
  linked <- rd_links(db[["dokav-package"]])
  for (page in setdiff(names(db), "dokav-package"))
    expect_true(any(aliases[[page]] %in% linked), info = page)
})
