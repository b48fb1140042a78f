// File seams for the plan converter: the default stdio one and an in-memory one for tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/plans/plans.h"

namespace kovenet::plans {

// Real files through the C library. On Windows paths are used as given; elsewhere (native test
// runs) every backslash becomes '/', so the settings' folder form works unchanged.
struct StdioFiles {
    std::array<std::FILE*, 8> open{};
};
PlanFiles StdioPlanFiles(StdioFiles* state);

// Files held in a map keyed by the exact path text. A test can make creation fail for a path,
// or let writes store only a limited number of bytes (a full disk).
struct MemoryFiles {
    std::map<std::string, std::string> files;
    std::set<std::string> failCreate;
    size_t writeBudget = SIZE_MAX;  // bytes all writes together may still store

    struct Open {
        std::string path;
        bool inUse = false;
    };
    std::vector<Open> open;
};
PlanFiles MemoryPlanFiles(MemoryFiles* state);

}  // namespace kovenet::plans
