/*
 * Builds error values and reads them back: wrap() puts context above a cause, and the lookups walk
 * that list from the outermost error inward.
 */
#include "base/error.hpp"

namespace kiv {

std::string Error::chain() const {
  std::string out = message;
  for (const Error* c = cause.get(); c; c = c->cause.get()) {
    out += ": ";
    out += c->message;
  }
  return out;
}

// The search starts at this error itself; the pointer returned is valid only while the chain
// lives.
const Error* Error::find(ErrorKind k) const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->kind == k) return e;
  return nullptr;
}

bool Error::has(ErrorKind k) const { return find(k) != nullptr; }

Error make_error(std::string message) { return Error{ErrorKind::plain, 1, std::move(message), nullptr}; }

Error os_error(std::error_code ec) { return make_error(ec.message()); }

Error fatal_error(int code, std::string msg) { return Error{ErrorKind::fatal, code, std::move(msg), nullptr}; }

Error wrong_code_error() {
  return Error{ErrorKind::wrong_code, 2, "pairing failed: wrong code or tampered exchange", nullptr};
}

Error session_rejected_error() {
  return Error{ErrorKind::session_rejected, 1, "session rejected: peer key mismatch", nullptr};
}

Error replaced_error() {
  return Error{ErrorKind::replaced, 1, "another connection for this pairing took over (newest wins)", nullptr};
}

Error http_refused_error(unsigned status, std::string msg) {
  return Error{ErrorKind::http_refused, static_cast<int>(status), std::move(msg), nullptr};
}

// The new top is plain with code 1, so the cause's own kind and code are reached only through
// find().
Error wrap(Error cause, std::string context) {
  return Error{ErrorKind::plain, 1, std::move(context), std::make_shared<const Error>(std::move(cause))};
}

// wrong_code wins even beneath a fatal error with code 5: the result is 2. An http_refused code is
// an HTTP status, so 404 alone yields 1.
int exit_status(const Error& e) {
  if (e.has(ErrorKind::wrong_code)) return 2;
  if (const Error* f = e.find(ErrorKind::fatal)) return f->code;
  return 1;
}

}  // namespace kiv
