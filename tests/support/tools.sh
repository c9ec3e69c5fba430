# Sourced by the test scripts that run the development tools over the
# sample database.
#
# trv_tool PROGRAM: prints PROGRAM, a tool of this build, or, when
# TRV_RELEASE_TOOLS names a Release build of the same tree (scripts/test
# names build/release), the same tool there: the documents and payloads are
# the same from either, and the Release tools are many times faster than the
# sanitized ones.
trv_tool() {
  local program="$1" build
  if [ -z "${TRV_RELEASE_TOOLS:-}" ]; then
    echo "$program"
    return 0
  fi
  build="$(dirname "$program")"
  while [ ! -f "$build/CMakeCache.txt" ]; do
    if [ "$build" = / ]; then
      echo "no build folder above $program" >&2
      return 1
    fi
    build="$(dirname "$build")"
  done
  local release="$TRV_RELEASE_TOOLS/${program#"$build"/}"
  if [ ! -x "$release" ]; then
    echo "TRV_RELEASE_TOOLS names no $release" >&2
    return 1
  fi
  echo "$release"
}
