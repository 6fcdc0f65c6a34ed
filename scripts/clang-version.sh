# Sourced by install-deps.sh and the stages: the one clang release the suite uses, for the format
# check (clang-format's layout differs between releases, so the check names its release) and for
# the fuzz build with its sanitizer runtime.
clang_version=14
