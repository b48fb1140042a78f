// The program runner's entry: route file bytes to plan files, name and flight number.
#include <cstdio>

#include "client/plans/plan_text.h"
#include "client/plans/plans.h"

namespace kovenet::plans {

std::string ReduceRouteFile(std::string_view bytes, RouteSource source)
{
    std::string text;
    if (source == RouteSource::Prosim) {
        // For ProSim input, the first two bytes are skipped, then every second byte is kept until
        // a zero byte is met at one of those positions.
        for (size_t i = 2; i < bytes.size() && bytes[i] != '\0'; i += 2)
            text.push_back(bytes[i]);
        return text;
    }
    for (char c : UpToZero(bytes))
        text.push_back((static_cast<unsigned char>(c) & 0x80) ? ' ' : c);
    return text;
}

bool ConvertRoute(PlanConverter& conv, const ConvertRequest& request, ConvertResult* result)
{
    *result = {};
    if (!GeneratePln(conv, request.text, request.source, &result->plnName))
        return false;
    result->made = true;
    // The first nine characters of the PLN name are copied into the placeholder.
    for (size_t i = 0; i < 9; ++i)
        result->placeholder[i] = result->plnName.text[i];
    if (request.apl) {
        int32_t fn = GenerateApl(conv, request.text, request.source, &result->aplName, &result->apl);
        // The flight number is written as decimal text. It is 0 when GenerateApl could not read
        // the route header.
        std::snprintf(result->flightNumberText.data(), result->flightNumberText.size(), "%d", fn);
    }
    return true;
}

}  // namespace kovenet::plans
