/*
 * Keeps one path per process in function-local statics, built on first use, so calls during the
 * static initialisation of other files find them ready.
 */
#include "common/app_data.hpp"

#include <mutex>

namespace kestrin {
namespace {

std::mutex& app_data_mutex() {
  static std::mutex mu;
  return mu;
}

std::string& app_data_value() {
  static std::string value;
  return value;
}

}  // namespace

void set_app_data_path(std::string path) {
  std::lock_guard lock(app_data_mutex());
  app_data_value() = std::move(path);
}

std::string app_data_path() {
  std::lock_guard lock(app_data_mutex());
  return app_data_value();
}

}  // namespace kestrin
