// A measured figure as every measuring program reports it: the median of its runs or samples,
// with their spread.
#pragma once

#include <algorithm>
#include <vector>

namespace kovenet::bench {

struct Spread {
    double median = 0, low = 0, high = 0;
};

// Of an empty sample: all zero.
inline Spread Summarise(std::vector<double> v)
{
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

}  // namespace kovenet::bench
