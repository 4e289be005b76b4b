// Tests only: a stand-in for the model hub's listing route on loopback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "http/router.h"
#include "http/server.h"

namespace zo::tui::testing {

// A stand-in for the hub's listing on loopback: each page answers with `pages[i]` and a Link
// to page i + 1 while there is one (or `link_override` when set).
class FakeHub {
 public:
  explicit FakeHub(std::vector<std::string> pages, int status = 200) : pages_(std::move(pages)), status_(status) {
    auto router = std::make_shared<http::Router>();
    router->get("/api/models", [this](http::Request& req) {
      base::MutexLock lock(mu_);
      queries_.push_back(req.query.value_or(""));
      auth_ = std::string(req.headers.get("authorization").value_or(""));
      std::size_t page = 0;
      if (auto q = req.query; q && q->find("page=") != std::string::npos)
        page = std::stoul(q->substr(q->find("page=") + 5));
      http::Response r = http::Response::json(status_, page < pages_.size() ? pages_[page] : "[]");
      std::string next =
          link_override.empty() && page + 1 < pages_.size()
              ? "<" + base_url() + "/api/models?author=Quorvane&page=" + std::to_string(page + 1) + ">; rel=\"next\""
              : link_override;
      if (!next.empty()) r.headers.set("link", next);
      return r;
    });
    server_ = std::move(*http::Server::start(http::ServerOptions{}, router));
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::size_t requests() {
    base::MutexLock lock(mu_);
    return queries_.size();
  }
  std::string auth() {
    base::MutexLock lock(mu_);
    return auth_;
  }
  std::string link_override;

 private:
  std::vector<std::string> pages_;
  int status_;
  base::Mutex mu_;
  std::vector<std::string> queries_ ZO_GUARDED_BY(mu_);
  std::string auth_ ZO_GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_;
};

}  // namespace zo::tui::testing
