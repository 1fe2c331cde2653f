#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer. The layers, top to bottom:
#   tools/ > run/ > transfer/ > archive/ catalogue/ > base/ platform/
# Folders on one line may include each other; tests and benchmarks may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."
rank() {
  case $1 in
    tools) echo 4 ;; run) echo 3 ;; transfer) echo 2 ;;
    archive|catalogue) echo 1 ;; base|platform) echo 0 ;; *) echo -1 ;;
  esac
}
status=0
while IFS=: read -r file _ include; do
  from=$(rank "${file%%/*}")
  target=$(sed -n 's/.*#include "\([^/"]*\)\/.*/\1/p' <<<"$include")
  to=$(rank "$target")
  if [ "$to" -gt "$from" ]; then
    echo "layering: $file includes $target/ from a lower layer" >&2
    status=1
  fi
done < <(grep -rn '#include "' base platform catalogue archive transfer run tools)
[ $status -eq 0 ] && echo "layering: every include points down"
exit $status
