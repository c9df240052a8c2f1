#!/usr/bin/env bash
# The owner's report as a browser shows it: pembrix-admin writes the report of
# a site whose pages have known hits (one with a page id made to look like
# HTML), and headless Chromium opens it from disk. The page must show every
# page and its total, load every chart as an image of its stated size, run no
# script of its own and fetch nothing from elsewhere, and keep the hostile id
# as text. A screenshot of it must be an image of the page's size.
. "$(dirname "$0")/lib.sh"

chromium=$(require_program chromium chromium)
admin=${PEMBRIX_ADMIN:?PEMBRIX_ADMIN must name the built pembrix-admin}
export TZ=Europe/Prague

site=$work/site
mkdir -p "$site/data"
printf 'datpath=%s/data/\ncou1=Today 86400 5 000000 800000\ncou2="This week" 604800 5 000000 800000\ncou3=Total 999999999 6 000080 800000\n' \
  "$site" >"$site/pembrix.INI"
run_admin() { "$admin" --settings "$site/pembrix.INI" "$@"; }

hostile='<img src=x onerror=alert(1)>'
declare -A totals=()
day=86400
now=$(date +%s)
for page in home guestbook "$hostile"; do
  run_admin create "$page" >/dev/null
  totals[$page]=0
done
# Hits on some of the last 60 days, a different number each day.
for back in 1 2 3 5 8 13 21 34 55; do
  for page in home guestbook "$hostile"; do
    n=$((back * ${#page} % 17 + 1))
    run_admin import "$page" --start "$n" --at "@$((now - back * day))" >/dev/null
    totals[$page]=$((totals[$page] + n))
  done
done

run_admin report --out "$work/report" >"$work/report.out" || fail "pembrix-admin report failed"
index=$work/report/index.html
[ -s "$index" ] || fail "no index.html"
grep -qi '<script' "$index" && fail "the report carries a script"
grep -qiE '(src|href)="(https?:)?//' "$index" && fail "the report loads something from elsewhere"
grep -qF "$hostile" "$index" && fail "the hostile page id stands unescaped in the report"
note "the report has no script, nothing from elsewhere, and the hostile id escaped"

# A copy of the page with a probe that lists what the browser made of it.
probe=$work/report/probe.html
python3 - "$index" "$probe" <<'PY'
import sys
probe_script = """<pre id="probe"></pre><script>
window.addEventListener("load", function () {
  var lines = [];
  for (var i = 0; i < document.images.length; i++) {
    var img = document.images[i];
    lines.push("image " + img.getAttribute("src") + " " + (img.complete && img.naturalWidth > 0) + " " +
               img.naturalWidth + "x" + img.naturalHeight + " " + img.getAttribute("width") + "x" + img.getAttribute("height"));
  }
  var rows = document.querySelectorAll("#pages tbody tr");
  for (var r = 0; r < rows.length; r++)
    lines.push("page " + rows[r].cells[0].textContent + " total " + rows[r].cells[1].textContent.replace(/,/g, ""));
  lines.push("elements img " + document.querySelectorAll("img").length);
  document.getElementById("probe").textContent = lines.join("\\n");
});
</script></body>"""
html = open(sys.argv[1], encoding="utf-8").read()
assert html.count("</body>") == 1
open(sys.argv[2], "w", encoding="utf-8").write(html.replace("</body>", probe_script))
PY

profile=$work/chromium-profile
browse() {
  "$chromium" --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$profile" --allow-file-access-from-files "$@" \
    2>>"$work/logs/chromium.err"
}
seen=$(browse --dump-dom "file://$probe" | sed -n '/<pre id="probe">/,/<\/pre>/p' | sed -e 's/<[^>]*>//g' -e '/^$/d' |
  sed -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\&/g')
[ -n "$seen" ] || fail "Chromium showed nothing of the report"

images=$(grep -c '^image ' <<<"$seen" || true)
expect_equal "charts in the report" "$images" 3
while read -r _ src loaded natural stated; do
  expect_equal "chart $src loaded" "$loaded" true
  expect_equal "chart $src: its size as the page states it" "$natural" "$stated"
done < <(grep '^image ' <<<"$seen")
expect_equal "img elements: the charts and nothing else" "$(grep '^elements img' <<<"$seen")" "elements img 3"
for page in home guestbook "$hostile"; do
  grep -qxF "page $page total ${totals[$page]}" <<<"$seen" ||
    fail "the report's table does not show $page with ${totals[$page]} hits: $seen"
done
note "Chromium loaded all 3 charts at their stated sizes; every page shows its total, the hostile id as text"

browse --hide-scrollbars --window-size=1000,1400 --screenshot="$work/report.png" "file://$index" >/dev/null
python3 - "$work/report.png" <<'PY' || fail "the screenshot is not a 1000x1400 PNG"
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
width, height = struct.unpack(">II", data[16:24])
assert (width, height) == (1000, 1400), (width, height)
PY
note "a screenshot of the report is a 1000x1400 image"
echo "admin report: all end-to-end checks passed"
