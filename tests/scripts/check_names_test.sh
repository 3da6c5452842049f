#!/usr/bin/env bash
# The naming check passes on the tree and fails, naming each offence, on a copy with an own
# prefixed type, a given field spelled in the project's style, and an own prefixed parameter; given
# names, test names, comments and texts stay allowed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$top/scripts/check-names"
mkdir -p "$work/docs" "$work/src"
cp "$top/docs/given-names.txt" "$work/docs/"
cat >"$work/src/job.h" <<'CODE'
// TOwnInComment and "TOwnInText" are not looked at.
class TJobManager {
  int jobs_;
};
class TOwnThing {};
struct NServer;
void Run(int AOwnParameter, const TNServer& AServer);
TEST(TJobManagerTest, TOwnTestName) {}
CODE
git -C "$work" init -q && git -C "$work" add -A
if out=$("$top/scripts/check-names" "$work" 2>&1); then
  echo "the planted offences were not found" >&2
  exit 1
fi
echo "$out"
for offence in "src/job.h:3: jobs_: the field FJobs of TJobManager" "src/job.h:5: TOwnThing:" \
               "src/job.h:6: NServer: the given name TNServer" "src/job.h:7: AOwnParameter:"; do
  grep -qF "$offence" <<<"$out" || { echo "not reported: $offence" >&2; exit 1; }
done
[ "$(wc -l <<<"$out")" -eq 4 ] || { echo "reported more than the planted offences" >&2; exit 1; }
