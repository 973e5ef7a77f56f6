#!/bin/sh
# The objects of the wide block scans (compiled with AVX2 or AVX-512BW) must
# define nothing but their own namespace's functions: an inline function of
# a header that one of them defined (weakly) could be the copy the linker
# keeps for the whole program, which then needs an instruction set that the
# processor may lack.
status=0
for obj in "$@"; do
  extra=$(nm -C --defined-only "$obj" | awk '$2 != "t" && $2 != "b" && $2 != "d" && $2 != "r" &&
      !($2 == "T" && $3 ~ /^scan(16|32|64)::(find_special|plain_lines)\(/)')
  if [ -n "$extra" ]; then
    echo "$obj defines more than its scan's functions:"
    echo "$extra"
    status=1
  fi
done
[ $status -eq 0 ] && echo "the wide scans' objects define only their own functions"
exit $status
