# shellcheck shell=bash
# Signing shared by the macOS build scripts, sourced by them: the hardened
# runtime and a fixed identifier, then a check of the signature as macOS will
# see it.

# sign_and_check <identity> <identifier> <binary>
# The identity "-" signs ad hoc.
sign_and_check() {
  local identity=$1 identifier=$2 binary=$3 timestamp=--timestamp details
  # An ad-hoc signature has no certificate for a timestamp to vouch for.
  if [ "$identity" = - ]; then timestamp=--timestamp=none; fi
  # No entitlements are given, so none of those keyward's parent check or
  # notarisation refuse can slip in; neither program needs any.
  codesign --force "$timestamp" --options runtime \
    --identifier "$identifier" \
    --sign "$identity" "$binary"

  # --verify passes any valid signature; what is embedded also needs its
  # identifier and the hardened runtime: keyward checks both on itself and
  # refuses every parent without them, and notarisation refuses code without
  # the runtime.
  codesign --verify --strict --verbose=2 "$binary"
  details=$(codesign -d --verbose=2 "$binary" 2>&1)
  if ! grep -qx "Identifier=$identifier" <<<"$details"; then
    echo "$(basename "$0"): $binary is not signed as $identifier" >&2
    exit 1
  fi
  if ! grep -Eq '^CodeDirectory .*flags=0x[0-9a-f]+\([^)]*runtime' <<<"$details"; then
    echo "$(basename "$0"): $binary is not signed with the hardened runtime" >&2
    exit 1
  fi
  # Notarisation also wants a secure timestamp from a real identity.
  if [ "$identity" != - ] && ! grep -q '^Timestamp=' <<<"$details"; then
    echo "$(basename "$0"): $binary has no secure timestamp" >&2
    exit 1
  fi
}
