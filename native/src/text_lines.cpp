#include "qorvex/native/text_lines.hpp"

#include <cstring>

namespace qorvex::native {

namespace {

const char* find(const char* from, const char* end, char c) {
  const void* at = std::memchr(from, c, static_cast<std::size_t>(end - from));
  return at != nullptr ? static_cast<const char*>(at) : end;
}

}  // namespace

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  const char* p = text.data();
  const char* const end = p + text.size();
  // The next "\n" and the next "\r" at or after p, each searched again only
  // once p has passed it, so a text of lone "\r" ends stays linear.
  const char* nl = find(p, end, '\n');
  const char* cr = find(p, end, '\r');
  while (p < end) {
    if (nl < p) nl = find(p, end, '\n');
    if (cr < p) cr = find(p, end, '\r');
    const char* stop = nl < cr ? nl : cr;
    lines.emplace_back(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    p = (*stop == '\r' && stop + 1 < end && stop[1] == '\n') ? stop + 2 : stop + 1;
  }
  return lines;
}

bool last_line_open(std::string_view text) {
  return !text.empty() && text.back() != '\n' && text.back() != '\r';
}

}  // namespace qorvex::native
