#include "http/message.h"

namespace zo::http {

Request::Request(std::string m, std::string t, std::string b) : method(std::move(m)) {
  set_target(std::move(t));
  body_ = std::move(b);
}

void Request::set_target(std::string new_target) {
  target = std::move(new_target);
  size_t q = target.find('?');
  if (q == std::string::npos) {
    path = target;
    query.reset();
  } else {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

base::Result<std::string_view, BodyError> Request::body() {
  if (!body_ && !body_error_) {
    if (reader_) {
      auto r = reader_->read(body_limit);
      reader_.reset();
      if (r.ok()) {
        body_ = std::move(r).value();
      } else {
        body_error_ = std::move(r).error();
      }
    } else {
      body_.emplace();
    }
  }
  if (body_error_) return base::err(*body_error_);
  // A body already in memory obeys the limit too, so in-process dispatch answers like the wire.
  if (body_->size() > body_limit) return base::err(BodyError{413, "length limit exceeded"});
  return std::string_view(*body_);
}

void Request::set_body_reader(std::unique_ptr<BodyReader> reader) {
  body_.reset();
  body_error_.reset();
  reader_ = std::move(reader);
}

void Request::set_body(std::string b) {
  reader_.reset();
  body_error_.reset();
  body_ = std::move(b);
}

Response Response::empty(int status) { return Response(status); }

Response Response::text(int status, std::string body) {
  Response r(status);
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r(status);
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::streaming(int status, std::string content_type, std::shared_ptr<StreamReceiver> receiver) {
  Response r(status);
  r.headers.set("content-type", std::move(content_type));
  r.stream = std::move(receiver);
  return r;
}

}  // namespace zo::http
