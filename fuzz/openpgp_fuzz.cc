// The OpenPGP reader: armour, public keys and detached signatures. The first
// byte picks what the rest is read as. Accepted input has the shape the
// checks after it rely on, armour round-trips, and nothing the fuzzer makes
// verifies as a signature of the built-in release key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "check.h"
#include "updates/openpgp.h"
#include "updates/tools_settings.h"

namespace {

using namespace vornelle;

const openpgp::PublicKey& releaseKey() {
  static const openpgp::PublicKey key = [] {
    auto bytes = openpgp::dearmor(toolsSettings::signingKey());
    FUZZ_CHECK(bytes.ok());
    auto parsed = openpgp::readPublicKey(*bytes);
    FUZZ_CHECK(parsed.ok());
    return *parsed;
  }();
  return key;
}

void checkArmour(std::string_view text) {
  auto bytes = openpgp::dearmor(text);
  if (!bytes) return;
  FUZZ_CHECK(!bytes->empty());
  std::string again = "-----BEGIN PGP MESSAGE-----\n\n";
  const std::string body = base64Encode(*bytes);
  for (size_t at = 0; at < body.size(); at += 64) again += body.substr(at, 64) + "\n";
  again += "-----END PGP MESSAGE-----\n";
  auto reread = openpgp::dearmor(again);
  FUZZ_CHECK(reread.ok() && *reread == *bytes);
}

void checkKey(std::string_view packets) {
  auto key = openpgp::readPublicKey(packets);
  if (!key) return;
  FUZZ_CHECK(key->fingerprint.size() == 20);
  FUZZ_CHECK(key->modulus.size() >= 256 && key->modulus.size() <= 1025);
  FUZZ_CHECK(key->modulus.front() != '\0' && !key->exponent.empty());
}

void checkSignature(std::string_view packets) {
  auto sig = openpgp::readSignature(packets);
  if (!sig) return;
  FUZZ_CHECK(sig->hashedPart.size() >= 6 && sig->hashedPart.front() == '\x04');
  FUZZ_CHECK(sig->hashStart.size() == 2 && !sig->value.empty());
  FUZZ_CHECK(sig->issuerFingerprint.empty() || sig->issuerFingerprint.size() == 20);
  FUZZ_CHECK(sig->issuerKeyId.empty() || sig->issuerKeyId.size() == 8);
  FUZZ_CHECK(!openpgp::verify(releaseKey(), *sig, "a document").ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkArmour(rest);
      break;
    case 1:
      checkKey(rest);
      break;
    default:
      checkSignature(rest);
      break;
  }
  return 0;
}
