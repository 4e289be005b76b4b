// Test fixture for the flat interface: collects the messages the error handler reports during
// one test and hands the process back to the wrappers' recording handler afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mlx_sys/error.h"
#include "mlx_sys/zo_shim.h"

namespace mlx_sys {

class ShimErrorCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    seen_list() = &seen_;
    mlx_set_error_handler(collect, nullptr, nullptr);
  }
  void TearDown() override {
    mlx_set_error_handler(recording_error_handler, nullptr, nullptr);
    seen_list() = nullptr;
  }
  // The last message reported, or "<none>".
  std::string last() const { return seen_.empty() ? std::string("<none>") : seen_.back(); }
  // The handler SetUp installs; tests that replace the handler can install it again.
  static void collect(const char* msg, void*) {
    if (seen_list()) seen_list()->push_back(msg);
  }
  std::vector<std::string> seen_;

 private:
  static std::vector<std::string>*& seen_list() {
    static std::vector<std::string>* list = nullptr;
    return list;
  }
};

// A float32 array of `v` with `shape`, made through the flat interface.
inline mlx_array make_f32_array(std::vector<float> v, std::vector<int> shape) {
  return mlx_array_new_data(v.data(), shape.data(), int(shape.size()), 10);
}

}  // namespace mlx_sys
