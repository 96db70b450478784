// Message digests through mbedTLS, its context set up and released in one
// place: the release check sums a file piece by piece, the signature check
// sums a document, its hashed part and a trailer.
#pragma once

#include <mbedtls/md.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace vornelle {

class MessageDigest {
 public:
  // Fails when this mbedTLS lacks the algorithm.
  static Result<MessageDigest> start(mbedtls_md_type_t type);
  Status update(std::string_view bytes);
  // The digest's raw bytes; the object is spent.
  Result<std::string> finish();

 private:
  struct FreeContext {
    void operator()(mbedtls_md_context_t* context) const;
  };
  using ContextPointer = std::unique_ptr<mbedtls_md_context_t, FreeContext>;
  MessageDigest(ContextPointer context, const mbedtls_md_info_t* info)
      : context_(std::move(context)), info_(info) {}
  ContextPointer context_;
  const mbedtls_md_info_t* info_;
};

// The digest of the pieces, one after another.
Result<std::string> digestOf(mbedtls_md_type_t type,
                             std::initializer_list<std::string_view> pieces);

}  // namespace vornelle
