// OpenPGP as far as checking a detached signature needs it (RFC 4880): ASCII
// armour, binary packets, a version 4 RSA public key and a version 4
// signature of a binary document made with SHA-256, SHA-384 or SHA-512.
// Everything else (other algorithms, subkeys, partial lengths, critical
// subpackets we do not know) is refused. The hashing and RSA arithmetic are
// mbedTLS's; the packet reading is ours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vornelle::openpgp {

// The bytes inside "-----BEGIN PGP <kind>-----" … "-----END PGP <kind>-----";
// the CRC-24 line, when present, must match.
Result<std::string> dearmor(std::string_view text);

struct PublicKey {
  std::string modulus;      // RSA n, big-endian, no leading zero
  std::string exponent;     // RSA e
  std::string fingerprint;  // 20 bytes: SHA-1 over the key packet
};

// The primary key of a transferable public key (binary packets): the first
// packet must be a version 4 RSA public key of 2048 to 8192 bits.
Result<PublicKey> readPublicKey(std::string_view packets);

enum class HashAlgorithm { sha256 = 8, sha384 = 9, sha512 = 10 };

struct Signature {
  HashAlgorithm hash = HashAlgorithm::sha256;
  std::string hashedPart;         // version octet through the hashed subpackets
  std::string issuerFingerprint;  // 20 bytes, or empty when not given
  std::string issuerKeyId;        // 8 bytes, or empty when not given
  std::string hashStart;          // the two leftmost octets of the hash
  std::string value;              // the RSA signature, big-endian
};

// Exactly one version 4 signature packet of a binary document (marker
// packets aside), made with RSA and one of the hashes above, with a creation
// time and no critical subpacket we do not know.
Result<Signature> readSignature(std::string_view packets);

// Whether the signature names `key` as its issuer (fingerprint, else key ID).
bool issuedBy(const Signature& sig, const PublicKey& key);

// Checks that `sig` is `key`'s signature over `document`.
Status verify(const PublicKey& key, const Signature& sig, std::string_view document);

// Uppercase hexadecimal, as fingerprints are shown.
std::string hexUpper(std::string_view bytes);

}  // namespace vornelle::openpgp
