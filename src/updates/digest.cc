/*
 * Wraps one mbedTLS digest context in a move-only object, so every exit path frees it. The order
 * is start, any number of updates, then one finish; digestOf runs that sequence over a list of
 * pieces and stops at the first error.
 */
#include "updates/digest.h"

namespace vornelle {

void MessageDigest::FreeContext::operator()(mbedtls_md_context_t* context) const {
  mbedtls_md_free(context);
  delete context;
}

Result<MessageDigest> MessageDigest::start(mbedtls_md_type_t type) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(type);
  if (info == nullptr) return Error("hash not available");
  ContextPointer context(new mbedtls_md_context_t);
  // Init comes before the first call that can fail: FreeContext runs on each early return, and
  // mbedtls_md_free needs an initialised context.
  mbedtls_md_init(context.get());
  if (mbedtls_md_setup(context.get(), info, 0) != 0 || mbedtls_md_starts(context.get()) != 0) {
    return Error("hash not available");
  }
  return MessageDigest(std::move(context), info);
}

Status MessageDigest::update(std::string_view bytes) {
  if (mbedtls_md_update(context_.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size()) != 0) {
    return Error("hash failed");
  }
  return okStatus();
}

Result<std::string> MessageDigest::finish() {
  // The algorithm sets the length, 32 bytes for SHA-256.
  std::string out(mbedtls_md_get_size(info_), '\0');
  if (mbedtls_md_finish(context_.get(), reinterpret_cast<unsigned char*>(out.data())) != 0) {
    return Error("hash failed");
  }
  return out;
}

Result<std::string> digestOf(mbedtls_md_type_t type,
                             std::initializer_list<std::string_view> pieces) {
  auto digest = MessageDigest::start(type);
  if (!digest) return digest.error();
  for (std::string_view piece : pieces) VN_TRY(digest->update(piece));
  return digest->finish();
}

}  // namespace vornelle
