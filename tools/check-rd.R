# Renders every help page of a man/ directory as text (tools::Rd2txt) and
# fails when a rendered line still shows markdown: a table row (a line
# starting with `|`), a backtick, `**` or a [text](link). Each offending
# line is printed with its page.
#   Rscript tools/check-rd.R man
dir <- commandArgs(trailingOnly = TRUE)[1]
pages <- list.files(dir, pattern = "\\.Rd$", full.names = TRUE)
raw_markdown <- "^\\s*\\||`|\\*\\*|\\]\\("
bad <- 0
for (f in pages) {
  txt <- capture.output(tools::Rd2txt(f, out = stdout(),
                                      options = list(underline_titles = FALSE)))
  hit <- grep(raw_markdown, txt, value = TRUE)
  if (length(hit)) cat(sprintf("%s: %s\n", basename(f), hit), sep = "")
  bad <- bad + length(hit)
}
cat(sprintf("%d help pages rendered, %d lines with raw markdown\n", length(pages), bad))
quit(status = bad > 0)
