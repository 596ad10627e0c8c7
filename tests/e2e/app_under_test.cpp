// The application as the end-to-end tests run it: the same start, with the
// account service taken from RAVO_TEST_ACCOUNT_ORIGIN (https only) and its
// authority from RAVO_TEST_ACCOUNT_CA, and the poll loops' waits multiplied
// by RAVO_TEST_TIME_SCALE (in (0, 1]). Built only with the tests; the shipped
// executable reads none of these variables.
#include <cstdio>
#include <cstdlib>

#include "desktop/app/app.h"
#include "desktop/onboarding/browser_auth.h"

int main(int argc, char** argv) {
    using ravo_desktop::onboarding::browser_auth::use_account_service;
    if (const char* origin = std::getenv("RAVO_TEST_ACCOUNT_ORIGIN"); origin && *origin) {
        const char* ca = std::getenv("RAVO_TEST_ACCOUNT_CA");
        if (!use_account_service({origin, ca && *ca ? std::optional<std::filesystem::path>(ca) : std::nullopt})) {
            std::fprintf(stderr, "RAVO_TEST_ACCOUNT_ORIGIN must be an https origin\n");
            return 2;
        }
    }
    ravo_desktop::app::RunOptions options;
    if (const char* scale = std::getenv("RAVO_TEST_TIME_SCALE"); scale && *scale) {
        char* end = nullptr;
        options.time_scale = std::strtod(scale, &end);
        if (*end != '\0' || !(options.time_scale > 0 && options.time_scale <= 1)) {
            std::fprintf(stderr, "RAVO_TEST_TIME_SCALE must be a number in (0, 1]\n");
            return 2;
        }
    }
    ravo_desktop::app::run(argc, argv, options);
}
