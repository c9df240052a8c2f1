#!/usr/bin/env bash
# cmake --install into a fresh prefix: the program and its settings file where
# CGI programs live, a data directory that only the web user can enter, a
# program that answers from there however a server starts it, and a second
# install that keeps the webmaster's settings. Then the libraries as other
# programs use them: README's C and C++ examples built against the installed
# tree through pkg-config (with and without --static) and through
# find_package(Pembrix), and run as a server would run them.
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
  gzip -t "$prefix/share/man/$page.gz" 2>/dev/null || fail "no compressed manual page $prefix/share/man/$page.gz"
done
note "pembrix-admin installed, reading the installed settings; manual pages installed"

# Both programs tell the version they were built as, which the installed
# headers carry too.
include=$prefix/include/pembrix
version=$(sed -n 's/^#define PEMBRIX_VERSION "\(.*\)"$/\1/p' "$include/version.h")
[ -n "$version" ] || fail "$include/version.h names no version"
expect_equal "pembrix.cgi --version" "$(env -i "$installed_cgi" --version)" "pembrix.cgi $version"
expect_equal "pembrix-admin --version" "$(env -i "$installed_admin" --version)" "pembrix-admin $version"
note "both programs are version $version"

# The installed settings are the sample's, with the data directory filled in.
sample=$source_dir/deploy/pembrix.INI
cmp -s <(grep -iv '^datpath=' "$sample") <(grep -iv '^datpath=' "$settings") ||
  fail "$settings differs from the sample $sample in more than its data directory"

echo "header=Set by the webmaster" >>"$settings"
cp "$settings" "$work/edited.INI"
cmake --install "$build_dir" --prefix "$prefix" >>"$work/logs/install.out" 2>&1 || fail "second cmake --install failed"
cmp -s "$settings" "$work/edited.INI" || fail "a second install changed the existing $settings"
note "a second install keeps the existing settings file"

# The libraries: the public headers and nothing else of the sources, the
# archives, and their pkg-config and CMake files beside them.
expected_headers="cgi/cookies.h cgi/entry_list.h cgi/form_input.h cgi/form_reader.h cgi/html_diagnostics.h"
expected_headers+=" cgi/multipart.h cgi/url_encoded.h platform/std_output.h util/date_time.h util/file_ops.h"
expected_headers+=" util/settings_file.h version.h"
expect_equal "headers under $include" "$(cd "$include" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | paste -sd ' ')" \
  "$expected_headers"
pc_file=$(find "$prefix" -name pembrix-cgi.pc)
[ -n "$pc_file" ] || fail "no pembrix-cgi.pc under $prefix"
pkgconfig_dir=$(dirname "$pc_file")
libdir=$(dirname "$pkgconfig_dir")
for file in libpembrix-cgi.a libpembrix-util.a libpembrix-platform.a pkgconfig/pembrix-util.pc \
  pkgconfig/pembrix-platform.pc cmake/Pembrix/PembrixConfig.cmake cmake/Pembrix/PembrixConfigVersion.cmake; do
  [ -s "$libdir/$file" ] || fail "no $libdir/$file"
done
export PKG_CONFIG_PATH=$pkgconfig_dir
expect_equal "pkg-config --modversion" "$(pkg-config --modversion pembrix-cgi pembrix-util | sort -u)" "$version"
note "headers, archives, pkg-config and CMake files installed in $libdir"

# README's examples, each run as a CGI program with a form and a cookie.
examples=$source_dir/tests/c_surface
cc=${PEMBRIX_CC:-cc}
cxx=${PEMBRIX_CXX:-c++}
mkdir -p "$work/examples"
expect_greeting() {
  local what=$1 program=$2 expected=$3 answer
  answer=$(cd "$work/examples" && env -i REQUEST_METHOD=GET QUERY_STRING='name=Eva&topic=cgi' \
    HTTP_COOKIE='away=90061' "$program" | od -An -c) || fail "$what: the program failed"
  expect_equal "$what: answer" "$answer" "$(printf '%s' "$expected" | od -An -c)"
  note "$what"
}
c_answer=$'Content-type: text/html\r\n\r\n<p>Hello, Eva.</p>\r\n<p>Topic: cgi</p>\r\n'
c_answer+=$'<p>Away for 1 den 01 hodin 01 minut 01 sekund </p>\r\n<dl>\r\n  <dt> <b>away</b>\r\n  <dd> 90061\r\n</dl>\r\n'
cxx_answer=$'Content-type: text/html\r\n\r\n<p>Hello, Eva.</p>\r\n<p>Session: 30 minut 00 sekund </p>\r\n'

for static in "" --static; do
  # shellcheck disable=SC2046 # pkg-config's output is words on purpose
  "$cc" -std=c11 -Wall -Wextra -pedantic -Werror "$examples/greeting.c" -o "$work/examples/greeting_c$static" \
    $(pkg-config --cflags pembrix-cgi pembrix-util) $(pkg-config $static --libs pembrix-cgi pembrix-util) \
    >"$work/logs/greeting_c$static.out" 2>&1 || fail "the C example did not build through pkg-config $static"
  expect_greeting "C example through pkg-config ${static:-without --static}" "$work/examples/greeting_c$static" "$c_answer"
done
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror "$examples/greeting.cpp" -o "$work/examples/greeting_cpp" \
  $(pkg-config --cflags --libs pembrix-cgi pembrix-util) >"$work/logs/greeting_cpp.out" 2>&1 ||
  fail "the C++ example did not build through pkg-config"
expect_greeting "C++ example through pkg-config" "$work/examples/greeting_cpp" "$cxx_answer"

# The CMake projects of README, each a folder with its source beside it.
for language in c cpp; do
  project=$work/examples/cmake_$language
  mkdir -p "$project"
  cp "$examples/cmake_$language/CMakeLists.txt" "$examples/greeting.$language" "$project/"
  { cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_CXX_COMPILER="$cxx" && cmake --build "$project/build"; } >"$work/logs/cmake_$language.out" 2>&1 ||
    fail "the CMake project of the $language example did not build against $prefix"
  answer=$c_answer
  [ "$language" = c ] || answer=$cxx_answer
  expect_greeting "$language example through find_package(Pembrix 1.0)" "$project/build/greeting" "$answer"
done

# Any 1.x is a Pembrix 1.0; a 2.0 is not this one.
for wanted in 1.0 2.0; do
  project=$work/examples/version_$wanted
  mkdir -p "$project"
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(wants LANGUAGES NONE)\nfind_package(Pembrix %s REQUIRED)\n' \
    "$wanted" >"$project/CMakeLists.txt"
  status=0
  cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/logs/version_$wanted.out" 2>&1 ||
    status=$?
  if [ "$wanted" = 1.0 ]; then
    [ "$status" -eq 0 ] || fail "find_package(Pembrix 1.0) did not find version $version"
  else
    [ "$status" -ne 0 ] || fail "find_package(Pembrix 2.0) took version $version"
  fi
done
note "find_package(Pembrix 1.0) finds $version, find_package(Pembrix 2.0) does not"
echo "install: all checks passed"
