#!/usr/bin/env bash
# Runs the program under valgrind's memcheck for its three kinds of work: a
# counter badge, an error badge and a multipart upload. Fails unless every run
# reports 0 errors and 0 bytes definitely lost, and gives the answer and exit
# status it gives without valgrind.
#
#   scripts/valgrind.sh [PROGRAM]     (default: build/tests/pembrix_memcheck)
#
# memcheck sees the heap only through the shared C library's malloc, so the
# program must be dynamically linked: the shipped pembrix.cgi is static, and
# the build makes pembrix_memcheck from the same code for this check (ctest
# runs it as the test valgrind_memcheck, label valgrind).
set -euo pipefail

program=$(realpath "${1:-build/tests/pembrix_memcheck}")
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }
if ! ldd "$program" >/dev/null 2>&1; then
    echo "$program is statically linked: memcheck cannot follow its heap" >&2
    exit 1
fi

site=$(mktemp -d)
upload_name="$(basename "$site")-valgrind-upload"
trap 'rm -rf "$site" "/tmp/$upload_name"' EXIT
mkdir "$site/data"
cat > "$site/pembrix.INI" <<EOF
header=Valgrind
datpath=$site/data/
cou1=Today 86400 5 000000 800000
cou2="This week" 604800 5 000000 800000
cou3=Total 999999999 6 000080 800000
border=y
EOF
# The program finds its settings beside the path it was started by.
ln -s "$program" "$site/pembrix.cgi"
printf -- '--XyZ\r\nContent-Disposition: form-data; name="mypage"\r\n\r\nx\r\n--XyZ\r\nContent-Disposition: form-data; name="f"; filename="%s"\r\nContent-Type: text/plain\r\n\r\nuploaded\r\nbytes\r\n--XyZ--\r\n' \
    "$upload_name" > "$site/body"

failures=0
# check NAME EXPECTED_STATUS EXPECTED_HEADER_BYTES ENV... (the body, if any, on stdin)
check() {
    local name=$1 expected_status=$2 header=$3
    shift 3
    local log="$site/$name.valgrind" out="$site/$name.out" status=0
    (cd "$site" && env -i "$@" valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
        --error-exitcode=99 --log-file="$log" "$site/pembrix.cgi" > "$out") || status=$?
    local errors lost
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tail -1)
    lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tail -1)
    lost=${lost:-0} # no leak summary: every block was freed
    local answer_ok=yes
    cmp -s -n "${#header}" <(printf '%s' "$header") "$out" &&
        [ "$(tail -c +$((${#header} + 1)) "$out" | head -c 6)" = GIF89a ] || answer_ok=no
    printf '%-14s errors=%s definitely-lost=%s bytes status=%s answer=%s\n' \
        "$name" "${errors:-?}" "$lost" "$status" "$answer_ok"
    if [ "${errors:-?}" != 0 ] || [ "$lost" != 0 ] || [ "$status" != "$expected_status" ] || [ $answer_ok != yes ]; then
        failures=$((failures + 1))
        cat "$log" >&2
    fi
}

check counter-badge 0 $'Content-type: image/gif\n\n' REQUEST_METHOD=GET QUERY_STRING=mypage < /dev/null
check error-badge 1 $'Content-type: image/gif\r\n\r\n' REQUEST_METHOD=GET QUERY_STRING= < /dev/null
check upload 0 $'Content-type: image/gif\n\n' REQUEST_METHOD=POST \
    "CONTENT_TYPE=multipart/form-data; boundary=XyZ" CONTENT_LENGTH=$(stat -c %s "$site/body") \
    HTTP_USER_AGENT=curl < "$site/body"
if [ "$(cat "/tmp/$upload_name" 2>/dev/null)" != $'uploaded\r\nbytes' ]; then
    echo "upload: the file /tmp/$upload_name does not hold the uploaded bytes" >&2
    failures=$((failures + 1))
fi

[ "$failures" = 0 ] || { echo "valgrind: $failures check(s) failed" >&2; exit 1; }
echo "valgrind: 3 runs, 0 errors, 0 bytes definitely lost"
