/*
 * Splits, joins and checks slash-separated paths purely as text, without asking the file system.
 */
#include "qorvex/native/paths.hpp"

namespace qorvex::native {

std::string path_dirname(std::string_view path) {
  const size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return {};
  std::string_view head = path.substr(0, cut + 1);
  // A head of slashes alone is kept: "//a" gives "//", while "a//b" gives "a".
  if (head.find_first_not_of('/') == std::string_view::npos) return std::string(head);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

std::string path_join(std::string_view head, std::string_view tail) {
  // An absolute tail discards the head.
  if (!tail.empty() && tail.front() == '/') return std::string(tail);
  std::string out(head);
  // An empty tail still gets the separator: "a" and "" give "a/".
  if (!out.empty() && out.back() != '/') out += '/';
  out += tail;
  return out;
}

bool is_single_name(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qorvex::native
