#!/usr/bin/env bash
# Checks a release folder made by scripts/release.sh: its files against SHA256SUMS and the bill
# of materials, then rebuilds the commit that the bill of materials names in a temporary clone
# (with its SOURCE_DATE_EPOCH) and compares the bytes. Signed files are compared with their
# signature removed; a signed package is compared with one rebuilt around the released program,
# table by table and stream by stream (removing a signature reorders the compound file).
#   scripts/verify-release.sh DIST [--rebuilt DIR] [--keep DIR]
# --keep DIR keeps the rebuilt release; --rebuilt DIR compares with one kept before instead of
# building again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ "$#" -ge 1 ] || { echo "usage: $0 DIST [--rebuilt DIR] [--keep DIR]" >&2; exit 2; }
dist=$(cd "$1" && pwd); shift
rebuilt="" keep=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --rebuilt) rebuilt=$(cd "$2" && pwd); shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "usage: verify-release.sh DIST [--rebuilt DIR] [--keep DIR]" >&2; exit 2 ;;
  esac
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "verify-release.sh: FAILED: $*" >&2; exit 1; }

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "files differ from SHA256SUMS"
# What the bill of materials says: the commit, the time stamp, and the hashes of both files.
read -r commit epoch version < <(python3 - "$dist/sbom.cdx.json" <<'PY'
import hashlib, json, os, sys
bom = json.load(open(sys.argv[1]))
meta = {p["name"]: p["value"] for p in bom["metadata"]["component"]["properties"]}
folder = os.path.dirname(sys.argv[1])
for c in bom["components"]:
    for h in c.get("hashes", []):
        actual = hashlib.sha256(open(os.path.join(folder, c["name"]), "rb").read()).hexdigest()
        if h["alg"] == "SHA-256" and h["content"] != actual:
            sys.exit(f"verify-release.sh: FAILED: {c['name']} differs from the bill of materials")
print(meta["velmora:commit"], meta["velmora:source-date-epoch"], bom["metadata"]["component"]["version"])
PY
)
msi=VelmoraUpdater-$version.msi
echo "verify-release.sh: $dist: commit $commit, version $version, SOURCE_DATE_EPOCH=$epoch"

clone=$scratch/src
if [ -z "$rebuilt" ]; then
  git clone -q --no-checkout "$top" "$clone"
  git -C "$clone" checkout -q "$commit" || fail "commit $commit is not in $top"
  rebuilt=${keep:-$scratch/dist}
  # The release tooling installed here (scripts/setup.sh) serves the clone too.
  [ ! -d "$top/tools/release/node_modules" ] || ln -s "$top/tools/release/node_modules" "$clone/tools/release/node_modules"
  # Unsigned: the signature is the one thing a rebuild cannot make.
  env $(env | sed -n 's/^\(VELMORA_SIGN_[A-Z0-9_]*\)=.*/-u \1/p') SOURCE_DATE_EPOCH="$epoch" \
    "$clone/scripts/release.sh" "$rebuilt" >"$scratch/release.log" 2>&1 ||
    { cat "$scratch/release.log" >&2; fail "the rebuild failed"; }
else
  clone=$top
fi

signed_exe() {  # an Authenticode signature: the PE's security directory is not empty
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", d, 0x3C)[0]
opt = pe + 24
dirs = opt + (112 if struct.unpack_from("<H", d, opt)[0] == 0x20B else 96)
sys.exit(0 if struct.unpack_from("<II", d, dirs + 8 * 4)[1] else 1)
PY
}
signed_msi() { msiinfo streams "$1" | grep -q $'^\x05DigitalSignature$'; }
unsigned() {  # FILE OUT: the file without its signature
  osslsigncode remove-signature -in "$1" -out "$2" >/dev/null || fail "cannot remove the signature of $1"
}
msi_content() {  # PACKAGE DIR: every table, every stream and the summary, one file each
  mkdir -p "$2/streams"
  msiinfo suminfo "$1" > "$2/suminfo"
  msiinfo tables "$1" | while IFS= read -r table; do msiinfo export "$1" "$table" > "$2/table-$table"; done
  msiinfo streams "$1" | while IFS= read -r stream; do
    msiinfo extract "$1" "$stream" > "$2/streams/$(printf '%s' "$stream" | od -An -tx1 | tr -d ' \n')"
  done
}
same() {  # NAME RELEASED REBUILT
  if cmp -s "$2" "$3"; then echo "verify-release.sh: $1: identical"; else fail "$1 differs from the rebuild"; fi
}

exe_signed=0
if signed_exe "$dist/VelmoraUpdater.exe"; then
  exe_signed=1
  unsigned "$dist/VelmoraUpdater.exe" "$scratch/exe"
  same "VelmoraUpdater.exe (signature removed)" "$scratch/exe" "$rebuilt/VelmoraUpdater.exe"
else
  same VelmoraUpdater.exe "$dist/VelmoraUpdater.exe" "$rebuilt/VelmoraUpdater.exe"
fi
if [ "$exe_signed" = 1 ]; then
  # The released package packs the signed program: package that program again.
  env $(env | sed -n 's/^\(VELMORA_SIGN_[A-Z0-9_]*\)=.*/-u \1/p') SOURCE_DATE_EPOCH="$epoch" \
    "$clone/packaging/build-msi.sh" "$version" "$dist/VelmoraUpdater.exe" "$scratch/repacked.msi"
  expected=$scratch/repacked.msi
else
  expected=$rebuilt/$msi
fi
if signed_msi "$dist/$msi"; then
  # Removing the signature rewrites the compound file with the same content in another order
  # of its entries, so the content is compared: every table, stream and summary property.
  unsigned "$dist/$msi" "$scratch/msi"
  msi_content "$scratch/msi" "$scratch/released-content"
  msi_content "$expected" "$scratch/rebuilt-content"
  diff -r "$scratch/released-content" "$scratch/rebuilt-content" >&2 ||
    fail "$msi (signature removed) differs from the rebuild in the tables, streams or summary above"
  echo "verify-release.sh: $msi (signature removed): every table, stream and summary property identical"
else
  same "$msi" "$dist/$msi" "$expected"
fi
if [ -f "$dist/update-server.txt" ] || [ -f "$rebuilt/update-server.txt" ]; then
  same update-server.txt "$dist/update-server.txt" "$rebuilt/update-server.txt"
fi
if [ "$exe_signed" = 0 ]; then
  same sbom.cdx.json "$dist/sbom.cdx.json" "$rebuilt/sbom.cdx.json"
fi
echo "verify-release.sh: $dist is what commit $commit builds"
