# A small reader of 64-bit little-endian ELF files, for comparing against
# readelf: the section header table as a data frame with section names.
elf_ehdr <- paste("ident:b16 type:u16 machine:u16 version:u32 entry:u64 phoff:u64",
                  "shoff:u64 flags:u32 ehsize:u16 phentsize:u16 phnum:u16",
                  "shentsize:u16 shnum:u16 shstrndx:u16")
elf_shdr <- paste("name:u32 type:u32 flags:u64 addr:u64 offset:u64 size:u64",
                  "link:u32 info:u32 addralign:u64 entsize:u64")

elf_is64le <- function(x) {
  length(x) >= 64 && identical(x[1:6], as.raw(c(0x7f, 0x45, 0x4c, 0x46, 2, 1)))
}

elf_sections <- function(x) {
  eh <- dk_unpack(x, elf_ehdr, n = 1)
  sh <- as.data.frame(dk_unpack(x, elf_shdr, n = eh$shnum, offset = eh$shoff))
  sh$label <- dk_cstrings(x, sh$offset[eh$shstrndx + 1] + sh$name)
  sh
}

# The [Nr] rows of readelf output: the text after the bracket.
readelf_rows <- function(args, path) {
  out <- system2(Sys.which("readelf"), c(args, path), stdout = TRUE)
  sub("^\\s*\\[\\s*[0-9]+\\] ", "", grep("^\\s*\\[\\s*[0-9]+\\]", out, value = TRUE))
}
