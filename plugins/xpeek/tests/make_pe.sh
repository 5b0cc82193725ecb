#!/bin/sh
# Builds sample.c into a PE executable with the host compiler and the PE emulations of
# GNU ld: make_pe.sh BITS TABLE ALIGN IMAGE_BASE FILE_ALIGNMENT OUTPUT [CFLAGS]
# TABLE sizes a global array (moving every later address), ALIGN is the function
# alignment (changing the padding); the rest are linker choices. CFLAGS="-DOTHER" makes
# a different program.
set -e
bits=$1 table=$2 align=$3 base=$4 falign=$5 out=$6
extra=${7:-}
src=$(dirname "$0")/sample.c
if [ "$bits" = 32 ]; then flags="-m32 -fno-pic" emulation=i386pe; else flags="-m64 -fpie" emulation=i386pep; fi
obj="$out.o"
gcc -O2 $flags -DTABLE="$table" -falign-functions="$align" -ffreestanding -fno-ident \
  -fno-asynchronous-unwind-tables $extra -c "$src" -o "$obj"
ld -m $emulation -e start --image-base "$base" --file-alignment "$falign" \
  --section-alignment 0x1000 "$obj" -o "$out"
rm -f "$obj"
