// The design flow: open a project in a dental CAD program, wait until the
// user closes it, and bring the new result files to the cloud or the
// offline queue.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "apphandle/app_handle.hpp"
#include "model/records.hpp"
#include "runtime/runtime.hpp"

namespace pellam::integration::design {

inline constexpr std::string_view kLogTarget = "desktop_lib::integration::design";

std::expected<void, std::string> design(const AppHandlePtr& app, const model::AuthProjectMsg& msg);

namespace detail {
// The pause after the CAD program ends (2 s); tests shorten it.
void set_pause(runtime::Clock::duration pause);
}  // namespace detail

}  // namespace pellam::integration::design
