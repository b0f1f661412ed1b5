# The registered native routines are bound in this namespace as symbol
# objects (useDynLib with .registration = TRUE); R code calls them as
# .Call(dokav_info) and never by a character name.
NULL
