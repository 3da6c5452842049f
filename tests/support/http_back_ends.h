// The HTTP back ends as a test parameter, so that one suite runs over both:
// INSTANTIATE_TEST_SUITE_P(BothBackEnds, Suite, kBothHttpBackEnds, HttpBackEndName).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/kernel/transports/http/http_lib.h"

namespace sarnol::testing {

enum class HttpBackEnd { kIndy, kWinHttp };

inline const auto kBothHttpBackEnds = ::testing::Values(HttpBackEnd::kIndy, HttpBackEnd::kWinHttp);

inline std::string HttpBackEndName(const ::testing::TestParamInfo<HttpBackEnd>& param) {
  return param.param == HttpBackEnd::kIndy ? "Indy" : "WinHttp";
}

inline ComPtr<IfxHttpLib> CreateHttpLib(HttpBackEnd back_end) {
  return back_end == HttpBackEnd::kIndy ? CreateIndyHttpLib() : CreateWinHttpLib();
}

}  // namespace sarnol::testing
