# Sourced at the top of every stage script. A stage takes two arguments, both optional:
#   TOP    the source tree (default: the tree the stage script is in);
#   BUILD  the native build directory (default: COHPROBE_BUILD_DIR, else TOP/build); a stage's own
#          build directories sit beside it (BUILD-sanitize, BUILD-aarch64, ...).
# It sets top, build, stage (the stage's short name), jobs and test_jobs, clang_version, and the
# checks a stage makes before it starts.
stage=$(basename "$0" .sh)
stage=${stage#[0-9][0-9]-}
top=$(cd "${1:-$(dirname "$0")/../..}" && pwd -P)
build=${2:-${COHPROBE_BUILD_DIR:-$top/build}}
case "$build" in
  /*) ;;
  *) build=$(pwd)/$build ;;
esac
. "$top/scripts/parallelism.sh"
. "$top/scripts/clang-version.sh"

stage_fail() { # message...
  echo "$stage stage: $*" >&2
  exit 1
}
# Commands the stage runs; the stage's Debian packages hold them.
need_commands() { # command...
  missing=""
  for needed do
    command -v "$needed" >/dev/null 2>&1 || missing="$missing $needed"
  done
  [ -z "$missing" ] || stage_fail "missing:$missing (./scripts/install-deps.sh $stage installs them)"
}
# What an earlier stage makes.
need_made_by() { # stage path...
  earlier=$1
  shift
  for needed do
    [ -e "$needed" ] || stage_fail "no $needed: the $earlier stage comes first (./scripts/test.sh $earlier)"
  done
}
