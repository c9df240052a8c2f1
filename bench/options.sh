# The options that bench/run.sh and bench/redis_store.sh share, sourced by
# both after they set `root`:
#   [--quick] [--no-build] [--only PART]... [BUILD_DIR]
# bench_options "$@" sets quick, build_it, parts and build (default
# $root/build-bench); wanted PART says whether a part is to run.
bench_options() {
  quick=
  build_it=1
  parts=
  while [ $# -gt 0 ]; do
    case "$1" in
      --quick) quick=1 ;;
      --no-build) build_it= ;;
      --only) parts="$parts ${2:?--only needs a part}"; shift ;;
      -*) echo "unknown option $1" >&2; exit 2 ;;
      *) break ;;
    esac
    shift
  done
  build=$(realpath -m "${1:-$root/build-bench}")
}
wanted() { [ -z "$parts" ] || [[ " $parts " == *" $1 "* ]]; }
