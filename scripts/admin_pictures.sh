#!/usr/bin/env bash
# Regenerates the pictures of the owner's guide in the README: docs/chart.png
# (pembrix-admin chart of a page by day) and docs/report.png (the report in
# headless Chromium). The site is made under the build folder: three pages
# with ninety days of hits, busier on weekdays and growing, the same on every
# run (a fixed seed), ending today.
#
# Environment: PEMBRIX_BUILD_DIR (build/), TZ (Europe/Prague).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh build e2e
build=${PEMBRIX_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target pembrix-admin -j "$(nproc 2>/dev/null || echo 2)"
export TZ=${TZ:-Europe/Prague}

site=$build/admin-pictures
rm -rf "$site"
mkdir -p "$site/data"
trap 'rm -rf "$site"' EXIT
cat >"$site/pembrix.INI" <<INI
datpath=$(cd "$site" && pwd)/data/
cou1=Today 86400 5 000000 800000
cou2="This week" 604800 5 000000 800000
cou3=Total 999999999 6 000080 800000
INI
admin() { "$build/admin/pembrix-admin" --settings "$site/pembrix.INI" "$@"; }

now=$(date +%s)
for page in home guestbook photos; do
  admin create "$page" >/dev/null
  awk -v now="$now" -v seed="${#page}" -v scale="$((${#page} * 3))" 'BEGIN {
    srand(seed)
    print "time"
    for (back = 89; back >= 0; back--) {
      day = now - back * 86400
      weekday = int(day / 86400 + 4) % 7           # 0 Sunday ... 6 Saturday
      n = int((scale + (89 - back) / 6) * (weekday == 0 || weekday == 6 ? 0.55 : 1.0) * (0.8 + 0.4 * rand()))
      for (i = 0; i < n; i++) print int(day - rand() * 86400)
    }
  }' >"$site/$page.csv"
  admin import "$page" "$site/$page.csv" >/dev/null
done

mkdir -p docs
admin chart home --by day --out docs/chart.png
admin report --out "$site/report" --by week --since "$(date -d '-13 weeks' +%Y-%m-%d)"
chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$site/chromium-profile" --hide-scrollbars \
  --window-size=1000,1100 --screenshot="$root/docs/report.png" "file://$(cd "$site" && pwd)/report/index.html" \
  2>/dev/null
echo "wrote docs/chart.png and docs/report.png"
