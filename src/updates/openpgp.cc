/*
 * Parses the small part of OpenPGP needed to check a detached RSA signature over a binary
 * document, and leaves the arithmetic to mbedTLS. Armoured text goes through dearmor to packet
 * bytes, which readPublicKey and readSignature turn into plain structs; issuedBy tells whether a
 * signature names a key, and verify does the check. The two are separate, and verify does not ask
 * about the issuer itself. Parsing is strict: lengths must fit, leftover octets in a key or
 * signature body are refused, and one malformed field fails the whole input. The views Reader
 * hands out point into the caller's bytes, while the resulting structs own copies.
 */
#include "updates/openpgp.h"

#include <mbedtls/md.h>
#include <mbedtls/rsa.h>
#include <mbedtls/version.h>

#include <array>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "updates/digest.h"

namespace vornelle::openpgp {
namespace {

constexpr uint8_t kTagSignature = 2;
constexpr uint8_t kTagPublicKey = 6;
constexpr uint8_t kTagMarker = 10;
constexpr uint8_t kRsa = 1;
constexpr uint8_t kRsaSignOnly = 3;
constexpr uint8_t kBinaryDocument = 0x00;
constexpr uint8_t kSubpacketCreated = 2;
constexpr uint8_t kSubpacketIssuer = 16;
constexpr uint8_t kSubpacketIssuerFingerprint = 33;
constexpr size_t kMinRsaBits = 2048;
constexpr size_t kMaxRsaBits = 8192;

Error malformed(std::string_view what) { return Error("malformed OpenPGP " + std::string(what)); }

// A cursor over bytes that never reads past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }
  size_t size() const { return rest_.size(); }
  std::string_view rest() const { return rest_; }

  // Big-endian, at most four octets for the result to fit. A short input consumes nothing, and the
  // empty optional lets a caller make several reads in a row and test them together.
  std::optional<uint32_t> number(size_t octets) {
    if (rest_.size() < octets) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 0; i < octets; ++i) value = (value << 8) | static_cast<uint8_t>(rest_[i]);
    rest_.remove_prefix(octets);
    return value;
  }
  std::optional<std::string_view> bytes(size_t count) {
    if (rest_.size() < count) return std::nullopt;
    std::string_view out = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return out;
  }
  // A multiprecision integer: a bit count and the big-endian octets, which
  // must not start with a zero octet.
  std::optional<std::string_view> mpi() {
    auto bits = number(2);
    if (!bits || *bits == 0) return std::nullopt;
    // Rounds bits up to octets: 2041 to 2048 bits all take 256. A count of 0 has been refused
    // above, so there is always a first octet to look at below.
    auto value = bytes((*bits + 7) / 8);
    if (!value || static_cast<uint8_t>(value->front()) == 0) return std::nullopt;
    return value;
  }

 private:
  std::string_view rest_;
};

struct Packet {
  uint8_t tag = 0;
  // A view into the bytes the Reader was given, so it is valid only as long as they are.
  std::string_view body;
};

// One packet of either header format; partial and indeterminate lengths are
// refused (neither keys nor signatures use them).
Result<Packet> nextPacket(Reader* in) {
  auto header = in->number(1);
  // The top bit is set in every packet header, and the next one chooses the newer format.
  if (!header || (*header & 0x80) == 0) return malformed("packet header");
  Packet out;
  std::optional<uint32_t> length;
  if (*header & 0x40) {
    out.tag = static_cast<uint8_t>(*header & 0x3f);
    auto first = in->number(1);
    if (!first) return malformed("packet length");
    if (*first < 192) {
      length = *first;
    } else if (*first < 224) {
      auto second = in->number(1);
      // Two octets continue where one stops: 192, 0 means 192, and 193, 10 means (1 << 8) + 10 +
      // 192 = 458. If the second octet is missing, `length` stays empty and is refused after the
      // branches.
      if (second) length = ((*first - 192) << 8) + *second + 192;
    } else if (*first == 255) {
      length = in->number(4);
    } else {
      return malformed("packet length");
    }
  } else {
    // The older format puts the tag in four bits and the width of the length in the last two. For
    // 0x99 the tag is 6, a public key, and type 1 says that two length octets follow.
    out.tag = static_cast<uint8_t>((*header >> 2) & 0x0f);
    const uint32_t type = *header & 0x03;
    if (type == 3) return malformed("packet length");
    length = in->number(type == 0 ? 1 : type == 1 ? 2 : 4);
  }
  if (!length) return malformed("packet length");
  auto body = in->bytes(*length);
  if (!body) return malformed("packet length");
  out.body = *body;
  return out;
}

mbedtls_md_type_t mdType(HashAlgorithm hash) {
  switch (hash) {
    case HashAlgorithm::sha256:
      return MBEDTLS_MD_SHA256;
    case HashAlgorithm::sha384:
      return MBEDTLS_MD_SHA384;
    case HashAlgorithm::sha512:
      return MBEDTLS_MD_SHA512;
  }
  // Reached only by a value outside the enumeration; MessageDigest::start then finds no such hash
  // and fails.
  return MBEDTLS_MD_NONE;
}

uint32_t crc24(std::string_view bytes) {
  uint32_t crc = 0xB704CEu;
  for (char c : bytes) {
    // Each octet enters at the top of the 24 bits and is shifted out bit by bit. The polynomial
    // has bit 24 set itself, so the xor clears the bit that overflowed.
    crc ^= static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000u) crc ^= 0x1864CFBu;
    }
  }
  return crc & 0xFFFFFFu;
}

// Drops the carriage return of CRLF text and trailing blanks, so that the exact comparisons in
// dearmor hold.
std::string_view trimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// The subpackets of one area; `hashed` says whether they are covered by the
// signature (only then do they count, but for the issuer hints).
Status readSubpackets(std::string_view area, bool hashed, Signature* out, bool* created) {
  Reader in(area);
  while (!in.empty()) {
    // The loop condition promises one octet, so this optional always has a value.
    auto first = in.number(1);
    std::optional<uint32_t> length;
    if (*first < 192) {
      length = *first;
    } else if (*first < 255) {
      // Unlike packets, subpackets use the two-octet form for every first octet up to 254.
      auto second = in.number(1);
      if (second) length = ((*first - 192) << 8) + *second + 192;
    } else {
      length = in.number(4);
    }
    // The length counts the type octet, so 0 is impossible, and body->front() below relies on
    // that.
    if (!length || *length == 0) return malformed("subpacket");
    auto body = in.bytes(*length);
    if (!body) return malformed("subpacket");
    // The top bit of the type octet is the critical flag, the other seven are the type.
    const auto type = static_cast<uint8_t>(body->front() & 0x7f);
    const bool critical = (body->front() & 0x80) != 0;
    std::string_view data = body->substr(1);
    if (type == kSubpacketCreated && data.size() == 4) {
      if (hashed) *created = true;
    } else if (type == kSubpacketIssuer && data.size() == 8) {
      // The first hint wins. readSignature reads the hashed area first, so an unhashed hint only
      // fills a gap.
      if (out->issuerKeyId.empty()) out->issuerKeyId = std::string(data);
    } else if (type == kSubpacketIssuerFingerprint && data.size() == 21 && data.front() == 4) {
      if (out->issuerFingerprint.empty()) out->issuerFingerprint = std::string(data.substr(1));
    } else if (critical && hashed) {
      // RFC 4880 5.2.3.1: an unknown critical subpacket makes the signature invalid.
      return Error("OpenPGP signature with an unknown critical subpacket");
    }
  }
  return okStatus();
}

}  // namespace

Result<std::string> dearmor(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(trimLine(text.substr(0, end)));
    // The last line may lack its newline; npos then means that everything has been taken.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  size_t at = 0;
  while (at < lines.size() && lines[at].rfind("-----BEGIN PGP ", 0) != 0) ++at;
  if (at == lines.size()) return malformed("armour");
  const std::string_view begin = lines[at++];
  // The prefix is 15 characters and the closing dashes 5, so 20 is the least for which the length
  // below does not wrap. For "-----BEGIN PGP SIGNATURE-----", 29 characters long, the kind is the
  // 9 in between.
  if (begin.size() < 20 || begin.substr(begin.size() - 5) != "-----") return malformed("armour");
  const std::string kind(begin.substr(15, begin.size() - 20));
  // Armour headers ("Key: value") end at the first empty line.
  size_t headers = at;
  while (headers < lines.size() && lines[headers].find(": ") != std::string_view::npos) ++headers;
  // With headers an empty line must follow them; without any, one empty line is skipped if it is
  // there.
  if (headers > at) {
    if (headers == lines.size() || !lines[headers].empty()) return malformed("armour");
    at = headers + 1;
  } else if (at < lines.size() && lines[at].empty()) {
    ++at;
  }
  std::string body;
  std::optional<std::string_view> checksum;
  for (; at < lines.size(); ++at) {
    const std::string_view line = lines[at];
    // The end must name the same kind as the beginning. Text after it is not looked at.
    if (line == "-----END PGP " + kind + "-----") {
      auto bytes = base64Decode(body);
      if (!bytes || bytes->empty()) return malformed("armour");
      if (checksum) {
        auto crc = base64Decode(*checksum);
        if (!crc || crc->size() != 3) return malformed("armour checksum");
        const uint32_t expected = (static_cast<uint32_t>(static_cast<uint8_t>((*crc)[0])) << 16) |
                                  (static_cast<uint32_t>(static_cast<uint8_t>((*crc)[1])) << 8) |
                                  static_cast<uint8_t>((*crc)[2]);
        if (expected != crc24(*bytes)) return Error("OpenPGP armour checksum mismatch");
      }
      return bytes;
    }
    // Nothing but the end line may follow a checksum, not even an empty line.
    if (checksum) return malformed("armour");
    // Base64 has '=' only as padding at the end of a group, so a line that starts with it is taken
    // as the checksum.
    if (!line.empty() && line.front() == '=') {
      checksum = line.substr(1);
    } else {
      body.append(line);
    }
  }
  return malformed("armour");
}

Result<PublicKey> readPublicKey(std::string_view packets) {
  Reader in(packets);
  // Only the first packet is read; user IDs and subkeys after it are ignored.
  auto first = nextPacket(&in);
  if (!first) return first.error();
  if (first->tag != kTagPublicKey) return malformed("public key");
  Reader key(first->body);
  auto version = key.number(1);
  auto created = key.number(4);
  auto algorithm = key.number(1);
  // The fields were read in order without stopping, so a body that ran out at one of them is
  // caught here.
  if (!version || *version != 4 || !created || !algorithm) return malformed("public key");
  if (*algorithm != kRsa && *algorithm != kRsaSignOnly) {
    return Error("OpenPGP key is not an RSA signing key");
  }
  auto modulus = key.mpi();
  auto exponent = key.mpi();
  if (!modulus || !exponent || !key.empty()) return malformed("public key");
  // Counted in whole octets, so a 2041-bit modulus passes as 2048.
  const size_t bits = modulus->size() * 8;
  if (bits < kMinRsaBits || bits > kMaxRsaBits + 7) return Error("OpenPGP RSA key size refused");

  // A version 4 fingerprint is SHA-1 over 0x99, the body's length in two octets, and the body. A
  // 2048-bit key with a three-octet exponent has a body of 269 octets, so the prefix is 99 01 0D.
  const std::string lengthPrefix{'\x99', static_cast<char>(first->body.size() >> 8),
                                 static_cast<char>(first->body.size() & 0xff)};
  auto fingerprint = digestOf(MBEDTLS_MD_SHA1, {lengthPrefix, first->body});
  if (!fingerprint) return fingerprint.error();
  return PublicKey{std::string(*modulus), std::string(*exponent), std::move(*fingerprint)};
}

Result<Signature> readSignature(std::string_view packets) {
  Reader in(packets);
  std::optional<Packet> found;
  while (!in.empty()) {
    auto next = nextPacket(&in);
    if (!next) return next.error();
    // Marker packets carry no meaning and are skipped. Exactly one signature may remain: a second
    // one is refused rather than ignored, so there is no doubt about which was checked.
    if (next->tag == kTagMarker) continue;
    if (next->tag != kTagSignature || found) return malformed("detached signature");
    found = *next;
  }
  if (!found) return malformed("detached signature");

  Reader body(found->body);
  auto version = body.number(1);
  auto type = body.number(1);
  auto algorithm = body.number(1);
  auto hash = body.number(1);
  auto hashedLength = body.number(2);
  if (!version || *version != 4 || !type || !algorithm || !hash || !hashedLength) {
    return malformed("signature");
  }
  if (*type != kBinaryDocument) return Error("OpenPGP signature is not one of a binary document");
  if (*algorithm != kRsa && *algorithm != kRsaSignOnly) {
    return Error("OpenPGP signature is not an RSA signature");
  }
  // In OpenPGP 8, 9 and 10 are SHA-256, SHA-384 and SHA-512. The test must come before the cast to
  // HashAlgorithm below.
  if (*hash < 8 || *hash > 10) return Error("OpenPGP signature hash refused");
  auto hashed = body.bytes(*hashedLength);
  if (!hashed) return malformed("signature");
  auto unhashedLength = body.number(2);
  if (!unhashedLength) return malformed("signature");
  auto unhashed = body.bytes(*unhashedLength);
  auto start = body.bytes(2);
  auto value = body.mpi();
  if (!unhashed || !start || !value || !body.empty()) return malformed("signature");

  Signature out;
  out.hash = static_cast<HashAlgorithm>(*hash);
  // The hash covers the body from its version octet to the end of the hashed subpackets: four
  // single octets, the two of the length, then the area itself.
  out.hashedPart = std::string(found->body.substr(0, 6 + *hashedLength));
  bool created = false;
  VN_TRY(readSubpackets(*hashed, true, &out, &created));
  VN_TRY(readSubpackets(*unhashed, false, &out, &created));
  if (!created) return Error("OpenPGP signature without a creation time");
  out.hashStart = std::string(*start);
  out.value = std::string(*value);
  return out;
}

bool issuedBy(const Signature& sig, const PublicKey& key) {
  if (!sig.issuerFingerprint.empty()) return sig.issuerFingerprint == key.fingerprint;
  // A key ID is the last 8 octets of the 20-octet fingerprint, hence the 12. It is used only when
  // no fingerprint is given, and a signature with neither hint matches no key.
  return sig.issuerKeyId.size() == 8 &&
         sig.issuerKeyId == std::string_view(key.fingerprint).substr(12);
}

Status verify(const PublicKey& key, const Signature& sig, std::string_view document) {
  const mbedtls_md_type_t type = mdType(sig.hash);
  const size_t hashedLength = sig.hashedPart.size();
  // The closing part of a version 4 hash: the version, 0xFF and the length of the hashed part in
  // four big-endian octets. With 29 octets of subpackets that length is 6 + 29 = 35, written 00 00
  // 00 23.
  const std::string trailer{'\x04',
                            '\xff',
                            static_cast<char>((hashedLength >> 24) & 0xff),
                            static_cast<char>((hashedLength >> 16) & 0xff),
                            static_cast<char>((hashedLength >> 8) & 0xff),
                            static_cast<char>(hashedLength & 0xff)};
  auto hash = digestOf(type, {document, sig.hashedPart, trailer});
  if (!hash) return hash.error();
  const Error bad("OpenPGP signature does not match");
  // The signature carries the first two octets of its hash, so a wrong document is mostly turned
  // away before any RSA work. A match here proves nothing yet.
  if (hash->compare(0, 2, sig.hashStart) != 0) return bad;
  // Also keeps the subtraction that sizes the padding from wrapping.
  if (sig.value.size() > key.modulus.size()) return bad;

  mbedtls_rsa_context rsa;
#if MBEDTLS_VERSION_MAJOR >= 3
  // From version 3 on, init takes no padding mode and starts with PKCS #1 v1.5, which the older
  // call has to name.
  mbedtls_rsa_init(&rsa);
#else
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
#endif
  // Placed right after init, so that each return below frees the context.
  Cleanup release([&] { mbedtls_rsa_free(&rsa); });
  const auto* n = reinterpret_cast<const unsigned char*>(key.modulus.data());
  const auto* e = reinterpret_cast<const unsigned char*>(key.exponent.data());
  // Only modulus and exponent are given, the private parts being null. The import does not judge
  // them; complete and check_pubkey do.
  if (mbedtls_rsa_import_raw(&rsa, n, key.modulus.size(), nullptr, 0, nullptr, 0, nullptr, 0, e,
                             key.exponent.size()) != 0 ||
      mbedtls_rsa_complete(&rsa) != 0 || mbedtls_rsa_check_pubkey(&rsa) != 0) {
    return Error("OpenPGP RSA key refused");
  }
  // The integer drops leading zero octets; PKCS #1 wants the key's full width.
  std::string padded(key.modulus.size() - sig.value.size(), '\0');
  // mbedTLS reads as many octets as the modulus has and is told no length. For a 256-octet
  // modulus, a value of 255 octets gets one zero in front.
  padded += sig.value;
  const auto* digestBytes = reinterpret_cast<const unsigned char*>(hash->data());
  const auto* signatureBytes = reinterpret_cast<const unsigned char*>(padded.data());
#if MBEDTLS_VERSION_MAJOR >= 3
  const int checked = mbedtls_rsa_pkcs1_verify(&rsa, type, static_cast<unsigned>(hash->size()),
                                               digestBytes, signatureBytes);
#else
  const int checked =
      mbedtls_rsa_pkcs1_verify(&rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, type,
                               static_cast<unsigned>(hash->size()), digestBytes, signatureBytes);
#endif
  return checked == 0 ? okStatus() : Status(bad);
}

std::string hexUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // Made unsigned first, as a negative char would give a negative index. 0xAF yields "AF".
    const auto b = static_cast<uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace vornelle::openpgp
