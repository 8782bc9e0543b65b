# Values whose "dim" attribute disagrees with their length. `dim<-` refuses to
# make one, but unserialize() builds whatever the bytes of a damaged or crafted
# file describe, so the serialized "dim" of a well-formed value is swapped for
# another one.

# The bytes that serialize() writes for `value`, without the stream header.
serialized_record <- function(value) serialize(value, NULL, version = 2L)[-(1:14)]

# `value` with `dim` as its "dim" attribute, whatever `dim` holds: any length,
# any storage type, negative or NA entries, a product other than the length.
with_raw_dim <- function(value, dim) {
  placeholder <- length(value)
  base::dim(value) <- placeholder
  bytes <- serialize(value, NULL, version = 2L)
  dim_symbol <- serialized_record(as.name("dim"))
  old <- c(dim_symbol, serialized_record(placeholder))
  at <- grepRaw(old, bytes, fixed = TRUE)
  stopifnot(length(at) == 1L)
  unserialize(c(bytes[seq_len(at - 1L)], dim_symbol, serialized_record(dim),
                bytes[-seq_len(at + length(old) - 1L)]))
}

# A "matrix" that claims rows x cols but holds `length` values of `mode`.
malformed_matrix <- function(rows, cols, length, mode = "double") {
  values <- rep_len(c(0.5, -1, 2, 4), length)
  storage.mode(values) <- mode
  with_raw_dim(values, c(as.integer(rows), as.integer(cols)))
}

# A rows x cols double matrix whose values R makes only when they are first
# reached (a compact sequence), as a crafted file can hold it: reaching the
# values of a large one makes R fail with its own error that memory is
# exhausted, at any size for 2^25 x 2^25.
compact_matrix <- function(rows, cols) {
  bytes <- serialize(as.double(1:4), NULL, version = 3L)
  state <- serialized_record(c(4, 1, 1))
  at <- grepRaw(state, bytes, fixed = TRUE)
  stopifnot(length(at) == 1L)
  dim <- c(as.integer(rows), as.integer(cols))
  unserialize(c(bytes[seq_len(at - 1L)], serialized_record(c(prod(dim), 1, 1)),
                serialized_record(pairlist(dim = dim))))
}
