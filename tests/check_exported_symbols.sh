#!/usr/bin/env bash
# Fails when an executable or shared object under the build tree exports a TLS-library symbol.
set -euo pipefail
dir=$1
checked=0
bad=0
while IFS= read -r -d '' f; do
  file -b "$f" | grep -qE 'ELF .*(executable|shared object)' || continue
  checked=$((checked + 1))
  if nm -D --defined-only "$f" 2>/dev/null | awk '{print $NF}' | grep -E '^(SSL_|EVP_|X509_|CRYPTO_)' >/tmp/velmora_syms.$$; then
    echo "exports TLS symbols: $f"; head -5 /tmp/velmora_syms.$$; bad=1
  fi
done < <(find "$dir" -type f -perm -u+x ! -path '*/CMakeFiles/*' -print0)
rm -f /tmp/velmora_syms.$$
echo "checked $checked binaries"
[ "$checked" -gt 0 ] || { echo "no binaries found"; exit 1; }
exit $bad
