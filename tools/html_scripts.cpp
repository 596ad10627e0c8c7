/*
 * Walks a page once from front to back and collects views of its inline script text, keeping just
 * enough of the HTML rules to know where tags, comments and raw text end. The run loop jumps to
 * the next '<' and markup() consumes whatever starts there, handing start tags to start_tag(),
 * which also swallows the content of raw-text elements. These steps share one position that moves
 * forward only, and the first construct without an end stops the scan with its starting line.
 * Newline normalisation is a separate function that builds a new string, as the views point into
 * the unmodified page.
 */
#include "tools/html_scripts.h"

#include <algorithm>
#include <array>
#include <optional>

namespace ravo_tools {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Changes ASCII letters only, so the length stays the same and bytes of multi-byte characters pass
// through untouched.
std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Elements whose content is text up to their own end tag: a "<script>"
// inside a style sheet or a textarea is no script.
constexpr std::array<std::string_view, 9> raw_text_elements = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript",
};

// Good for one run: the position is not reset and run() moves the collected scripts out.
class Scanner {
public:
    explicit Scanner(std::string_view page) : page_(page) {}

    std::expected<std::vector<std::string_view>, ScanError> run() {
        while (pos_ < page_.size()) {
            std::size_t lt = page_.find('<', pos_);
            if (lt == std::string_view::npos) break;
            pos_ = lt;
            // markup() must move pos_ past the '<' whenever it returns true, or this loop would
            // find the same one again. When it returns false, fail() has already filled error_.
            if (!markup()) return std::unexpected(*error_);
        }
        return std::move(scripts_);
    }

private:
    // Near the end of the page substr gives a shorter piece, which compares unequal, so no length
    // check is needed first.
    bool at(std::string_view s) const { return page_.substr(pos_, s.size()) == s; }

    std::size_t line_of(std::size_t offset) const {
        return 1 + static_cast<std::size_t>(std::count(page_.begin(), page_.begin() + offset, '\n'));
    }

    // Returns false so that callers can record the error and give up in one return statement. The
    // start offset is where the construct opened, not where the scan ran out.
    bool fail(std::string what, std::size_t start) {
        error_ = ScanError{"unterminated " + what + " starting at line " + std::to_string(line_of(start))};
        return false;
    }

    // Skips to just after the next '>'.
    bool skip_to_close(std::size_t start, std::string what) {
        std::size_t gt = page_.find('>', pos_);
        if (gt == std::string_view::npos) return fail(std::move(what), start);
        pos_ = gt + 1;
        return true;
    }

    bool markup() {
        std::size_t start = pos_;
        if (at("<!--")) {
            // Searching from the second character accepts "<!-->" and "<!--->",
            // which browsers also take as closed comments.
            std::size_t end = page_.find("-->", pos_ + 2);
            if (end == std::string_view::npos) return fail("comment", start);
            pos_ = end + 3;
            return true;
        }
        // Must follow the comment test, since "<!--" also begins with "<!" and a comment may
        // contain '>' before its end.
        if (at("<!") || at("<?")) return skip_to_close(start, "markup declaration");
        if (at("</") && pos_ + 2 < page_.size() && is_alpha(page_[pos_ + 2])) {
            return skip_to_close(start, "end tag");
        }
        if (pos_ + 1 < page_.size() && is_alpha(page_[pos_ + 1])) return start_tag(start);
        ++pos_;  // a bare '<' is text
        return true;
    }

    bool start_tag(std::size_t start) {
        ++pos_;
        std::size_t name_end = pos_;
        while (name_end < page_.size() && !is_space(page_[name_end]) && page_[name_end] != '/' &&
               page_[name_end] != '>') {
            ++name_end;
        }
        // Lower case lets "<SCRIPT>" match the table of raw-text elements and the end tag search.
        std::string name = lowered(page_.substr(pos_, name_end - pos_));
        pos_ = name_end;
        bool has_src = false;
        // Each pass takes one attribute with its value, until the '>' that ends the tag.
        for (;;) {
            while (pos_ < page_.size() && (is_space(page_[pos_]) || page_[pos_] == '/')) ++pos_;
            if (pos_ >= page_.size()) return fail("<" + name + "> tag", start);
            if (page_[pos_] == '>') {
                ++pos_;
                break;
            }
            std::size_t attr_start = pos_;
            // The first character may be '=', which then belongs to the name.
            ++pos_;
            while (pos_ < page_.size() && !is_space(page_[pos_]) && page_[pos_] != '/' &&
                   page_[pos_] != '>' && page_[pos_] != '=') {
                ++pos_;
            }
            // The whole name is compared, so "data-src" does not count, while a bare "src" without
            // a value does.
            if (lowered(page_.substr(attr_start, pos_ - attr_start)) == "src") has_src = true;
            while (pos_ < page_.size() && is_space(page_[pos_])) ++pos_;
            if (pos_ < page_.size() && page_[pos_] == '=') {
                ++pos_;
                while (pos_ < page_.size() && is_space(page_[pos_])) ++pos_;
                if (pos_ < page_.size() && (page_[pos_] == '"' || page_[pos_] == '\'')) {
                    // A quoted value runs to the same kind of quote, so the '>' in title="a>b"
                    // does not end the tag.
                    std::size_t close = page_.find(page_[pos_], pos_ + 1);
                    if (close == std::string_view::npos) return fail("<" + name + "> tag", start);
                    pos_ = close + 1;
                } else {
                    while (pos_ < page_.size() && !is_space(page_[pos_]) && page_[pos_] != '>') ++pos_;
                }
            }
        }
        // For other elements pos_ is now just after the tag, and the main loop goes on to scan
        // their children.
        if (std::find(raw_text_elements.begin(), raw_text_elements.end(), name) == raw_text_elements.end()) {
            return true;
        }
        std::optional<std::size_t> end = find_end_tag(name);
        if (!end) return fail(name + " element", start);
        std::string_view content = page_.substr(pos_, *end - pos_);
        // Content of white space alone is still kept; only a truly empty element is dropped.
        if (name == "script" && !has_src && !content.empty()) scripts_.push_back(content);
        // Moves to the "</" of the end tag, so that the skip below finds the '>' of that tag and
        // not one inside the content.
        pos_ = *end;
        return skip_to_close(start, name + " element");
    }

    // The offset of "</name" followed by white space, '/' or '>', any case.
    std::optional<std::size_t> find_end_tag(std::string_view name) const {
        for (std::size_t at = page_.find("</", pos_); at != std::string_view::npos;
             at = page_.find("</", at + 2)) {
            std::size_t after = at + 2 + name.size();
            // A later match would lie even nearer the end of the page, so the search can stop
            // here.
            if (after >= page_.size()) return std::nullopt;
            if (lowered(page_.substr(at + 2, name.size())) != name) continue;
            char c = page_[after];
            // Rejects longer names: when looking for "script", the "</scripts" in a string is
            // followed by 's' and the search continues.
            if (is_space(c) || c == '/' || c == '>') return at;
        }
        return std::nullopt;
    }

    std::string_view page_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> scripts_;
    std::optional<ScanError> error_;
};

}  // namespace

std::expected<std::vector<std::string_view>, ScanError> inline_scripts(std::string_view page) {
    // The views refer to the caller's page and not to the temporary Scanner, so they stay valid as
    // long as that text does.
    return Scanner(page).run();
}

// Turns "a\r\nb\rc" into "a\nb\nc". The result is at most as long as the input, so the reserved
// space is enough.
std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Skips the LF of a CR LF pair, which would otherwise give two newlines.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace ravo_tools
