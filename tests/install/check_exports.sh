#!/usr/bin/env bash
# The shared library exports the public contract and nothing else: every exported symbol is a
# function the public header declares, and the entry points and OLE helpers every host relies
# on are all there. Usage: check_exports.sh LIBRARY HEADER
set -euo pipefail
library=$1
header=$2
declared=$(sed -n 's/^VELUNOR_API [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort -u)
exported=$(nm -D --defined-only "$library" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u)
required="SFTP_Create SFTP_Delete SFTP_Delete_Msg SFTP_PumpMessages SFTP_GetPollFd SysAllocString SysAllocStringLen
SysStringLen SysStringByteLen SysFreeString VariantInit VariantClear VariantCopy VariantChangeType
SafeArrayCreateVector SafeArrayAccessData SafeArrayUnaccessData SafeArrayDestroy
SystemTimeToVariantTime VariantTimeToSystemTime"
status=0
extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
if [ -n "$extra" ]; then
  echo "exported but not in the public header:"; echo "$extra"; status=1
fi
for name in $required; do
  grep -qx "$name" <<<"$exported" || { echo "missing export: $name"; status=1; }
  grep -qx "$name" <<<"$declared" || { echo "not declared in the header: $name"; status=1; }
done
echo "exports: $(wc -l <<<"$exported") symbols, all declared in $(basename "$header")"
exit $status
