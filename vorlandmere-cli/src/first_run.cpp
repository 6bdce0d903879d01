// The one-time offer to turn the firewall on, asked before a command.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "output.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/zivize/commands.hpp"

namespace vorlandmere::zivize {

namespace {

// Only "pendiente" asks; a missing or unreadable file never does.
bool question_pending(const std::string& answer_file) {
    auto text = read_file(answer_file);
    return text.is_ok() && utf8::trim(*text) == "pendiente";
}

// A failed write leaves the file at "pendiente": the next run asks again.
void record_answer(const std::string& answer_file, const char* answer) {
    (void)write_file_atomic(answer_file, std::string(answer) + "\n");
}

}  // namespace

void first_run_question(const client::Backend& backend, const std::string& config_path, const CommandIo& io) {
    if (!question_pending(io.answer_file)) return;
    if (geteuid() != 0) return;
    if (!isatty(fileno(io.in)) || !isatty(fileno(io.out))) return;
    if (!std::holds_alternative<client::Daemon>(backend)) return;

    const i18n::Lang lang = i18n::current_lang();
    const std::string ask = i18n::tr(lang, "fw.first_run.explain") + "\n" + i18n::tr(lang, "fw.first_run.ask") + " ";
    std::fwrite(ask.data(), 1, ask.size(), io.out);
    std::fflush(io.out);
    char* line = nullptr;
    std::size_t cap = 0;
    const ssize_t got = getline(&line, &cap, io.in);
    std::string answer = got > 0 ? std::string(line, static_cast<std::size_t>(got)) : std::string();
    std::free(line);
    if (got < 0 && std::ferror(io.in)) {
        // Asked again next time; the command still runs.
        std::clearerr(io.in);
        return;
    }
    if (is_yes_answer(answer)) {
        record_answer(io.answer_file, "activo");
        if (auto r = save_and_apply_firewall(backend, config_path, FirewallIo{io.out, io.in, io.answer_file}); r.is_err()) {
            std::fflush(io.out);
            put_line(io.err, error_line(r.error()));
        }
    } else {
        record_answer(io.answer_file, "inactivo");
        put_line(io.out, i18n::tr(lang, "fw.first_run.later"));
    }
    put_line(io.out, "");
}

}  // namespace vorlandmere::zivize
