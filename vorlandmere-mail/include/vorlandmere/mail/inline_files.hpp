// Files that a text part carries inline in the encodings older mail programs
// write and common readers still extract as attachments: uuencode blocks
// ("begin 644 name" ... "end") and yEnc blocks ("=ybegin ... name=..." ...
// "=yend").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlandmere::mail {

struct InlineFile {
    std::string name;  // as the block's first line gives it; may be empty
    std::string data;  // decoded
};

// How many inline files one text is searched for; past it the rest of the
// text is left to the whole-part scan, and `more` says so.
inline constexpr std::size_t kMaxInlineFiles = 64;

struct InlineFiles {
    std::vector<InlineFile> files;
    bool more = false;
};

// Every uuencoded and yEnc block of `text`, in order, decoded as leniently
// as the readers do: a block that the text ends inside is decoded up to
// there, and bad characters are skipped rather than ending the block.
InlineFiles inline_encoded_files(std::string_view text);

}  // namespace vorlandmere::mail
