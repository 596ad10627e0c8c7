// Bundle entries, the empty one included, leave no allocation behind; built
// with the leak checker, which fails the run at exit when one is lost.
#include <zip.h>

#include <cstdio>
#include <memory>
#include <string>

#include "desktop/commands/support_bundle.h"

int main() {
    using ravo_desktop::commands::add_zip_entry;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
    if (!archive) {
        std::fprintf(stderr, "no archive: %s\n", zip_error_strerror(&error));
        return 1;
    }
    const ravo_desktop::commands::ZipEntryOptions options;
    for (std::string content : {"", "{\"a\":1}", ""}) {
        static int n = 0;
        if (auto added = add_zip_entry(archive, "entry-" + std::to_string(n++), content, options); !added) {
            std::fprintf(stderr, "%s\n", added.error().message.c_str());
            return 1;
        }
    }
    if (zip_close(archive) != 0) {
        std::fprintf(stderr, "zip close: %s\n", zip_strerror(archive));
        return 1;
    }
    zip_error_fini(&error);
    return 0;
}
