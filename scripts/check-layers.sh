#!/usr/bin/env bash
# Fails when a source file includes a header of a higher layer, or when source files include
# each other's headers in a cycle. The layers, top to bottom:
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
includes=$(grep -rn '#include "' base platform catalogue archive transfer run tools)
status=0
while IFS=: read -r file _ include; do
  from=$(rank "${file%%/*}")
  target=$(sed -n 's/.*#include "\([^/"]*\)\/.*/\1/p' <<<"$include")
  to=$(rank "$target")
  if [ "$to" -gt "$from" ]; then
    echo "layering: $file includes $target/ from a lower layer" >&2
    status=1
  fi
done <<<"$includes"
[ $status -eq 0 ] && echo "layering: every include points down"

# Cycles: a file and its own header are one unit (its path without the extension); each
# include of a header of these folders leads from the includer's unit to the header's.
# tsort orders the units and names the members of every loop it meets.
edges=$(sed -n 's/^\([^:]*\)\.[a-z]*:[0-9]*:#include "\(\(base\|platform\|catalogue\|archive\|transfer\|run\|tools\)\/[^"]*\)\.h".*/\1 \2/p' <<<"$includes" |
  awk '$1 != $2')
if loops=$(tsort <<<"$edges" 2>&1 >/dev/null); then
  echo "layering: no files include each other"
else
  # tsort: "tsort: -: input contains a loop:", then "tsort: UNIT" for each member.
  awk '/input contains a loop/ { if (loop != "") print loop; loop = ""; next }
       { sub(/^tsort: /, ""); loop = loop (loop == "" ? "" : " -> ") $0 }
       END { if (loop != "") print loop }' <<<"$loops" |
    sed 's/^/layering: these include each other in a cycle: /' >&2
  status=1
fi
exit $status
