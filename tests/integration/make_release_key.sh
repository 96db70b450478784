#!/bin/sh
# Makes the OpenPGP key a test host is built with: a GnuPG home in $1 with
# one RSA signing key (no passphrase) and its public half armoured in $1/key.asc.
set -eu
home=$1
rm -rf "$home"
mkdir -p "$home"
chmod 700 "$home"
gpg --batch --quiet --homedir "$home" --passphrase '' --pinentry-mode loopback \
  --quick-gen-key "Vornelle test release key <release@test.invalid>" rsa2048 sign never
gpg --batch --quiet --homedir "$home" --armor --output "$home/key.asc" --export
gpgconf --homedir "$home" --kill gpg-agent 2>/dev/null || true
