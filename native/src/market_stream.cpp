/*
 * Builds the stream's address with its credentials and produces versions of addresses and log text
 * with those credentials masked. Encoded query parts are appended to an address for connecting.
 * For display, known credential parameters are blanked by name, while free text is searched for
 * the secret values themselves in the forms they may take.
 */
#include "qorvex/native/market_stream.hpp"

#include <algorithm>
#include <cstdint>

#include "qorvex/native/http.hpp"

namespace qorvex::native::market {

// ---- address and credentials ------------------------------------------------

std::string percent_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Works on bytes, so a space becomes %20 and é becomes %C3%A9. The unsigned type keeps the hex
  // index within 0 to 15 for bytes above 127.
  for (unsigned char c : value) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string credential_query(const StreamCredentials& c) {
  // A complete key pair wins over the token. If either key is empty, the token is used, and an
  // empty token gives an empty query.
  if (!c.api_key.empty() && !c.secret_key.empty()) {
    return "api_key=" + percent_encode(c.api_key) + "&secret_key=" + percent_encode(c.secret_key);
  }
  return token_query(c.token);
}

std::string token_query(std::string_view token) {
  if (token.empty()) return {};
  return "token=" + percent_encode(token);
}

std::string append_query(std::string_view address, std::string_view query) {
  std::string out(address);
  if (query.empty()) return out;
  out.push_back(address.find('?') != std::string_view::npos ? '&' : '?');
  out.append(query);
  return out;
}

std::string display_address(std::string_view given) {
  const std::string without_user = http::redact_url(given);
  std::string_view address = without_user;
  std::size_t q = address.find('?');
  if (q == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, q + 1));
  std::string_view query = address.substr(q + 1);
  std::string_view fragment;
  // The fragment is set aside first so that masking the last parameter does not swallow it:
  // ?token=abc#top becomes ?token=***#top.
  if (std::size_t h = query.find('#'); h != std::string_view::npos) {
    fragment = query.substr(h);
    query = query.substr(0, h);
  }
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    // Without a further ampersand amp is npos, so substr takes the whole remainder and the loop
    // ends below.
    std::string_view part = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    std::size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    if (eq != std::string_view::npos && (name == "token" || name == "api_key" || name == "secret_key")) {
      out.append(name);
      out.append("=***");
    } else {
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  out.append(fragment);
  return out;
}

namespace {

void replace_all(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), with);
    // Stepping past the replacement keeps the search finite even when the replacement contains the
    // needle, such as a needle of * replaced by ***.
    at += with.size();
  }
}

// RFC 4648 base64 with padding, as the connection library writes the
// credentials of a Basic authorization.
std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // A group of n bytes yields n + 1 digits and padding for the rest, so the single byte M
    // becomes TQ==.
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? digits[(v >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

}  // namespace

std::string redact(std::string_view text, std::string_view credentialed_address, std::string_view shown_address,
                   const StreamCredentials& c) {
  std::string out(text);
  // The whole address goes first, because masking a secret inside it would stop it from matching.
  if (credentialed_address != shown_address) replace_all(out, credentialed_address, shown_address);
  // A password in the address: its user information as written, and as the
  // Basic authorization that the connection library sends (and logs at
  // debug level) for it.
  if (auto info = http::url_user_info(credentialed_address); info && !info->empty()) {
    replace_all(out, base64(*info), "***");
    replace_all(out, *info, "***");
  }
  for (const std::string* secret : {&c.secret_key, &c.api_key, &c.token}) {
    if (secret->empty()) continue;
    replace_all(out, *secret, "***");
    // A secret may appear raw or as it was written into the query. The second pass is skipped when
    // encoding changes nothing.
    std::string encoded = percent_encode(*secret);
    if (encoded != *secret) replace_all(out, encoded, "***");
  }
  return out;
}

}  // namespace qorvex::native::market
