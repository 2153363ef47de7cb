#pragma once

#include <QtGlobal>

#include <algorithm>
#include <array>

// The values the generation settings take, in the order the settings form offers them. The
// setters and the start-up accept exactly these; the form lists exactly these.

// The conversation context, in tokens.
inline constexpr std::array<int, 5> contextSizes{4096, 8192, 16384, 32768, 65536};
// The maximum length of a response, in tokens.
inline constexpr std::array<int, 4> maximumResponseSizes{300, 512, 1024, 2048};

// Whether `value` is one of `table`'s values.
template <std::size_t N>
constexpr bool isTableValue(const std::array<int, N> &table, qint64 value)
{
    return std::find(table.begin(), table.end(), value) != table.end();
}
