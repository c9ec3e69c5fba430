# Sourced by the other scripts: installs the Debian packages the build needs
# when any is missing. Quiet and idempotent when everything is present.

TRV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Paths below the checkout are hashed relative to it, so that checkouts in
# other folders share the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$TRV_ROOT}"
# Debug builds would otherwise hash the build folder too, and no two
# checkouts would ever share an object.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# python3 runs the reference checks among the tests; xdotool gives the page
# tests real pointer and key input on the test display.
TRV_PACKAGES=(cmake ninja-build g++ pkg-config nlohmann-json3-dev libsqlite3-dev libssl-dev
  libgmp-dev libicu-dev googletest libgtest-dev libgmock-dev libbenchmark-dev ccache python3
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth xdotool fonts-ipafont-gothic fonts-dejavu-core)

# Parallel jobs of builds and test runs: TRV_JOBS when set (a shared machine),
# else every processor.
TRV_JOBS="${TRV_JOBS:-$(nproc)}"
trv_jobs() {
  echo "-j$TRV_JOBS -l$(( TRV_JOBS * 2 ))"
}

trv_setup() {
  local missing=()
  local p
  for p in "${TRV_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "[SETUP] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# trv_build <build-dir> <cmake args...>: configure once, then build.
trv_build() {
  local dir="$1"
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$TRV_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  # The filter never fails, so the status checked is the build's own.
  cmake --build "$dir" -- $(trv_jobs) | { grep -v '^\[[0-9]*/[0-9]*\]' || true; }
  return "${PIPESTATUS[0]}"
}
