#!/usr/bin/env bash
# The Debian package as a webmaster meets it: `cpack -G DEB` from the build,
# `apt-get install ./pembrix_*.deb` onto this machine, every file where
# Debian keeps it and with its owner, a badge served by lighttpd from the
# installed program, configuration and data directory, pembrix-admin reading
# the installed settings, README's C example built against the system's
# libraries; a removal that keeps the settings and the hit logs, an
# installation again that counts on, a purge that leaves nothing; and the
# settings of an earlier installation from source carried over.
#
# It installs onto this very machine, as root (through sudo when that asks
# no password), so it refuses to start when anything of Pembrix is installed
# here already, and takes the package off again however it ends.
set -euo pipefail

# Not root: the whole test again through sudo, in a work folder of its own
# under /tmp (root's files in the build folder would be the user's trouble).
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null || ! sudo -n true 2>/dev/null; then
    echo "FAIL (deb_test): installing a package takes root: run as root, or where sudo needs no password" >&2
    exit 1
  fi
  work=$(mktemp -d /tmp/pembrix-deb.XXXXXX)
  status=0
  sudo -n env PEMBRIX_CGI="${PEMBRIX_CGI:-}" PEMBRIX_SOURCE_DIR="${PEMBRIX_SOURCE_DIR:-}" \
    PEMBRIX_BUILD_DIR="${PEMBRIX_BUILD_DIR:-}" PEMBRIX_CC="${PEMBRIX_CC:-}" PEMBRIX_E2E_WORK="$work" \
    PATH="$PATH" bash "$0" "$@" || status=$?
  sudo -n rm -rf "$work"
  exit "$status"
fi

. "$(dirname "$0")/lib.sh"

build_dir=${PEMBRIX_BUILD_DIR:?PEMBRIX_BUILD_DIR must name the build folder}
lighttpd=$(require_program lighttpd lighttpd)
for program in apt-get dpkg dpkg-query cpack pkg-config; do
  require_program "$program" "$program" >/dev/null
done
cc=${PEMBRIX_CC:-cc}
[ -n "$web_user" ] && [ "$web_user" = www-data ] || fail "the package's data directory is for www-data, which this machine lacks"

cgi_dir=/usr/lib/cgi-bin
program=$cgi_dir/pembrix.cgi
link=$cgi_dir/pembrix.INI
settings=/etc/pembrix/pembrix.INI
data=/var/lib/pembrix
admin=/usr/bin/pembrix-admin

package_status() {
  dpkg-query -W -f='${Status}' pembrix 2>/dev/null || true
}

# Nothing of Pembrix may be here: the test would install over it and purge it.
case "$(package_status)" in
"" | "unknown ok not-installed") ;;
*) fail "the package pembrix is on this machine already ($(package_status)); this test installs and purges it" ;;
esac
for path in "$program" "$link" "$admin" /etc/pembrix "$data" /usr/include/pembrix /usr/share/pembrix; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path exists (Pembrix installed from source?); this test would replace it"
done

# Whatever happens, the package leaves with the test.
purge_package() {
  stop_servers
  if [ -n "$(dpkg-query -W -f='${db:Status-Status}' pembrix 2>/dev/null | grep -v not-installed)" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q pembrix >>"$work/logs/apt.out" 2>&1 ||
      echo "deb_test: apt-get purge pembrix failed: see $work/logs/apt.out" >&2
  fi
}
trap 'status=$?; purge_package; (exit $status); on_exit' EXIT

apt() {
  DEBIAN_FRONTEND=noninteractive apt-get "$@" -y -q >>"$work/logs/apt.out" 2>&1 || fail "apt-get $* failed"
}

# The package, made from the build as `cpack -G DEB` in it makes it.
cpack -G DEB -B "$work/package" --config "$build_dir/CPackConfig.cmake" >"$work/logs/cpack.out" 2>&1 ||
  fail "cpack -G DEB failed"
packages=("$work"/package/pembrix_*.deb)
[ "${#packages[@]}" -eq 1 ] && [ -f "${packages[0]}" ] || fail "cpack made no single pembrix_*.deb: ${packages[*]}"
deb=${packages[0]}
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libstdc++6 libpng16-16; do
  [[ ", $depends" == *", $needed "* ]] || fail "the package does not depend on $needed: $depends"
done
note "$(basename "$deb"): version $version, depends on $depends"

apt install "$deb"
expect_equal "package status" "$(package_status)" "install ok installed"

# Where everything went, and whose it is.
expect_mode_owner() {
  local path=$1 mode=$2 owner=$3
  [ -e "$path" ] || fail "no $path"
  expect_equal "mode and owner of $path" "$(stat -c '%a %U:%G' "$path")" "$mode $owner"
}
expect_mode_owner "$program" 755 root:root
expect_mode_owner "$admin" 755 root:root
expect_mode_owner "$settings" 644 root:root
expect_mode_owner "$data" 700 www-data:www-data
expect_equal "$link" "$(readlink "$link")" "$settings"
cmp -s "$settings" <(sed 's|^datpath=.*|datpath=/var/lib/pembrix/|' "$source_dir/deploy/pembrix.INI") ||
  fail "$settings is not the sample settings with datpath=/var/lib/pembrix/"
expect_equal "conffiles" "$(dpkg-query -W -f='${Conffiles}' pembrix | awk '{ print $1 }' | paste -sd ' ')" "$settings"
for file in /usr/share/pembrix/lighttpd/pembrix.conf /usr/share/pembrix/apache/pembrix.conf \
  /usr/share/pembrix/nginx/pembrix.conf /usr/share/pembrix/redis/pembrix-redis.conf \
  /lib/systemd/system/pembrix-fastcgi.service /lib/systemd/system/pembrix-fastcgi.socket \
  /usr/include/pembrix/cgi/form_input.h /usr/include/pembrix/util/date_time.h /usr/include/pembrix/version.h \
  /usr/share/man/man8/pembrix.cgi.8.gz /usr/share/man/man5/pembrix.INI.5.gz /usr/share/man/man1/pembrix-admin.1.gz \
  /usr/share/doc/pembrix/copyright /usr/share/doc/pembrix/README.md /usr/share/doc/pembrix/CHANGELOG.md; do
  [ -s "$file" ] || fail "no $file"
done
[ -x /usr/share/pembrix/spawn-fcgi/pembrix-fastcgi ] || fail "no executable /usr/share/pembrix/spawn-fcgi/pembrix-fastcgi"
cmp -s /usr/share/doc/pembrix/copyright "$source_dir/LICENSE" || fail "the copyright file is not the licence"
# Installed, never enabled: nothing of it in systemd's wanted lists.
enabled=$(find /etc/systemd/system -name 'pembrix*' 2>/dev/null || true)
[ -z "$enabled" ] || fail "the package enabled a unit: $enabled"
expect_equal "pembrix.cgi --version" "$(env -i "$program" --version)" "pembrix.cgi $version"
expect_equal "pembrix-admin --version" "$(env -i "$admin" --version)" "pembrix-admin $version"
note "installed: the program, the tool, settings as a conffile with its link, $data for www-data, configurations, units (not enabled), headers, manual pages, documents"

# The libraries from the system's own search paths: pkg-config and CMake
# find them without being told where.
expect_equal "pkg-config --modversion" "$(env -u PKG_CONFIG_PATH pkg-config --modversion pembrix-cgi pembrix-util | sort -u)" "$version"
mkdir -p "$work/example"
cp "$source_dir/tests/c_surface/greeting.c" "$source_dir/tests/c_surface/cmake_c/CMakeLists.txt" "$work/example/"
# shellcheck disable=SC2046 # pkg-config's output is words on purpose
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror "$work/example/greeting.c" -o "$work/example/greeting" \
  $(env -u PKG_CONFIG_PATH pkg-config --cflags --libs pembrix-cgi pembrix-util) >"$work/logs/example.out" 2>&1 ||
  fail "README's C example did not build through pkg-config against the package"
{ cmake -S "$work/example" -B "$work/example/build" -DCMAKE_C_COMPILER="$cc" &&
  cmake --build "$work/example/build"; } >>"$work/logs/example.out" 2>&1 ||
  fail "README's C example did not build through find_package(Pembrix) against the package"
for built in "$work/example/greeting" "$work/example/build/greeting"; do
  answer=$(env -i REQUEST_METHOD=GET QUERY_STRING='name=Eva' HTTP_COOKIE='away=61' "$built" | tr -d '\r')
  [[ "$answer" == *"<p>Hello, Eva.</p>"*"<p>Away for 01 minut 01 sekund </p>"* ]] ||
    fail "$built answered: $answer"
done
note "README's C example built through pkg-config and find_package(Pembrix) against the package"

# A badge through lighttpd with the installed configuration, program and
# data directory.
port=$(free_port 9)
mkdir -p "$work/htdocs"
cat >"$work/lighttpd.conf" <<EOF
server.document-root = "$work/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/logs/lighttpd.log"
server.username = "www-data"
server.groupname = "www-data"
var.pembrix_dir = "$cgi_dir"
include "/usr/share/pembrix/lighttpd/pembrix.conf"
EOF
start_server "$port" lighttpd "$lighttpd" -D -f "$work/lighttpd.conf"
badge_url="http://127.0.0.1:$port/cgi-bin/pembrix.cgi?debpage"
for hits in 1 2; do
  expect_badge_answer "badge $hits from the installed program" "$(http "$badge_url")"
  expect_equal "hits logged in $data/debpage" "$(records_in "$data/debpage")" "$hits"
done
expect_mode_owner "$data/debpage" 700 www-data:www-data
note "lighttpd served the badge from the installed files, its hits in $data"

# The owner's tool finds the page through the settings, named or by default
# (the link beside the program).
for arguments in "--settings $settings" ""; do
  # shellcheck disable=SC2086 # the arguments are words on purpose
  pages=$(env -i TZ=UTC "$admin" $arguments pages --format csv) || fail "pembrix-admin $arguments pages failed"
  grep -q '^debpage,2,' <<<"$pages" || fail "pembrix-admin $arguments pages does not show debpage with 2 hits: $pages"
done
note "pembrix-admin reads the installed settings and sees the page"

# Removed, the settings and the hit logs stay; installed again, it counts on.
apt remove pembrix
expect_equal "package status after removal" "$(package_status)" "deinstall ok config-files"
for gone in "$program" "$link" "$admin" /usr/include/pembrix /usr/share/pembrix; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "$gone is still there after apt-get remove"
done
[ -f "$settings" ] || fail "apt-get remove took the settings $settings"
expect_equal "hits kept in $data/debpage" "$(records_in "$data/debpage")" 2
apt install "$deb"
expect_badge_answer "badge after installing again" "$(http "$badge_url")"
expect_equal "hits logged in $data/debpage" "$(records_in "$data/debpage")" 3
note "apt-get remove keeps settings and hit logs; installed again, the page counts on"

# Purged, nothing is left.
expect_nothing_left() {
  local what=$1 path
  case "$(package_status)" in
  "" | "unknown ok not-installed") ;;
  *) fail "package status after $what: $(package_status)" ;;
  esac
  ! dpkg -L pembrix >/dev/null 2>&1 || fail "dpkg still lists files of pembrix after $what"
  for path in "$program" "$link" "$admin" /etc/pembrix "$data" /usr/include/pembrix /usr/share/pembrix \
    /usr/share/doc/pembrix /lib/systemd/system/pembrix-fastcgi.service /lib/systemd/system/pembrix-fastcgi.socket \
    /usr/share/man/man8/pembrix.cgi.8.gz; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is still there after $what"
  done
  [ -z "$(find /usr/lib /usr/share/man -name 'libpembrix-*' -o -name 'pembrix-*.pc' -o -name Pembrix 2>/dev/null)" ] ||
    fail "libraries, pkg-config or CMake files of pembrix are still there after $what"
}
stop_servers
apt purge pembrix
expect_nothing_left "apt-get purge"
note "apt-get purge leaves nothing: no files, no settings, no data directory"

# A site installed from source has its settings beside the program as an
# ordinary file; the package takes them over as its conffile instead of
# replacing them.
mkdir -p "$cgi_dir"
remove_on_exit+=("$link")
{ cat "$source_dir/deploy/pembrix.INI"; echo "header=Set by the webmaster"; } >"$link"
cp "$link" "$work/source-settings"
apt install "$deb"
expect_equal "$link after installing over a source installation" "$(readlink "$link")" "$settings"
cmp -s "$settings" "$work/source-settings" || fail "$settings is not the settings of the source installation"
apt purge pembrix
expect_nothing_left "apt-get purge of the package that took over"
note "the settings of a source installation become the package's"
echo "deb: all checks passed"
