// Line-by-line walk over a text: lines end at LF, one CR at the end of a
// line is dropped, and the piece after the last LF (possibly empty) is a
// line too.
// The views borrow from the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere {

class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}

    class iterator {
    public:
        iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos) { load(); }
        std::string_view operator*() const { return line_; }
        // Byte offset of the current line's first byte in the text.
        std::size_t offset() const { return pos_; }
        iterator& operator++() {
            pos_ = next_;
            load();
            return *this;
        }
        bool operator==(const iterator& o) const { return pos_ == o.pos_; }

    private:
        void load() {
            if (pos_ > text_.size()) return;
            std::size_t nl = text_.find('\n', pos_);
            std::size_t end = nl == std::string_view::npos ? text_.size() : nl;
            line_ = text_.substr(pos_, end - pos_);
            if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
            next_ = end + 1;
        }
        std::string_view text_;
        std::size_t pos_, next_ = 0;
        std::string_view line_;
    };

    iterator begin() const { return iterator(text_, 0); }
    iterator end() const { return iterator(text_, text_.size() + 1); }

private:
    std::string_view text_;
};

// Lines ending at "\n" with a "\r" before it removed; a last line without
// "\n" counts, and no empty line follows a final "\n".
std::vector<std::string_view> text_lines(std::string_view text);
// Pieces between "\n", trimmed, empty ones dropped.
std::vector<std::string> trimmed_lines(std::string_view text);

}  // namespace vorlandmere
