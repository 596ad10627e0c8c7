// Decoding and encoding the records the app handles most, against
// nlohmann/json's DOM parse and dump of the same bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.h"
#include "core/ipc.h"

using namespace ravo_core;

namespace {

// Builds 50 entries whose fields all follow from the index, so each run works on the same bytes.
// The different moduli mix present and absent optionals, repeated names and failed requests.
std::vector<ActivityEntry> sample_activity() {
    std::vector<ActivityEntry> list;
    for (int i = 0; i < 50; ++i) {
        ActivityEntry e;
        // Entry 4, for instance, gets "codex", "model-0", "ravo-standard", a value of 0.000492,
        // 204 and the time 1767225748 with 4000000 as second argument. Entries whose index divides
        // by 3 have no tool name.
        e.summary = {"act-" + std::to_string(1000 + i), i % 3 ? std::optional<std::string>("codex") : std::nullopt,
                     "model-" + std::to_string(i % 4), i % 2 ? "ravo-fast" : "ravo-standard", 0.000123 * i, 200u + i,
                     Timestamp::from_unix(1767225600 + i * 37, (i % 5) * 1000000)};
        e.tokens_in = 1200 + i;
        e.tokens_out = 300 + i;
        e.status_code = i % 10 ? 200 : 502;
        // Set on the same five entries that carry status 502: 0, 10, 20, 30 and 40. The inner
        // quotes make the encoder escape and the decoder unescape.
        if (i % 10 == 0) e.error_message = "upstream returned \"bad gateway\"";
        list.push_back(e);
    }
    return list;
}

// Builds one nested record: a status block, three tools that each have a descriptor and a receipt,
// and a route taken from the activity sample.
MenuViewModel sample_menu() {
    MenuViewModel m;
    m.status = {"1", "0.4.2", 86400, true, "https://api.example.test", 7878, ProxyState::running};
    m.account_email = "dev@example.test";
    m.spend_today_usd = 1.2345;
    m.savings_today_usd = 0.75;
    for (const char* id : {"codex", "cursor", "claude-code"}) {
        ToolWiring w;
        w.id = {id};
        w.status = WiringStatus::routed;
        w.descriptor = ToolDescriptor{{id}, id, "1.0.0", "/home/dev/." + std::string(id) + "/config", {}};
        w.receipt = InstallReceipt{{id}, "0f3a9c", "/home/dev/." + std::string(id) + "/config",
                                   "/home/dev/.ravo/backups/" + std::string(id), "http://127.0.0.1:7879",
                                   Timestamp::from_unix(1767225600)};
        m.tools.push_back(w);
    }
    // Entry 1 rather than 0, because entry 0 has no tool name and would leave that optional empty.
    m.last_route = sample_activity()[1].summary;
    m.unread_notifications = 2;
    m.built_at = Timestamp::from_unix(1767225600, 123000000);
    return m;
}

const std::string& activity_text() {
    // Encoded on the first call and then returned by reference. The result is dereferenced without
    // a check, so the sample must be encodable.
    static const std::string text = *json::write(sample_activity());
    return text;
}
const std::string& menu_text() {
    static const std::string text = *json::write(sample_menu());
    return text;
}

void Decode_Activity_Ours(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::read<std::vector<ActivityEntry>>(activity_text()));
    // Lets the table show bytes per second as well as time. Both decoders report the same text
    // size, so their rates compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(activity_text().size()));
}
void Decode_Activity_Nlohmann(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(activity_text()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(activity_text().size()));
}
void Encode_Activity_Ours(benchmark::State& state) {
    // Built outside the loop, so only the encoding is timed.
    auto list = sample_activity();
    for (auto _ : state) benchmark::DoNotOptimize(json::write(list));
}
void Encode_Activity_Nlohmann(benchmark::State& state) {
    // The DOM comes from our own encoded text, so both encoders write the same values. nlohmann's
    // default object keeps its keys sorted, so the field order in its output can differ.
    auto dom = nlohmann::json::parse(activity_text());
    for (auto _ : state) benchmark::DoNotOptimize(dom.dump());
}
void Decode_Menu_Ours(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::read<MenuViewModel>(menu_text()));
}
void Decode_Menu_Nlohmann(benchmark::State& state) {
    // Builds a generic DOM, while the counterpart above fills a typed MenuViewModel from the same
    // text.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(menu_text()));
}
void Encode_Menu_Ours(benchmark::State& state) {
    auto menu = sample_menu();
    for (auto _ : state) benchmark::DoNotOptimize(json::write(menu));
}
void Encode_Menu_Nlohmann(benchmark::State& state) {
    auto dom = nlohmann::json::parse(menu_text());
    for (auto _ : state) benchmark::DoNotOptimize(dom.dump());
}

// Without UseRealTime the names carry no suffix, and main looks them up in this plain form. The
// ratios are still taken from wall time, which the reporter records either way.
BENCHMARK(Decode_Activity_Ours);
BENCHMARK(Decode_Activity_Nlohmann);
BENCHMARK(Encode_Activity_Ours);
BENCHMARK(Encode_Activity_Nlohmann);
BENCHMARK(Decode_Menu_Ours);
BENCHMARK(Decode_Menu_Nlohmann);
BENCHMARK(Encode_Menu_Ours);
BENCHMARK(Encode_Menu_Nlohmann);

}  // namespace

int main(int argc, char** argv) {
    auto reporter = run_benchmarks(argc, argv);
    // A goal of 1.0 means no slower than nlohmann: 40 us against 50 us prints 0.80x and meets it.
    // A pair is left out if either half was filtered from the run.
    reporter.print_ratio("decode activity (ours / nlohmann)", "Decode_Activity_Ours", "Decode_Activity_Nlohmann", 1.0);
    reporter.print_ratio("encode activity (ours / nlohmann)", "Encode_Activity_Ours", "Encode_Activity_Nlohmann", 1.0);
    reporter.print_ratio("decode menu (ours / nlohmann)", "Decode_Menu_Ours", "Decode_Menu_Nlohmann", 1.0);
    reporter.print_ratio("encode menu (ours / nlohmann)", "Encode_Menu_Ours", "Encode_Menu_Nlohmann", 1.0);
}
