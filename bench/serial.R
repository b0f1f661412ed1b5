# Serialization into buffers, object hashing and unserialization, each
# against R's own route over the same 80 MB double vector.
ns <- asNamespace("dokav")
call <- function(name, ...) .Call(get(name, envir = ns), ...)

set.seed(1)
x <- runif(1e7)

# A buffer reused across iterations: after the first call it has the room,
# so each run is R's serializer writing straight into it.
h <- call("dokav_builder_new", 0, Inf)
invisible(call("dokav_serialize", h, x, 3L, FALSE, NULL))
dk_compare("serialize 80 MB double, native, reused buffer",
           { call("dokav_builder_reset", h); call("dokav_serialize", h, x, 3L, FALSE, NULL) },
           serialize(x, NULL, xdr = FALSE), peer_name = "serialize(xdr = FALSE)",
           target = 2)
dk_compare("serialize 80 MB double, native, new buffer",
           call("dokav_serialize", call("dokav_builder_new", 0, Inf), x, 3L, FALSE, NULL),
           serialize(x, NULL, xdr = FALSE), peer_name = "serialize(xdr = FALSE)")
dk_compare("serialize 80 MB double, XDR, reused buffer",
           { call("dokav_builder_reset", h); call("dokav_serialize", h, x, 3L, TRUE, NULL) },
           serialize(x, NULL), peer_name = "serialize()")
rm(h)

dk_compare("hash 80 MB double, XXH3-64",
           call("dokav_hash_object", x, 64L, 3L, 0),
           digest::digest(x, algo = "xxhash64"), peer_name = "digest xxhash64",
           target = 3)
dk_compare("hash 80 MB double, XXH3-128",
           call("dokav_hash_object", x, 128L, 3L, 0),
           rlang::hash(x), peer_name = "rlang::hash (native)")

xdr <- serialize(x, NULL)
native <- serialize(x, NULL, xdr = FALSE)
dk_compare("unserialize 80 MB double, XDR",
           call("dokav_unserialize", xdr, 0, NULL),
           unserialize(xdr), peer_name = "unserialize()", target = 1)
dk_compare("unserialize 80 MB double, native",
           call("dokav_unserialize", native, 0, NULL),
           unserialize(native), peer_name = "unserialize()", target = 1)
