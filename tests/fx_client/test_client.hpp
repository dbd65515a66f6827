// A client of the self-hosted platform aimed at a loopback fake: its base address, the test
// setting that lets plain http through, and a short request time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "fx_client/client.hpp"

namespace kestrin::fx_client::test {

inline FxClient client_for(const std::string& base_url, const std::string& token = "tok-123",
                           std::shared_ptr<platform::ChildRegistry> children = nullptr,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  FxPlatformSettings settings;
  settings.base_url = base_url;
  settings.request_timeout = timeout;
  auto client = make_fx_client("fx.example.com", Secret(token), settings, std::move(children), {});
  if (!client) throw std::runtime_error(client.error());
  return std::move(*client);
}

}  // namespace kestrin::fx_client::test
