// The JSON form of every daemon API record: what is read, what is written
// back, and what is refused.
#include <gtest/gtest.h>

#include <functional>

#include "core/ipc.h"
#include "core/manifest.h"

using namespace ravo_core;

namespace {

using Codec = std::function<json::Result<std::string>(std::string_view)>;

// Builds a function that reads a text as T and writes the value out again, passing on the error of
// whichever step fails. All of them have the same Codec type, so one table can hold rows for many
// record types and one loop can run them.
template <typename T>
Codec codec() {
    return [](std::string_view text) -> json::Result<std::string> {
        auto value = json::read<T>(text);
        if (!value) return std::unexpected(value.error());
        return json::write(*value);
    };
}

// The last member has two uses. In the round-trip table it is the text expected back, and in the
// table of refusals it is a piece that the error message must contain.
struct Case {
    const char* name;
    Codec run;
    std::string input;
    std::string output;  // empty: the input itself
};

// The sample texts follow the writer's member order and have no spaces, because they are compared
// byte for byte after a round trip. The uptime is the largest u64 and the port the largest u16. A
// reader that went through a double would lose the last digits of the uptime.
const std::string status_json =
    R"({"ipc_version":"1","daemon_version":"0.4.2","uptime_secs":18446744073709551615,"api_key_configured":true,)"
    R"("upstream_base":"https://api.example.test","listen_port":65535,"proxy_state":"running"})";
const std::string receipt_json =
    R"({"tool":"codex","managed_hash":"ab12","config_path":"/home/u/.codex/config.toml","backup_dir":"/home/u/.ravo/backups/codex",)"
    R"("proxy_base":"http://127.0.0.1:7879","installed_at":"2026-03-01T10:00:00Z"})";
const std::string descriptor_json =
    R"({"id":"claude-code","name":"Claude Code","version":"1.2.0","config_path":"/home/u/.claude/settings.json","extra_paths":["/a","/b"]})";
// The latency is the largest u32 value, and the time has exactly three fraction digits, which the
// writer keeps.
const std::string summary_json =
    R"({"id":"act-1","tool_id":"codex","model_used":"m-small","tier_used":"ravo-fast","cost_usd":0.0012,"latency_ms":4294967295,"ts":"2026-03-01T10:00:00.123Z"})";
// Built from summary_json, which therefore has to be defined above it. Strings at namespace scope
// in one source file are initialised in the order they are written.
const std::string entry_json =
    R"({"summary":)" + summary_json + R"(,"tokens_in":10,"tokens_out":20,"status_code":200,"error_message":null})";

// One text for equal content: members sorted at every depth, numbers as
// written, and the editor's drops and replacements by dotted path.
TEST(SortedJson, SortsEditsAndKeepsNumbersAsWritten) {
    // The editor is asked about members by path, with [] standing for the elements of an array, so
    // list[].x means x in each element of list. Paths are matched whole: "b.gone" is dropped,
    // while a "gone" at the top level stays. A string_value replaces the entire value, even an
    // object, so the nested text under "secret" disappears with it.
    const json::MemberEditor edit = [](std::string_view path) {
        json::MemberEdit change;
        change.drop = path == "b.gone" || path == "list[].x";
        if (path == "secret") change.string_value = "***";
        return change;
    };
    struct Case {
        std::string_view input;
        bool pretty;
        std::string_view output;
    };
    const Case cases[] = {
        {R"({"z":1,"a":{"d":1.50,"c":[3,1e2]},"m":null})", false, R"({"a":{"c":[3,1e2],"d":1.50},"m":null,"z":1})"},
        {R"({"k":2,"k":1,"j":true})", false, R"({"j":true,"k":2,"k":1})"},
        {R"({"b":{"gone":1,"kept":2},"secret":{"nested":"rv-x"},"list":[{"x":1,"y":2}]})", false,
         R"({"b":{"kept":2},"list":[{"y":2}],"secret":"***"})"},
        {R"({"gone":1,"b":"\u00e9"})", false, "{\"b\":\"\xC3\xA9\",\"gone\":1}"},
        {R"({"b":1,"a":[true]})", true, "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}"},
        {R"("text")", false, R"("text")"},
    };
    for (const Case& c : cases) {
        auto sorted = json::write_sorted(c.input, c.pretty, edit);
        ASSERT_TRUE(sorted) << c.input << ": " << sorted.error().text();
        EXPECT_EQ(*sorted, c.output) << c.input;
    }
    // The inputs are a cut object, text after the value, an empty document and a trailing comma.
    // Each must give an error and not a partly sorted text.
    for (std::string_view broken : {R"({"a":)", R"({"a":1} x)", "", "[1,]"})
        EXPECT_FALSE(json::write_sorted(broken)) << broken;
}

TEST(RecordJson, ReadsAndWritesBackByteForByte) {
    // The rows that name only a record type must already be in the writer's own form: every member
    // present, missing values as null, whole doubles with ".0" and no spaces. An input such as
    // 1.50 would come back as 1.5 and fail the comparison. The later rows give a looser input and
    // the strict form expected from it, for instance {"stopped":null} for an enum, which is
    // written back as "stopped".
    const std::vector<Case> cases = {
        {"IpcError", codec<IpcError>(), R"({"code":"tool_not_found","message":"no \"x\"\nhere"})", ""},
        {"DaemonStatus", codec<DaemonStatus>(), status_json, ""},
        {"KeyStatus", codec<KeyStatus>(), R"({"configured":true,"key_tail":"wxyz"})", ""},
        {"ToolDescriptor", codec<ToolDescriptor>(), descriptor_json, ""},
        {"InstallReceipt", codec<InstallReceipt>(), receipt_json, ""},
        {"ToolWiring", codec<ToolWiring>(),
         R"({"descriptor":)" + descriptor_json + R"(,"id":"claude-code","status":"drifted","receipt":)" + receipt_json + "}", ""},
        {"DisconnectResult", codec<DisconnectResult>(), R"({"tool":"codex","restored_from_backup":true})", ""},
        {"ResetSummary", codec<ResetSummary>(),
         R"({"disconnected":[{"tool":"a","restored_from_backup":false}],"failed":[{"tool":"b","reason":"busy"}]})", ""},
        {"ConnectBatchResult", codec<ConnectBatchResult>(),
         R"({"installed":[],"failed":{"tool":"cursor","reason":"drift"},"rolled_back":["codex"],)"
         R"("rollback_failures":[{"tool":"codex","reason":"io"}],"preflight_path":"/p"})", ""},
        {"ActivityEntry", codec<ActivityEntry>(), entry_json, ""},
        {"ActivityDetail", codec<ActivityDetail>(),
         R"({"entry":)" + entry_json + R"(,"classifier_category":"code","classifier_confidence":0.93,"engines_applied":["rules"],)"
         R"("candidates_considered":["a","b"],"rationale":null,"cost_vs_flagship_usd":-0.5,"baseline_flagship_model":null})", ""},
        {"SpendSummary", codec<SpendSummary>(),
         R"({"today_usd":1.5,"month_usd":30.25,"today_count":3,"month_count":90,"savings_today_usd":0.75,"savings_month_usd":12.0,)"
         R"("by_tier_today":[{"tier":"ravo-fast","count":3,"spend_usd":1.5,"fraction":1.0}]})", ""},
        {"TierInfo", codec<TierInfo>(), R"({"id":"ravo-auto","label":"Autopilot","description":"d","recommended":true})", ""},
        {"RoutingPreviewRequest", codec<RoutingPreviewRequest>(), R"({"prompt":"p","system_prompt":null,"tier_hint":"ravo-deep"})", ""},
        {"RoutingPreview", codec<RoutingPreview>(),
         R"({"would_route_to_tier":"t","would_route_to_model":"m","classifier_category":null,"classifier_confidence":null,)"
         R"("estimated_cost_usd":1e-7,"rationale":"r","fallback_used":false})", ""},
        {"LogTail", codec<LogTail>(), R"({"lines":[{"ts":"","level":"INFO","message":"é ✓"}],"truncated":true})", ""},
        {"DiagnosticsReport", codec<DiagnosticsReport>(),
         R"({"daemon_uptime_secs":5,"upstream_reachable":true,"upstream_latency_ms":null,"upstream_tls_valid":null,)"
         R"("tools_health":[{"tool":"codex","wired":true,"drift_detected":false,"last_request_ts":null,"last_request_outcome":null}],)"
         R"("recent_errors":[],"generated_at":"2026-03-01T10:00:00.000001Z"})", ""},
        {"DaemonMetrics", codec<DaemonMetrics>(),
         R"({"requests_total":0,"requests_ok":0,"requests_err":0,"bytes_in":0,"bytes_out":0,"in_flight":4294967295})", ""},
        {"NotificationEntry", codec<NotificationEntry>(),
         R"({"id":"n1","kind":"budget_warning","title":"t","body":"b","created_at":"2026-03-01T10:00:00.000000001Z","read":false,"deep_link":null})", ""},
        {"AckAllResult", codec<AckAllResult>(), R"({"acknowledged":0})", ""},
        {"MenuViewModel", codec<MenuViewModel>(),
         R"({"status":)" + status_json + R"(,"account_email":"a@b.test","spend_today_usd":0.0,"savings_today_usd":3.0,"tools":[],)"
         R"("last_route":)" + summary_json + R"(,"unread_notifications":4294967295,"built_at":"2026-03-01T10:00:00Z"})", ""},

        // What the reader accepts and how it is written back.
        {"unknown key skipped, any key order", codec<IpcError>(), R"({"message":"m","extra":[1,{"a":null}],"code":"busy"})",
         R"({"code":"busy","message":"m"})"},
        {"array form", codec<IpcError>(), R"(["drift","m"])", R"({"code":"drift","message":"m"})"},
        {"enum object form", codec<DaemonStatus>(),
         R"({"ipc_version":"1","daemon_version":"2","uptime_secs":0,"api_key_configured":false,"upstream_base":"u","listen_port":0,"proxy_state":{"stopped":null}})",
         R"({"ipc_version":"1","daemon_version":"2","uptime_secs":0,"api_key_configured":false,"upstream_base":"u","listen_port":0,"proxy_state":"stopped"})"},
        {"optional missing", codec<KeyStatus>(), R"({"configured":true})", R"({"configured":true,"key_tail":null})"},
        {"only id and status", codec<ToolWiring>(), R"({"id":"x","status":"routed"})",
         R"({"descriptor":null,"id":"x","status":"routed","receipt":null})"},
        {"extra_paths defaults to empty", codec<ToolDescriptor>(), R"({"id":"x","name":"X","config_path":"/c"})",
         R"({"id":"x","name":"X","version":null,"config_path":"/c","extra_paths":[]})"},
        {"batch defaults", codec<ConnectBatchResult>(), R"({"installed":[],"rolled_back":[],"preflight_path":"/p"})",
         R"({"installed":[],"failed":null,"rolled_back":[],"rollback_failures":[],"preflight_path":"/p"})"},
        {"integer read as f64", codec<TierSlice>(), R"({"tier":"t","count":1,"spend_usd":3,"fraction":1})",
         R"({"tier":"t","count":1,"spend_usd":3.0,"fraction":1.0})"},
        {"array form with optionals as null", codec<RoutingPreviewRequest>(), R"(["p",null,null])",
         R"({"prompt":"p","system_prompt":null,"tier_hint":null})"},
        {"array form with a defaulted tail left off", codec<ToolDescriptor>(), R"(["x","X",null,"/c"])",
         R"({"id":"x","name":"X","version":null,"config_path":"/c","extra_paths":[]})"},
        {"white space around the value", codec<AckAllResult>(), " \t\r\n{ \"acknowledged\" : 3 }\n ", R"({"acknowledged":3})"},
        {"escapes read", codec<IpcError>(), R"({"code":"busy","message":"\u00e9\ud83d\ude00\/\t\u0001"})",
         "{\"code\":\"busy\",\"message\":\"\xC3\xA9\xF0\x9F\x98\x80/\\t\\u0001\"}"},
    };
    for (const auto& c : cases) {
        auto out = c.run(c.input);
        // Stops at the first row that does not read or write. The next line uses the value, so it
        // must not run on an error.
        ASSERT_TRUE(out) << c.name << ": " << out.error().text();
        // An empty output stands for the input, so a row that should come back unchanged does not
        // have to repeat its text.
        EXPECT_EQ(*out, c.output.empty() ? c.input : c.output) << c.name;
    }
}

TEST(RecordJson, RefusesWhatTheRulesRefuse) {
    // The base holds every DaemonStatus member except listen_port, which the caller adds as the
    // last one. The port is then the only thing in the record that can be refused.
    auto status = [](std::string field) {
        std::string base = R"({"ipc_version":"1","daemon_version":"2","uptime_secs":0,"api_key_configured":false,"upstream_base":"u","proxy_state":"running",)";
        return base + field + "}";
    };
    // Several rows sit one step past a limit: 65536 for a u16, 4294967296 for a u32 and
    // 18446744073709551616 for a u64. Integers must also be written as integers, so 7878.0 and 1e3
    // are refused although their values are whole. Columns count from 1: the object
    // {"acknowledged":1} takes 18 characters and the blank is the 19th, so the stray x is reported
    // at column 20.
    const std::vector<Case> cases = {
        {"duplicate key", codec<IpcError>(), R"({"code":"busy","code":"drift","message":"m"})", "duplicate field `code`"},
        {"missing key", codec<IpcError>(), R"({"code":"busy"})", "missing field `message`"},
        {"null message", codec<IpcError>(), R"({"code":"busy","message":null})", "invalid type: null, expected a string"},
        {"short array", codec<IpcError>(), R"(["busy"])", "invalid length 1, expected struct IpcError with 2 elements"},
        {"long array", codec<IpcError>(), R"(["busy","m","x"])", "trailing characters"},
        {"one-field record", codec<AckAllResult>(), "[]", "invalid length 0, expected struct AckAllResult with 1 element"},
        {"negative count", codec<AckAllResult>(), R"({"acknowledged":-1})", "invalid value: integer `-1`, expected u32"},
        {"port above u16", codec<DaemonStatus>(), status(R"("listen_port":65536)"), "invalid value: integer `65536`, expected u16"},
        {"port as fraction", codec<DaemonStatus>(), status(R"("listen_port":7878.0)"), "invalid type: floating point `7878.0`"},
        {"exponent integer", codec<DaemonMetrics>(),
         R"({"requests_total":1e3,"requests_ok":0,"requests_err":0,"bytes_in":0,"bytes_out":0,"in_flight":0})", "floating point `1e3`"},
        {"in_flight above u32", codec<DaemonMetrics>(),
         R"({"requests_total":0,"requests_ok":0,"requests_err":0,"bytes_in":0,"bytes_out":0,"in_flight":4294967296})", "expected u32"},
        {"u64 overflow", codec<AckAllResult>(), R"({"acknowledged":18446744073709551616})", "expected u32"},
        {"unknown variant", codec<IpcError>(), R"({"code":"teapot","message":"m"})",
         "unknown variant, expected one of `tool_not_found`, `invalid_api_key`, `backup_missing`, `drift`, "
         "`manifest_corrupt`, `internal`, `bad_request`, `unauthorized`, `busy`"},
        {"enum object with a value", codec<NotificationEntry>(),
         R"({"id":"n","kind":{"error":1},"title":"t","body":"b","created_at":"2026-01-01T00:00:00Z","read":false})", "expected unit"},
        {"enum object with two keys", codec<IpcError>(), R"({"code":{"busy":null,"drift":null},"message":"m"})", "expected enum ErrorCode"},
        {"f64 null", codec<TierSlice>(), R"({"tier":"t","count":1,"spend_usd":null,"fraction":1})", "invalid type: null, expected f64"},
        {"extra_paths null", codec<ToolDescriptor>(), R"({"id":"x","name":"X","config_path":"/c","extra_paths":null})", "expected a sequence"},
        {"summary flattened", codec<ActivityEntry>(), R"({"id":"a","tokens_in":1,"tokens_out":1,"status_code":200})", "missing field `summary`"},
        {"bad timestamp", codec<AckAllResult>(), R"({"acknowledged":"2026"})", "invalid type: string, expected u32"},
        {"trailing characters", codec<AckAllResult>(), R"({"acknowledged":1} x)", "trailing characters at line 1 column 20"},
        {"two values", codec<AckAllResult>(), R"({"acknowledged":1}{})", "trailing characters"},
        {"empty document", codec<AckAllResult>(), "", "EOF while parsing a value"},
        {"white space only", codec<AckAllResult>(), " \n", "EOF while parsing a value at line 2 column 1"},
        {"trailing comma", codec<AckAllResult>(), R"({"acknowledged":1,})", "trailing comma"},
        {"leading zero", codec<AckAllResult>(), R"({"acknowledged":01})", "invalid number"},
        {"raw control character", codec<IpcError>(), "{\"code\":\"busy\",\"message\":\"a\nb\"}", "control character"},
        {"invalid UTF-8", codec<IpcError>(), "{\"code\":\"busy\",\"message\":\"\xC3\x28\"}", "invalid unicode code point"},
        {"lone surrogate", codec<IpcError>(), R"({"code":"busy","message":"\udc00"})", "lone leading surrogate"},
    };
    for (const auto& c : cases) {
        auto out = c.run(c.input);
        ASSERT_FALSE(out) << c.name << " was accepted: " << *out;
        // Looks for a piece and not the whole text, because the full message can also give the
        // line and column.
        EXPECT_NE(out.error().text().find(c.output), std::string::npos) << c.name << ": " << out.error().text();
    }
}

TEST(RecordJson, TypeErrorsNeverQuoteStringContents) {
    // A string stands where a number belongs. The error may name the type it found, but not the
    // text, since a misplaced value could be a key.
    auto out = json::read<DaemonStatus>(R"({"uptime_secs":"rv-SECRETSECRETSECRET"})");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text().find("SECRET"), std::string::npos) << out.error().text();
    // An unknown enum name is the other way for a string to end up in an error. The message lists
    // the accepted names and leaves out the one it was given.
    auto variant = json::read<IpcError>(R"({"code":"rv-SECRETSECRET","message":"m"})");
    ASSERT_FALSE(variant);
    EXPECT_EQ(variant.error().text().find("SECRET"), std::string::npos) << variant.error().text();
}

TEST(RecordJson, NestingDepthStopsAt127) {
    // Gives depth opening brackets and then as many closing ones, so nested(3) is "[[[]]]". The
    // text is valid JSON at each depth used here, and depth alone decides the result.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::read<json::RawJson>(nested(127)));
    auto deep = json::read<json::RawJson>(nested(128));
    ASSERT_FALSE(deep);
    // message is the bare reason and can be compared whole, unlike text(), which also carries the
    // position.
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(RecordJson, Timestamps) {
    // An empty second text means the input must be refused. Times are converted to UTC by taking
    // the offset away: 10:00:00.5+01:30 becomes 08:30:00.500Z, and 10:00 with -0130 becomes 11:30.
    // Fractions are written with three, six or nine digits, and digits after the ninth are cut
    // off. The bytes E2 88 92 are the minus sign U+2212, accepted in place of a hyphen.
    const std::vector<std::pair<std::string, std::string>> read_cases = {
        {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
        {"2026-03-01t10:00:00z", "2026-03-01T10:00:00Z"},
        {"2026-03-01 10:00:00 utc", ""},  // a blank before the offset is not RFC 3339
        {"2026-03-01 10:00:00UtC", "2026-03-01T10:00:00Z"},
        {"2026-03-01T10:00:00.5+01:30", "2026-03-01T08:30:00.500Z"},
        {"2026-03-01T10:00:00.123456789123-0130", "2026-03-01T11:30:00.123456789Z"},
        {"2026-03-01T00:00:00\xE2\x88\x92" "02:00", "2026-03-01T02:00:00Z"},
        {"2026-03-01T10:00:00.120Z", "2026-03-01T10:00:00.120Z"},
        {"2026-03-01T10:00:00.000100Z", "2026-03-01T10:00:00.000100Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
        {"2023-02-29T00:00:00Z", ""},
        {"2026-03-01T10:00:00", ""},
        {"2026-03-01T10:00:00.Z", ""},
        {"2026-03-01T24:00:00Z", ""},
        {"2026-3-01T10:00:00Z", ""},
        // an offset that moves an edge year outside 0000-9999 in UTC
        {"0000-01-01T00:00:00+00:01", ""},
        {"9999-12-31T23:59:59-00:01", ""},
        {"0000-01-01T00:01:00+00:01", "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:58:59.5-00:01", "9999-12-31T23:59:59.500Z"},
    };
    for (const auto& [in, out] : read_cases) {
        auto t = parse_rfc3339(in);
        if (out.empty()) {
            EXPECT_FALSE(t) << in;
        } else {
            ASSERT_TRUE(t) << in;
            EXPECT_EQ(format_rfc3339(*t), out) << in;
        }
    }
    // One second before the epoch has to step back into the previous day and year, so a negative
    // count must round down and not towards zero.
    EXPECT_EQ(format_rfc3339(Timestamp::from_unix(-1)), "1969-12-31T23:59:59Z");

    // Only four-digit years have an RFC 3339 form: the edges read back, beyond them is refused.
    const std::vector<std::pair<Timestamp, std::string>> edges = {
        {Timestamp::from_unix(rfc3339_min_seconds), "0000-01-01T00:00:00Z"},
        {Timestamp::from_unix(rfc3339_max_seconds, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
        {Timestamp::from_unix(rfc3339_min_seconds - 1), ""},
        {Timestamp::from_unix(rfc3339_max_seconds + 1), ""},
        {Timestamp::from_unix(INT64_MIN), ""},
        {Timestamp::from_unix(INT64_MAX), ""},
        {Timestamp::from_unix(0, 1'000'000'000), ""},
    };
    // The limits themselves must survive a full round trip, and one second beyond either must be
    // refused. So must the extreme INT64 values, and a nanosecond part of 1'000'000'000, which is
    // a whole second and one more than the field may hold.
    for (const auto& [t, text] : edges) {
        // Names the failing row by its seconds, since the checks inside the loop print no text of
        // their own.
        SCOPED_TRACE(t.unix_seconds);
        auto written = format_rfc3339(t);
        auto json = json::write(t);
        if (text.empty()) {
            ASSERT_FALSE(written);
            ASSERT_FALSE(json);
            // The JSON writer passes on the formatter's own message, so both routes report the
            // same reason.
            EXPECT_EQ(json.error().message, written.error());
        } else {
            ASSERT_TRUE(written);
            EXPECT_EQ(*written, text);
            // Comparing with the original value, and not just the text, shows that the nanoseconds
            // also came back.
            EXPECT_EQ(parse_rfc3339(*written), t);
            EXPECT_EQ(json::read<Timestamp>(*json), t);
        }
    }
    // The last second of the year 9999 is 253402300799, so the first one refused is 253402300800,
    // and the message has to name that number.
    EXPECT_EQ(format_rfc3339(Timestamp::from_unix(rfc3339_max_seconds + 1)).error(),
              "timestamp 253402300800 s from the epoch falls outside the years 0000 to 9999 that RFC 3339 can write");
}

TEST(RecordJson, ShortestFloatForm) {
    // The digits are the fewest that read back to the same double, so 0.1 stays short while
    // 0.30000000000000004 needs all of its digits. Plain notation runs from 0.00001 up to 1e15,
    // and 1e-6 and 1e16 switch to an exponent. A number without an exponent always shows a decimal
    // point, so 3.0 does not turn into an integer.
    const std::vector<std::pair<double, std::string>> cases = {
        {3.0, "3.0"},        {0.1, "0.1"},           {-2.5, "-2.5"},
        {1e-7, "1e-7"},      {0.00001, "0.00001"},   {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},  {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {123.456, "123.456"}, {1.5e300, "1.5e300"}, {5e-324, "5e-324"},
        {0.0, "0.0"},        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json::format_double(value), text);

    // JSON has no spelling for NaN or infinity, so both are written as null. The reader refuses
    // null for a plain double, so such a record can be written but not read.
    TierSlice slice{"t", 1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    EXPECT_EQ(*json::write(slice), R"({"tier":"t","count":1,"spend_usd":null,"fraction":null})");
    EXPECT_FALSE(json::read<TierSlice>(*json::write(slice))) << "a non-finite value must not read back";
}

TEST(RecordJson, PathThatIsNotUtf8CannotBeWritten) {
    // The byte FF occurs in no UTF-8 text. Message texts get U+FFFD for such a byte, but a path is
    // refused, because a path with a replaced character would name a different file.
    ToolDescriptor d{{"x"}, "X", std::nullopt, Path("/home/\xFF"), {}};
    auto out = json::write(d);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "path contains invalid UTF-8 characters");
}

TEST(RecordJson, StringEscapesOnWrite) {
    // The length 15 counts bytes, and the final é takes two of them. The text holds a backslash
    // followed by the letter n and then a real line feed, which must stay distinct: the first
    // becomes \\n and the second \n.
    IpcError e{ErrorCode::internal, std::string("q\"b\\n\nt\tc\x01\x1f\x7f é", 15)};
    EXPECT_EQ(ipc_error_to_json(e), "{\"code\":\"internal\",\"message\":\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001f\x7f \xC3\xA9\"}");
    EXPECT_EQ(display_ipc_error({ErrorCode::busy, "m"}), "busy: m");

    // Whatever a text holds, what is written is UTF-8: a byte that starts no
    // valid sequence becomes U+FFFD, and a valid one stays as it is.
    const std::pair<std::string, std::string> bytes[] = {
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"cut \xC3", "cut \uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xC0\xAF", "\uFFFD\uFFFD"},              // overlong
        {"\xF0\x9F\x98\x80 \xE2\x80\xA6", "\xF0\x9F\x98\x80 \xE2\x80\xA6"},
    };
    // C0 AF is an overlong form of "/" and gives two replacements, one for each byte. It must not
    // be decoded to a slash.
    for (const auto& [in, out] : bytes) {
        std::string written = ipc_error_to_json({ErrorCode::internal, in});
        EXPECT_EQ(written, "{\"code\":\"internal\",\"message\":\"" + out + "\"}");
        EXPECT_TRUE(json::valid_utf8(written)) << written;
    }
}

TEST(RecordJson, IndentedWriters) {
    // Each level is indented by two blanks. An empty array stays as [] on one line, while a filled
    // one puts each element on its own lines.
    EXPECT_EQ(*serialize_log_tail_pretty({}), "{\n  \"lines\": [],\n  \"truncated\": false\n}");
    EXPECT_EQ(*serialize_log_tail_pretty({{{"", "", ""}}, true}),
              "{\n  \"lines\": [\n    {\n      \"ts\": \"\",\n      \"level\": \"\",\n      \"message\": \"\"\n    }\n  ],\n"
              "  \"truncated\": true\n}");
    EXPECT_EQ(*serialize_activity_list_pretty({}), "[]");

    // Only the id is set. The member tool_id keeps its default, and the check below expects it to
    // appear as null and not to be left out.
    ActivityEntry entry;
    entry.summary.id = "a";
    auto list = *serialize_activity_list_pretty({entry});
    // The entry sits one level inside the list, so its members start at four blanks and those of
    // the nested summary at six. The leading line feed in the pattern makes the depth exact.
    EXPECT_NE(list.find("\n    \"summary\": {\n      \"id\": \"a\",\n      \"tool_id\": null,"), std::string::npos) << list;

    DiagnosticsReport report;
    report.tools_health.push_back({{"codex"}, true, false, std::nullopt, std::nullopt});
    auto diag = *serialize_diagnostics_pretty(report);
    EXPECT_NE(diag.find("\"upstream_latency_ms\": null,"), std::string::npos);
    EXPECT_NE(diag.find("\"tools_health\": [\n    {\n      \"tool\": \"codex\","), std::string::npos) << diag;
    EXPECT_NE(diag.find("\"recent_errors\": [],"), std::string::npos);
    // same values as the compact form
    EXPECT_EQ(*json::read<DiagnosticsReport>(diag), report);
}

TEST(RecordJson, NotificationPayloadReadsBackEqual) {
    // 5000 nanoseconds is .000005 of a second, so the records are equal only if the writer keeps
    // at least six fraction digits.
    NotificationEntry n{"n/1", NotificationKind::drift_detected, "T", "B", Timestamp::from_unix(1700000000, 5000), true, "ravo://x"};
    EXPECT_EQ(*json::read<NotificationEntry>(*json::write(n)), n);
    // This name is a separate spelling, with capitals and no underscore, and not the lower-case
    // form that JSON uses, as in budget_warning.
    EXPECT_EQ(notification_kind_name(n.kind), "DriftDetected");
}

}  // namespace
