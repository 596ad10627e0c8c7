// Page messages: checked, then run as a built-in operation or handed to the
// application's dispatcher.
#include "shell/detail/core.h"
#include "shell/detail/policy.h"

#include "core/json.h"
#include "core/record.h"
#include "core/text.h"

#include <cmath>
#include <functional>
#include <map>

namespace shell::detail {
namespace {

using JscRef = Ref<JSCValue>;

// The whole text, NUL bytes included: read as a C string, "key\0anything"
// would pass for the key and "close\0x" for close.
std::optional<std::string> string_at(JSCValue* array, guint index) {
    // An index past the end of the array reads as undefined, which is no string, so a missing
    // element and one of the wrong type both come back as nullopt.
    auto item = JscRef::adopt(jsc_value_object_get_property_at_index(array, index));
    if (!item || !jsc_value_is_string(item.get())) return std::nullopt;
    BytesHandle text(jsc_value_to_string_as_bytes(item.get()));
    if (!text) return std::nullopt;
    gsize length = 0;
    const void* data = g_bytes_get_data(text.get(), &length);
    return std::string(static_cast<const char*>(data), length);
}

// Tells a message with a binary body from one without: anything but a typed array or an
// ArrayBuffer, undefined included, gives nullopt, while an empty buffer gives an empty string. The
// result is a copy, because the memory belongs to the page's value and is only borrowed while
// `item` is held.
std::optional<std::string> bytes_at(JSCValue* array, guint index) {
    auto item = JscRef::adopt(jsc_value_object_get_property_at_index(array, index));
    if (!item) return std::nullopt;
    gsize length = 0;
    const void* data = nullptr;
    if (jsc_value_is_typed_array(item.get())) data = jsc_value_typed_array_get_data(item.get(), &length);
    else if (jsc_value_is_array_buffer(item.get())) data = jsc_value_array_buffer_get_data(item.get(), &length);
    else return std::nullopt;
    return std::string(static_cast<const char*>(data), length);
}

// Returns the bare unexpected, not a Result, so that one helper serves functions with different
// result types.
std::unexpected<Error> refused(std::string text) { return failure(Error::Kind::invalid_input, std::move(text)); }

// The arguments of listen and unlisten: {"event": text, "id": whole number}.
// Page numbers are read without throwing: out of range is a refusal.
Result<std::pair<std::string, std::uint64_t>> read_subscription(std::string_view arguments) {
    using ravo_core::json::Token;
    ravo_core::json::Reader reader(arguments);
    std::string event, scratch;
    std::optional<std::uint64_t> id;
    if (reader.peek() != Token::object || !reader.begin_object())
        return refused("expected an object with `event` and `id`");
    std::string_view key;
    // The loop ends both at the closing brace and on a syntax error; the check of reader.ok()
    // after it tells the two apart. The breaks inside leave for the same check, so the page gets
    // the reader's own error text.
    while (reader.next_member(key, scratch)) {
        if (key == "event") {
            if (reader.peek() != Token::string) return refused("`event` must be a text");
            std::string_view value;
            std::string value_scratch;
            if (!reader.read_string(value, value_scratch)) break;
            // The view may point into value_scratch, which ends with this block, so the name is
            // copied out here.
            event = value;
        } else if (key == "id") {
            std::uint64_t value = 0;
            if (!ravo_core::json::Codec<std::uint64_t>::read(reader, value)) break;
            id = value;
        } else {
            return refused("the only keys are `event` and `id`");
        }
    }
    if (!reader.ok() || !reader.finish()) return refused(reader.error().text());
    // A missing `event` leaves the name empty and is judged here like any other name; only `id`
    // has a check of its own for being absent.
    if (!valid_event_name(event)) return refused("invalid event name");
    if (!id) return refused("missing key `id`");
    return std::pair{event, *id};
}

// The arguments of set_size: {"width": number, "height": number}, a logical
// inner size that a page may ask of its own window.
Result<Size> read_size(std::string_view arguments) {
    auto members = ravo_core::json::read<std::map<std::string, double>>(arguments);
    if (!members) return refused("expected an object with the numbers `width` and `height`");
    // Exactly two members with both names present leaves no room for a third key: {"width": 800,
    // "height": 600, "x": 1} has three and is refused.
    if (members->size() != 2 || !members->contains("width") || !members->contains("height"))
        return refused("the only keys are `width` and `height`");
    Size size{members->at("width"), members->at("height")};
    // Both ends are included: 1 and 16384 pass, 0.5 does not. The bound also keeps the later
    // rounding to whole pixels well within an int.
    auto fits = [](double v) { return std::isfinite(v) && v >= 1 && v <= 16384; };
    if (!fits(size.width) || !fits(size.height)) return refused("`width` and `height` must lie in 1..16384");
    return size;
}

// Built-ins without arguments take only an empty object, as the page
// bridge sends them: anything else is a page that does not speak for it.
Result<> read_no_arguments(std::string_view arguments) {
    using ravo_core::json::Token;
    ravo_core::json::Reader reader(arguments);
    std::string scratch;
    std::string_view key;
    if (reader.peek() != Token::object || !reader.begin_object()) return refused("expected an empty object");
    // A first member means the object is not empty. False can also mean broken text, which the
    // next line catches.
    if (reader.next_member(key, scratch)) return refused("takes no arguments");
    if (!reader.ok() || !reader.finish()) return refused(reader.error().text());
    return {};
}

// One entry of the command table. With takes_arguments false, ui_run_builtin insists on an empty
// object and `run` ignores the text; with true, `run` must check the text itself. What `run`
// returns is JSON text and goes to the page unquoted, so a plain text has to pass through
// json_string first.
struct Builtin {
    bool takes_arguments;
    std::function<Result<std::string>(WindowCore&, AppCore&, std::string_view)> run;
};

// Adapts a window operation that yields no value to the table's signature: success becomes the
// JSON text null, and a failure keeps its kind and message.
template <typename Op>
Builtin window_op(Op op) {
    return {false, [op](WindowCore& window, AppCore&, std::string_view) -> Result<std::string> {
                Result<> result = op(window);
                if (!result) return std::unexpected(result.error());
                return "null";
            }};
}

// Built on the first call and shared by every window, so an entry may hold no window of its own;
// it gets one as an argument. std::less<> lets a string_view be looked up without building a
// string.
const std::map<std::string, Builtin, std::less<>>& builtins() {
    static const std::map<std::string, Builtin, std::less<>> table = {
        {"plugin:window|close", window_op([](WindowCore& w) { return w.ui_request_close(); })},
        {"plugin:window|hide", window_op([](WindowCore& w) { return w.ui_hide(); })},
        {"plugin:window|show", window_op([](WindowCore& w) { return w.ui_show(); })},
        {"plugin:window|set_focus", window_op([](WindowCore& w) { return w.ui_focus(); })},
        {"plugin:window|minimize", window_op([](WindowCore& w) { return w.ui_minimize(); })},
        {"plugin:window|maximize", window_op([](WindowCore& w) { return w.ui_maximize(true); })},
        {"plugin:window|unmaximize", window_op([](WindowCore& w) { return w.ui_maximize(false); })},
        {"plugin:window|toggle_maximize", window_op([](WindowCore& w) { return w.ui_toggle_maximize(false); })},
        // The double click of a drag region: a window that cannot maximise ignores it.
        {"plugin:window|internal_toggle_maximize", window_op([](WindowCore& w) { return w.ui_toggle_maximize(true); })},
        {"plugin:window|start_dragging", window_op([](WindowCore& w) { return w.ui_start_dragging(); })},
        {"plugin:window|set_size",
         {true, [](WindowCore& w, AppCore&, std::string_view args) -> Result<std::string> {
             auto size = read_size(args);
             if (!size) return refused("plugin:window|set_size: " + size.error().message);
             // Bad arguments are reported under the command's name, while a failure of the window
             // itself passes through unchanged.
             if (auto sized = w.ui_set_inner_size(*size); !sized) return std::unexpected(sized.error());
             return "null";
         }}},
        {"plugin:event|listen",
         {true, [](WindowCore& w, AppCore&, std::string_view args) -> Result<std::string> {
             auto subscription = read_subscription(args);
             if (!subscription) return refused("plugin:event|listen: " + subscription.error().message);
             // Subscribing can at once run the scripts of events held for a reloaded page, so
             // these are handed to the view before the reply below is sent. The reply is the id as
             // a JSON number: id 7 answers 7.
             w.ui_subscribe(subscription->first, subscription->second);
             return std::to_string(subscription->second);
         }}},
        {"plugin:event|unlisten",
         {true, [](WindowCore& w, AppCore&, std::string_view args) -> Result<std::string> {
             auto subscription = read_subscription(args);
             if (!subscription) return refused("plugin:event|unlisten: " + subscription.error().message);
             // Removing an id that is not subscribed is no error: the page still gets null.
             w.ui_unsubscribe(subscription->first, subscription->second);
             return "null";
         }}},
        {"plugin:app|version",
         {false, [](WindowCore&, AppCore& app, std::string_view) -> Result<std::string> {
             return json_string(app.options.version);
         }}},
        {"plugin:deep-link|get_current",
         {false, [](WindowCore&, AppCore& app, std::string_view) -> Result<std::string> {
             // Held until the reply text is built, so the test and the copy see the same link.
             std::lock_guard lock(app.link_mutex);
             if (!app.current_link) return "null";
             return "[" + json_string(*app.current_link) + "]";
         }}},
    };
    return table;
}

}  // namespace

// Checks neither the bridge key nor the capability: on_script_message does both before it calls
// this. The order here is refused names, table lookup, the empty-object check where it applies,
// then the operation.
Result<std::string> ui_run_builtin(WindowCore& window, AppCore& app, std::string_view key,
                                   std::string_view arguments) {
    // Events flow from the native side only: a page cannot raise one.
    if (key == "plugin:event|emit" || key == "plugin:event|emit_to")
        return refused(std::string(key) + " is not available to pages");
    auto found = builtins().find(key);
    if (found == builtins().end()) return refused("command " + std::string(key) + " not found");
    if (!found->second.takes_arguments) {
        if (auto none = read_no_arguments(arguments); !none)
            return refused(std::string(key) + ": " + none.error().message);
    }
    return found->second.run(window, app, arguments);
}

// A message is an array of key, command, JSON arguments and optionally a binary body. The key is
// checked before anything is run; then "plugin:" commands need the capability hook's consent, and
// all others need a local page and go to the dispatcher. Each path answers through `sink` or hands
// it on.
void WindowCore::on_script_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    // The dispatcher receives the sink and may answer after this handler has returned, so the sink
    // holds its own references to the reply and the context. The shared_ptr lets copies of the
    // sink share one reference.
    std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                   webkit_script_message_reply_unref);
    auto context = Ref<JSCContext>::ref(jsc_value_get_context(message));
    // Replies travel as one string: "0" or "1" (resolved or rejected) and the
    // JSON text, since the reply API can only reject with an Error.
    ReplyChannel::Sink sink = [held, context](bool resolved, std::string json) {
        // A resolved null travels as 0null, a rejected text "no" as 1"no".
        json.insert(json.begin(), resolved ? '0' : '1');
        BytesHandle bytes(g_bytes_new(json.data(), json.size()));
        auto value = JscRef::adopt(jsc_value_new_string_from_bytes(context.get(), bytes.get()));
        webkit_script_message_reply_return_value(held.get(), value.get());
    };

    std::optional<std::string> secret, command, arguments, raw;
    if (jsc_value_is_array(message)) {
        secret = string_at(message, 0);
        command = string_at(message, 1);
        arguments = string_at(message, 2);
        raw = bytes_at(message, 3);
    }
    // A message that is not an array leaves all four values empty and is refused here too. The
    // arguments must be a text even when a binary body comes with them.
    if (!secret || !ravo_core::same_secret(*secret, secret_) || !command || !arguments) {
        sink(false, json_string("the command bridge refused a message it did not issue"));
        return;
    }
    // A view without an address has a null URI; the empty text used instead does not parse and so
    // is not local.
    bool local = is_local_page(webkit_web_view_get_uri(view_.get()) ? webkit_web_view_get_uri(view_.get()) : "");
    if (command->starts_with("plugin:")) {
        // Without a capability hook every "plugin:" command is refused. The hook is told whether
        // the page is local and decides for itself what that means.
        if (!app_.options.capability || !app_.options.capability(*command, label(), local)) {
            sink(false, json_string(*command + " not allowed on window `" + label() + "`"));
            return;
        }
        // A command such as close makes the application forget this window, so a reference is kept
        // until the reply is sent.
        auto self = shared_from_this();
        auto where = *command;
        auto result = guarded(where.c_str(), failure(Error::Kind::failed, "command " + where + " failed"),
                              [&] { return ui_run_builtin(*this, app_, *command, *arguments); });
        if (result) sink(true, std::move(*result));
        else sink(false, json_string(result.error().message));
        return;
    }
    if (!local) {
        sink(false, json_string("command " + *command + " is only available to the application's own pages"));
        return;
    }
    // A binary body replaces the JSON arguments, and the flag tells the dispatcher which of the
    // two it got. Moving the string out of `raw` leaves has_value() true, so the order in which
    // the arguments are evaluated does not matter.
    dispatch_invocation(app_.options.dispatcher, std::move(*command), raw ? std::move(*raw) : std::move(*arguments),
                        raw.has_value(), label(), std::move(sink));
}

}  // namespace shell::detail
