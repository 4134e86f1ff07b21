#ifndef QZ_LIB_DIGEST_H_
#define QZ_LIB_DIGEST_H_

// Digests of queued bytes, so that a row can be recognised by what it carried.

#include <string>
#include <string_view>

namespace Digest {

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits. Throws
// std::runtime_error only when the crypto library itself fails.
std::string sha256_hex(std::string_view bytes);

}  // namespace Digest

#endif  // QZ_LIB_DIGEST_H_
