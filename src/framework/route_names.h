// The command names of a module's route table, in table order, so that the
// module's published command list is its dispatch table and cannot drift.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace corvane {

template <class Route, std::size_t N>
constexpr std::array<std::string_view, N> route_names(const std::array<Route, N>& routes) {
    std::array<std::string_view, N> names{};
    for (std::size_t i = 0; i < N; ++i) names[i] = routes[i].command;
    return names;
}

}  // namespace corvane
