#!/usr/bin/env bash
# Fails when an executable or shared object under the build tree exports a TLS-library symbol.
# One readelf reads many files at once (header and dynamic symbols): a process per binary
# costs more than reading them.
set -euo pipefail
dir=$1
# This script is never an ELF file: named first in every batch, it makes readelf print the
# "File:" line that a batch of one would lack. readelf fails on the files that are not ELF.
report=$(find "$dir" -type f -perm -u+x ! -path '*/CMakeFiles/*' -print0 \
  | { xargs -0 -r readelf -hW --dyn-syms "$0" 2>/dev/null || true; } \
  | awk '
      /^File: / { file = substr($0, 7); next }
      /^ *Type: *(EXEC|DYN) / { checked++; next }
      $1 ~ /^[0-9]+:$/ && NF >= 8 && $7 != "UND" && $8 ~ /^(SSL_|EVP_|X509_|CRYPTO_)/ {
        if (!(file in shown)) { print "exports TLS symbols: " file }
        if (shown[file]++ < 5) { print "  " $8 }
      }
      END { print "checked " checked + 0 " binaries" }')
echo "$report"
checked=$(sed -n 's/^checked \([0-9]*\) binaries$/\1/p' <<<"$report")
[ "$checked" -gt 0 ] || { echo "no binaries found"; exit 1; }
! grep -q '^exports TLS symbols: ' <<<"$report"
