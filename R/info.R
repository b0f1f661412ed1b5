#' Build information
#'
#' Version, compiler and build settings of the native library.
#'
#' @return A named list: `version`, `version_major`, `version_minor`,
#'   `version_patch`, `dofast`, `endian`, `compiler` and `build` (a named
#'   character vector with `c_standard`, `optimized`, `ndebug` and
#'   `fortify_source`).
#' @seealso [dokav-package] for the package's options and system
#'   requirements.
#' @export
#' @examples
#' dk_info()$compiler
dk_info <- function() .Call(dokav_info)
