/*
 * Fills buffers with random bytes from the kernel's getrandom and writes sixteen such bytes as the
 * text of a version 4 UUID.
 */
#include "qorvex/native/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace qorvex::native {

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // A call may deliver fewer bytes than asked, so the loop goes on with the remainder.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string uuid4_text() {
  std::uint8_t b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int k = 0; k < 16; ++k) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += hex[b[k] >> 4];
    out += hex[b[k] & 0x0F];
  }
  return out;
}

}  // namespace qorvex::native
