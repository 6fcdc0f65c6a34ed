#!/bin/sh
# Usage: check-deb.sh DEB...
# The .deb packages that cpack makes in the AArch64 glibc build, all of them: for arm64, exactly
# the files each should hold (no file under the name of a platform library, which on a device
# would shadow the real one), lintian without an error or a warning, the library's shlibs and
# ldconfig trigger, and every package with programs or libraries depending on a glibc at least as
# new as the newest symbol version they need (the dependency is written by hand in
# cmake/cohprobe-cpack.cmake, so a new glibc call must bring it up to date).
set -eu
readelf_tool=aarch64-linux-gnu-readelf
multiarch=usr/lib/aarch64-linux-gnu
# The programs of the command package, each with its manual page.
programs="cohprobe cohprobe-run cohprobe-report"

failed=0
complain() {
  echo "check-deb: $*" >&2
  failed=1
}

# The files (not directories) a package must hold, one a line, as dpkg-deb lists them.
expected_files() { # package
  case $1 in
    libcohprobe0) printf '%s\n' "./$multiarch/libcohprobe.so.0" "./$multiarch/libcohprobe.so.$version" ;;
    cohprobe)
      for program in $programs; do
        printf '%s\n' "./usr/bin/$program" "./usr/share/man/man1/$program.1.gz"
      done
      # The schemas of cohprobe-run's JSON document and of a record of its timeline, for
      # harnesses that check what they read.
      echo ./usr/share/cohprobe/cohprobe-run.schema.json
      echo ./usr/share/cohprobe/cohprobe-run-timeline.schema.json
      # The kselftest collection.
      for file in cohprobe_pair.sh cohprobe_pressure.sh settings config kselftest-list.txt; do
        echo "./usr/share/cohprobe/kselftest/$file"
      done
      ;;
    cohprobe-dev)
      printf '%s\n' ./usr/include/cohprobe.h "./$multiarch/libcohprobe.so" "./$multiarch/pkgconfig/cohprobe.pc" \
        "./$multiarch/cmake/cohprobe/cohprobeConfig.cmake" "./$multiarch/cmake/cohprobe/cohprobeConfigVersion.cmake" \
        "./$multiarch/cmake/cohprobe/cohprobeTargets.cmake" "./$multiarch/cmake/cohprobe/cohprobeTargets-relwithdebinfo.cmake"
      ;;
    *) return 1 ;;
  esac
  printf '%s\n' "./usr/share/doc/$1/changelog.gz" "./usr/share/doc/$1/copyright"
}

unpacked=$(mktemp -d "${TMPDIR:-/tmp}/cohprobe-deb.XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
seen=""
for deb do
  package=$(dpkg-deb -f "$deb" Package)
  version=$(dpkg-deb -f "$deb" Version)
  seen="$seen $package"
  echo "== $(basename "$deb")"
  dpkg-deb --info "$deb"
  dpkg-deb --contents "$deb"
  architecture=$(dpkg-deb -f "$deb" Architecture)
  [ "$architecture" = arm64 ] || complain "$package: architecture '$architecture', expected arm64"
  if ! expected_files "$package" | sort > "$unpacked/$package.expected"; then
    complain "$package: a package that the build should not make"
    continue
  fi
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sort > "$unpacked/$package.held"
  if ! diff -u "$unpacked/$package.expected" "$unpacked/$package.held" >&2; then
    complain "$package: holds other files than expected (- expected, + held)"
  fi
  if grep -E '/lib(hilog|sec_shared)[^/]*$' "$unpacked/$package.held" >&2; then
    complain "$package: a file under a platform library's name"
  fi

  dpkg-deb -x "$deb" "$unpacked/$package"
  needed=$(find "$unpacked/$package" -type f -exec "$readelf_tool" -V {} \; 2>/dev/null |
    grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  stated=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
  if [ -n "$needed" ]; then
    if [ -z "$stated" ]; then
      complain "$package: needs glibc $needed, depends on no libc6 version"
    elif ! dpkg --compare-versions "$stated" ge "$needed"; then
      complain "$package: needs glibc $needed, depends on libc6 (>= $stated)"
    else
      echo "check-deb: $package needs glibc $needed and depends on libc6 (>= $stated)"
    fi
  fi
done
for package in libcohprobe0 cohprobe cohprobe-dev; do
  case " $seen " in
    *" $package "*) ;;
    *) complain "no package $package" ;;
  esac
done

library_deb=$(for deb do [ "$(dpkg-deb -f "$deb" Package)" = libcohprobe0 ] && echo "$deb"; done)
if [ -n "$library_deb" ]; then
  mkdir "$unpacked/control"
  dpkg-deb -e "$library_deb" "$unpacked/control"
  version=$(dpkg-deb -f "$library_deb" Version)
  [ "$(cat "$unpacked/control/shlibs" 2>/dev/null)" = "libcohprobe 0 libcohprobe0 (>= $version)" ] ||
    complain "libcohprobe0: shlibs '$(cat "$unpacked/control/shlibs" 2>/dev/null)'"
  [ "$(cat "$unpacked/control/triggers" 2>/dev/null)" = "activate-noawait ldconfig" ] ||
    complain "libcohprobe0: triggers '$(cat "$unpacked/control/triggers" 2>/dev/null)'"
fi

# lintian warns that it runs as root, on standard error; its findings are on standard output.
lintian_status=0
lintian --no-cfg --fail-on error,warning --display-level ">=warning" "$@" > "$unpacked/lintian.out" ||
  lintian_status=$?
if [ "$lintian_status" != 0 ] || [ -s "$unpacked/lintian.out" ]; then
  cat "$unpacked/lintian.out" >&2
  complain "lintian exited with $lintian_status"
fi

if [ "$failed" != 0 ]; then
  exit 1
fi
echo "check-deb:$seen are for arm64, hold exactly their files, pass lintian without errors or warnings"
