# The canvas's side and the output file's size, for the bench scripts to
# source (bash).

# The side of the square canvas a WIDTH x HEIGHT picture is framed on: the
# distance between the centres of its corner pixels, rounded half up, plus 6,
# raised to even.
canvas_side() {  # WIDTH HEIGHT
  awk -v w="$1" -v h="$2" 'BEGIN { s = int(sqrt((w - 1) ^ 2 + (h - 1) ^ 2) + 0.5) + 6; print s + s % 2 }'
}

# The bytes of a framed file: the headers and SIDE rows of SIDE pixels, each
# row padded to a multiple of 4 bytes.
output_bytes() {  # SIDE
  echo $((54 + $1 * ((3 * $1 + 3) / 4 * 4)))
}
