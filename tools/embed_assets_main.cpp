// ravo-embed-assets [--optional] <directory> <function> <output.cpp>
// Writes the static web-asset table of <directory> as C++ source defining
// ravo_desktop::config::embedded::<function>(). The output is replaced only whole.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/asset_embedder.h"

namespace {

// The name is pasted into the generated source, so it must be a single plain ASCII name:
// "assets_2" passes, while "2assets", "a::b" and an empty name fail.
bool is_identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Returns the exit status, so main can report and stop in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "ravo-embed-assets: error: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int arg = 1;
    bool optional = false;
    if (arg < argc && std::string_view(argv[arg]) == "--optional") {
        optional = true;
        ++arg;
    }
    // Counts what is left after the option: with "--optional", argc is 5 and arg is 2, which
    // leaves 3.
    if (argc - arg != 3) return fail("usage: ravo-embed-assets [--optional] <directory> <function> <output.cpp>");
    std::filesystem::path dir = argv[arg], output = argv[arg + 2];
    std::string_view function = argv[arg + 1];
    if (!is_identifier(function)) return fail("function name is no C++ identifier: " + std::string(function));

    auto set = ravo_tools::collect_assets(dir, optional);
    if (!set) return fail(set.error());
    std::string source = ravo_tools::render_table_source(*set, function);

    std::filesystem::path partial = output;
    // Appends to the file name, so "t.cpp" becomes "t.cpp.partial" in the same directory and the
    // rename stays within it.
    partial += ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << source;
        // Closing before the check flushes the buffer; a write error that surfaces here would go
        // unnoticed in the destructor.
        out.close();
        if (!out) return fail(partial.string() + ": cannot be written");
    }
    std::error_code ec;
    std::filesystem::rename(partial, output, ec);
    if (ec) return fail(output.string() + ": " + ec.message());
    return 0;
}
