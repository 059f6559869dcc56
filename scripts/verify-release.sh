#!/usr/bin/env bash
# Checks a release folder made by scripts/release.sh: its files against SHA256SUMS and the bill
# of materials, then rebuilds the commit that the bill of materials names in a temporary clone
# (with its SOURCE_DATE_EPOCH) and compares the bytes. Signed files are compared with their
# signature removed; a signed package is compared with one rebuilt around the released program,
# table by table and stream by stream (removing a signature reorders the compound file), and
# the bill of materials by its content.
# A signed release must be signed, program and package, by the expected certificate: its SHA-256
# fingerprint pinned in packaging/signer.sha256 of this tree (one per line, # comments; empty
# until the first signed release) or given with --signer (which then replaces the file's). Each
# file carries exactly one signature, which must verify (osslsigncode verify: the file's digest,
# the signature value, the chain to the certificates it carries or the system's roots; no
# revocation check, which needs the network) with that certificate as its leaf.
# DIST must hold exactly a release's files. The release's commit is checked against the tag
# v<version> of this repository; without that tag (a clone that did not fetch tags) the check
# fails unless --commit names the commit the release must be of.
#   scripts/verify-release.sh DIST [--signer SHA256]... [--commit SHA] [--rebuilt DIR] [--keep DIR]
# --keep DIR keeps the rebuilt release; --rebuilt DIR compares with one kept before instead of
# building again. Every failure ends in one line "verify-release.sh: FAILED: ...".
set -eEuo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: verify-release.sh DIST [--signer SHA256]... [--commit SHA] [--rebuilt DIR] [--keep DIR]"
fail() { echo "verify-release.sh: FAILED: $*" >&2; exit 1; }
# Whatever else stops the script says so in the same one line.
trap 'fail "line $LINENO: $BASH_COMMAND ended with status $?"' ERR
[ "$#" -ge 1 ] || { echo "$usage" >&2; exit 2; }
dist=$(cd -- "$1" 2>/dev/null && pwd) || fail "$1 is not a folder"
shift
rebuilt="" keep="" signers=() signer_source="--signer" given_commit=""
while [ "$#" -gt 0 ]; do
  [ "$#" -ge 2 ] || { echo "$usage" >&2; exit 2; }
  case "$1" in
    --rebuilt) rebuilt=$(cd -- "$2" 2>/dev/null && pwd) || fail "--rebuilt $2 is not a folder"; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --signer) signers+=("$2"); shift 2 ;;
    --commit) given_commit=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fingerprint() {  # the canonical form of a SHA-256 fingerprint: 64 lower-case hex digits
  local hex
  hex=$(printf '%s' "$1" | tr -d ': ' | tr 'A-F' 'a-f')
  [[ "$hex" =~ ^[0-9a-f]{64}$ ]] || return 1
  printf '%s\n' "$hex"
}
if [ "${#signers[@]}" -eq 0 ] && [ -f "$top/packaging/signer.sha256" ]; then
  signer_source=$top/packaging/signer.sha256
  mapfile -t signers < <(sed 's/#.*//; s/[[:space:]]//g; /^$/d' "$signer_source")
fi
pins=()
for signer in "${signers[@]}"; do
  pin=$(fingerprint "$signer") || fail "$signer_source: not a SHA-256 fingerprint: $signer"
  pins+=("$pin")
done

# The folder's files, SHA256SUMS and the bill of materials, one failure line for whatever is
# wrong; then what the bill of materials says: the commit, the time stamp and the version.
facts=$(python3 - "$dist" <<'PY'
import hashlib, json, os, re, sys

def fail(text):
    sys.exit(f"verify-release.sh: FAILED: {text}")

def sha256(name):
    with open(os.path.join(dist, name), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()

dist = sys.argv[1]
try:
    names = set(os.listdir(dist))
    for name in ("SHA256SUMS", "sbom.cdx.json"):
        if name not in names:
            fail(f"{name} is missing from {dist}")
    try:
        bom = json.load(open(os.path.join(dist, "sbom.cdx.json")))
        product = bom["metadata"]["component"]
        meta = {p["name"]: p["value"] for p in product["properties"]}
        commit, epoch, version = meta["velmora:commit"], meta["velmora:source-date-epoch"], product["version"]
    except (ValueError, KeyError, TypeError) as e:
        fail(f"sbom.cdx.json is not the bill of materials of a release ({type(e).__name__}: {e})")
    if not re.fullmatch(r"[0-9a-f]{40}", commit) or not re.fullmatch(r"[0-9]+", epoch) \
            or not re.fullmatch(r"[0-9]+(\.[0-9]+)*", version):
        fail("sbom.cdx.json names no commit, time stamp or version of a release")
    required = {"VelmoraUpdater.exe", f"VelmoraUpdater-{version}.msi", "sbom.cdx.json"}
    allowed = required | {"update-server.txt", "SHA256SUMS"}
    if names - allowed:
        fail(f"{dist} holds files that are not a release's: {', '.join(sorted(names - allowed))}")
    if required - names:
        fail(f"{', '.join(sorted(required - names))} missing from {dist}")
    for name in names:
        if os.path.islink(os.path.join(dist, name)) or not os.path.isfile(os.path.join(dist, name)):
            fail(f"{name} in {dist} is not a regular file")
    sums = {}
    for number, line in enumerate(open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8"), 1):
        m = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)\n?", line)
        if not m:
            fail(f"SHA256SUMS line {number} is not a SHA-256 and a file name")
        if m.group(2) in sums:
            fail(f"SHA256SUMS has two lines for {m.group(2)}")
        sums[m.group(2)] = m.group(1)
    files = names - {"SHA256SUMS"}
    if set(sums) != files:
        fail(f"SHA256SUMS lists {', '.join(sorted(sums)) or 'nothing'}, but the release holds {', '.join(sorted(files))}")
    differ = sorted(name for name in files if sha256(name) != sums[name])
    if differ:
        fail(f"files differ from SHA256SUMS: {', '.join(differ)}")
    for c in bom.get("components", []):
        for h in c.get("hashes", []):
            if c["name"] not in files:
                fail(f"the bill of materials names {c['name']}, which the release lacks")
            if h["alg"] == "SHA-256" and h["content"] != sha256(c["name"]):
                fail(f"{c['name']} differs from the bill of materials")
except OSError as e:
    fail(f"cannot read the release: {e}")
print(commit, epoch, version)
PY
) || exit 1
read -r commit epoch version <<< "$facts"
msi=VelmoraUpdater-$version.msi
echo "verify-release.sh: $dist: commit $commit, version $version, SOURCE_DATE_EPOCH=$epoch"
# A version is released once, from the commit its tag names. Without the tag the commit must be
# given: a release of another commit of the same version would otherwise pass unseen.
if [ -n "$given_commit" ]; then
  wanted=$(git -C "$top" rev-parse -q --verify "$given_commit^{commit}" 2>/dev/null) || wanted=$given_commit
  [ "$wanted" = "$commit" ] || fail "the release is of commit $commit, not of the commit given with --commit ($given_commit)"
fi
if tagged=$(git -C "$top" rev-parse -q --verify "refs/tags/v$version^{commit}"); then
  [ "$tagged" = "$commit" ] || fail "the release is of commit $commit, but version $version was released from $tagged (tag v$version)"
  echo "verify-release.sh: commit $commit is the one tag v$version names"
elif [ -n "$given_commit" ]; then
  echo "verify-release.sh: commit $commit is the one --commit names ($top has no tag v$version)"
else
  fail "could not check the release's commit $commit: $top has no tag v$version (a clone without tags);" \
       "fetch it (git fetch origin tag v$version) or give the commit the release must be of (--commit SHA)"
fi

clone=$scratch/src
if [ -z "$rebuilt" ]; then
  git clone -q --no-checkout "$top" "$clone"
  git -C "$clone" checkout -q "$commit" || fail "commit $commit is not in $top"
  rebuilt=${keep:-$scratch/dist}
  # The release tooling installed here (scripts/setup.sh) serves the clone too.
  if [ -d "$top/tools/release/node_modules" ]; then
    ln -s "$top/tools/release/node_modules" "$clone/tools/release/node_modules"
    echo /tools/release/node_modules >> "$clone/.git/info/exclude"  # not an untracked file to release.sh
  fi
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

signer_of() {  # FILE: the SHA-256 fingerprint of the certificate its signature names as the signer;
  # the certificates the signature carries go to $scratch/carried.pem
  python3 - "$1" "$scratch/signature" "$scratch/carried.pem" <<'PY'
import os, re, subprocess, sys
path, work, carried = sys.argv[1:]
if os.path.exists(work):
    os.unlink(work)  # osslsigncode does not overwrite
def run(*command, data=None):
    return subprocess.run(command, input=data, capture_output=True, check=True).stdout
try:
    run("osslsigncode", "extract-signature", "-in", path, "-out", work)
    printed = run("openssl", "pkcs7", "-inform", "DER", "-in", work, "-print").decode()
    # The first SignerInfo is the signature's own (a time stamp's is nested inside it).
    serial = re.search(r"signer_info:.*?serial: *(\S+)", printed, re.S).group(1)
    serial = int(serial, 0) if serial.lower().startswith("0x") else int(serial)
    pems = re.findall(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n",
                      run("openssl", "pkcs7", "-inform", "DER", "-in", work, "-print_certs"), re.S)
    found = set()
    for pem in pems:
        fields = run("openssl", "x509", "-noout", "-serial", "-fingerprint", "-sha256", data=pem).decode()
        if int(re.search(r"serial=([0-9A-Fa-f]+)", fields).group(1), 16) == serial:
            found.add(re.search(r"Fingerprint=([0-9A-Fa-f:]+)", fields).group(1).replace(":", "").lower())
except (subprocess.CalledProcessError, AttributeError, ValueError) as e:
    sys.exit(f"{path}: {e}")
if len(found) != 1:
    sys.exit(f"{path}: {len(found)} certificates match the signer's serial number")
with open(carried, "wb") as f:
    f.write(b"".join(pems))
print(found.pop())
PY
}
check_signer() {  # FILE NAME: one signature, by an expected certificate, that verifies
  local actual pin expected="" log=$scratch/verify.log roots=/etc/ssl/certs/ca-certificates.crt
  actual=$(signer_of "$1" 2>"$log") || fail "$2: cannot read the signer's certificate ($(tail -1 "$log"))"
  if [ "${#pins[@]}" -eq 0 ]; then
    fail "$2 is signed by the certificate with SHA-256 fingerprint $actual, and no signer is expected:" \
         "pin the release certificate's fingerprint in packaging/signer.sha256, or give --signer"
  fi
  for pin in "${pins[@]}"; do [ "$pin" != "$actual" ] || expected=$pin; done
  [ -n "$expected" ] ||
    fail "$2 is signed by the certificate with SHA-256 fingerprint $actual, not by the expected" \
         "$(IFS=' '; echo "${pins[*]}") ($signer_source)"
  # The chain ends in a certificate the signature carries or in one of the system's roots; what
  # is trusted is the leaf, pinned.
  [ ! -f "$roots" ] || cat "$roots" >> "$scratch/carried.pem"
  local status=0
  osslsigncode verify -in "$1" -require-leaf-hash "sha256:$expected" -CAfile "$scratch/carried.pem" \
    -ignore-crl >"$log" 2>&1 || status=$?
  local count
  count=$(sed -n 's/^Number of verified signatures: *//p' "$log")
  # A second, nested signature is verified on its own and does not change the status.
  [ "$count" = 1 ] ||
    fail "$2 carries ${count:-no readable} signatures; a release's files carry one, by the release certificate"
  if [ "$status" != 0 ] || ! grep -q '^Signature verification: ok$' "$log" || grep -q 'MISMATCH\|: failed' "$log"; then
    fail "$2: its signature does not verify (osslsigncode verify:" \
         "$(grep -m1 'MISMATCH\|: failed\|[Ee]rror' "$log" | tr -s ' \t' ' ' || echo "status $status"))"
  fi
  echo "verify-release.sh: $2: signed by the expected certificate (SHA-256 $actual), signature verified"
}
if [ "${#pins[@]}" -gt 0 ] && ! signed_exe "$dist/VelmoraUpdater.exe"; then
  fail "VelmoraUpdater.exe is not signed, but a signer is expected ($signer_source)"
fi
if [ "${#pins[@]}" -gt 0 ] && ! signed_msi "$dist/$msi"; then
  fail "$msi is not signed, but a signer is expected ($signer_source)"
fi

exe_signed=0
if signed_exe "$dist/VelmoraUpdater.exe"; then
  check_signer "$dist/VelmoraUpdater.exe" VelmoraUpdater.exe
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
  check_signer "$dist/$msi" "$msi"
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
else
  # The rebuild's bill of materials with the hashes of the released (signed) files must be the
  # released one, every other field included.
  python3 "$clone/tools/release/make-sbom.py" --rehash "$rebuilt/sbom.cdx.json" --exe "$dist/VelmoraUpdater.exe" \
    --msi "$dist/$msi" --output "$scratch/sbom.cdx.json" || fail "cannot compare the bill of materials"
  if ! cmp -s "$dist/sbom.cdx.json" "$scratch/sbom.cdx.json"; then
    diff "$scratch/sbom.cdx.json" "$dist/sbom.cdx.json" >&2 || true
    fail "sbom.cdx.json differs from the rebuild's beyond the signed files' hashes (above: rebuild < > released)"
  fi
  echo "verify-release.sh: sbom.cdx.json: the rebuild's, with the signed files' hashes"
fi
echo "verify-release.sh: $dist is what commit $commit builds"
