/*
 * Turns statuses into names and descriptions and ends the process when a result is misused. Both
 * lookups expand the same ORVA_REGISTRY_STATUSES list into switch cases, so a status added to that
 * list appears in both.
 */
#include <orva/registry/status.hpp>

#include <cstdio>
#include <cstdlib>

namespace orva::registry {

std::string_view to_string(Status status) {
    switch (status) {
#define ORVA_REGISTRY_STATUS_NAME(name, text)                                                      \
    case Status::name:                                                                             \
        return #name;
        ORVA_REGISTRY_STATUSES(ORVA_REGISTRY_STATUS_NAME)
#undef ORVA_REGISTRY_STATUS_NAME
    }
    // Reached by a number outside the list, for instance one cast to Status.
    return "Unknown";
}

std::string_view describe(Status status) {
    switch (status) {
#define ORVA_REGISTRY_STATUS_TEXT(name, text)                                                      \
    case Status::name:                                                                             \
        return text;
        ORVA_REGISTRY_STATUSES(ORVA_REGISTRY_STATUS_TEXT)
#undef ORVA_REGISTRY_STATUS_TEXT
    }
    return "unknown status";
}

namespace detail {

// Does not return. The precision argument bounds the print, because a string_view need not end in
// NUL.
void result_misuse(const char* what, Status status) {
    std::fprintf(stderr, "orva::registry: %s (status %.*s)\n", what,
                 static_cast<int>(to_string(status).size()), to_string(status).data());
    std::abort();
}

} // namespace detail

} // namespace orva::registry
