#!/usr/bin/env bash
# cmake --install into a fresh prefix: the program and its settings file where
# CGI programs live, a data directory that only the web user can enter, a
# program that answers from there however a server starts it, and a second
# install that keeps the webmaster's settings.
. "$(dirname "$0")/lib.sh"

build_dir=${PEMBRIX_BUILD_DIR:?PEMBRIX_BUILD_DIR must name the build folder}
prefix=$work/prefix
installed_cgi=$prefix/lib/cgi-bin/pembrix.cgi
settings=$prefix/lib/cgi-bin/pembrix.INI
data=$prefix/var/lib/pembrix

cmake --install "$build_dir" --prefix "$prefix" >"$work/logs/install.out" 2>&1 || fail "cmake --install failed"
[ -x "$installed_cgi" ] || fail "no executable $installed_cgi"
grep -qx "datpath=$data/" "$settings" || fail "$settings does not name the data directory $data/"
[ -d "$data" ] || fail "no data directory $data"
expect_equal "permissions of $data" "$(stat -c %a "$data")" 700
expect_equal "owner of $data" "$(stat -c %U "$data")" "${web_user:-$(id -un)}"
note "installed layout"

# The program run as the web user, started the ways servers start it: by its
# absolute path (Apache, lighttpd, fcgiwrap) and by its bare name in its own
# directory with the words of the query as arguments (Apache with suexec).
run_installed() {
  local argv0=$1
  shift
  (cd "$prefix/lib/cgi-bin" &&
    "${as_web_user[@]}" env -i REQUEST_METHOD=GET QUERY_STRING=mypage \
      bash -c 'exec -a "$0" "$@"' "$argv0" "$installed_cgi" "$@")
}
records=0
for start in "$installed_cgi" "pembrix.cgi mypage" "pembrix.cgi two words"; do
  read -r argv0 arguments <<<"$start"
  # shellcheck disable=SC2086 # the arguments are words on purpose
  run_installed "$argv0" $arguments >"$work/answer" || fail "started as '$start': exit status $?"
  cmp -s <(head -c 29 "$work/answer") <(printf 'Content-type: image/gif\n\nGIF8') ||
    fail "started as '$start': the answer is not a counter badge"
  records=$((records + 1))
  expect_equal "started as '$start': hits logged" "$(records_in "$data/mypage")" "$records"
  note "started as '$start'"
done

# The owner's tool beside it finds the installed settings by itself, and the
# manual pages format.
installed_admin=$prefix/bin/pembrix-admin
[ -x "$installed_admin" ] || fail "no executable $installed_admin"
pages=$("${as_web_user[@]}" env -i TZ=UTC "$installed_admin" pages --format csv) ||
  fail "the installed pembrix-admin did not find the installed settings"
grep -q "^mypage,$records," <<<"$pages" || fail "pembrix-admin pages does not show mypage with $records hits: $pages"
for page in man1/pembrix-admin.1 man5/pembrix.INI.5 man8/pembrix.cgi.8; do
  [ -s "$prefix/share/man/$page" ] || fail "no manual page $prefix/share/man/$page"
done
note "pembrix-admin installed, reading the installed settings; manual pages installed"

# The installed settings are the sample's, with the data directory filled in.
sample=$source_dir/deploy/pembrix.INI
cmp -s <(grep -iv '^datpath=' "$sample") <(grep -iv '^datpath=' "$settings") ||
  fail "$settings differs from the sample $sample in more than its data directory"

echo "header=Set by the webmaster" >>"$settings"
cp "$settings" "$work/edited.INI"
cmake --install "$build_dir" --prefix "$prefix" >>"$work/logs/install.out" 2>&1 || fail "second cmake --install failed"
cmp -s "$settings" "$work/edited.INI" || fail "a second install changed the existing $settings"
note "a second install keeps the existing settings file"
echo "install: all checks passed"
