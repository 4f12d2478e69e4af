#pragma once
// The backend's market stream (/ws/market): the stream address with its
// credentials in the query, and keeping those credentials out of every text
// that may show them. The messages themselves are read with market_json.hpp.
//
//   StreamCredentials c{api_key, secret_key, token};     // empty: absent
//   std::string address = append_query(ws_url, credential_query(c));
//   log("Connecting to " + display_address(ws_url));
//   log("failed: " + redact(error_text, address, display_address(ws_url), c));
//
// Nothing here needs the GIL but the logger of the connection library at the
// end.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qorvex/native/export.hpp"

namespace qorvex::native::market {

// Percent-encoding of a query value: every byte outside A-Z a-z 0-9 - . _ ~
// becomes %XX (upper-case hex), so the value reaches the server as it is.
QORVEX_NATIVE_API std::string percent_encode(std::string_view value);

// What a client holds; an empty text counts as absent. `token` is taken as
// given (a client trims it before).
struct StreamCredentials {
  std::string api_key;
  std::string secret_key;
  std::string token;
};

// The credential part of the query, values percent-encoded:
// "api_key=K&secret_key=S" when both are non-empty, else "token=T" when the
// token is non-empty, else "".
QORVEX_NATIVE_API std::string credential_query(const StreamCredentials& credentials);
// Token form only (the stream source's rule): "token=T", or "".
QORVEX_NATIVE_API std::string token_query(std::string_view token);

// `address` with `query` appended after "&" when the address holds a "?"
// anywhere, after "?" otherwise; the address itself when `query` is empty.
QORVEX_NATIVE_API std::string append_query(std::string_view address, std::string_view query);

// The address as logs may show it: its user information masked as
// http::redact_url masks it ("ws://***@host/..."), and the values of its query
// parameters `token`, `api_key` and `secret_key`, when it has any, written as
// "***".
QORVEX_NATIVE_API std::string display_address(std::string_view address);

// `text` with every occurrence of the credentialed address replaced by the
// shown one, then every remaining occurrence of a credential (as given and
// percent-encoded; the address's user information as written and as the
// base64 of a Basic authorization) by "***". For log lines and error texts
// that may quote the address (the connection library's own messages do).
QORVEX_NATIVE_API std::string redact(std::string_view text, std::string_view credentialed_address,
                                     std::string_view shown_address, const StreamCredentials& credentials);

// ---- the connection library's logger (GIL held) ---------------------------------

// The logger to hand the connection library (`websockets.connect(...,
// logger=...)`): its own logger "websockets.client" behind a
// logging.LoggerAdapter whose log() checks the level first, formats the
// message as a LogRecord does (%-arguments, a lone mapping argument as the
// mapping) and writes it with redact() applied, so that its debug lines,
// which quote the request path, never show the credentials.
QORVEX_NATIVE_API pybind11::object redacting_logger(std::string_view credentialed_address,
                                                    std::string_view shown_address,
                                                    const StreamCredentials& credentials);
// The adapter class (made once; the stream modules expose it as
// `_RedactingLogger`).
QORVEX_NATIVE_API pybind11::object redacting_logger_class();

}  // namespace qorvex::native::market
