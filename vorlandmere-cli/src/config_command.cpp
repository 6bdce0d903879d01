// The config command (config): mostrar, obtener, establecer, perfil, editar.
#include "vorlandmere/zivize/config_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "output.hpp"
#include "vorlandmere/base/fsutil.hpp"
#include "vorlandmere/base/process.hpp"
#include "vorlandmere/base/unique_fd.hpp"
#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/calls.hpp"
#include "vorlandmere/client/config_save.hpp"
#include "vorlandmere/client/valores.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/reader.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/config/writer.hpp"
#include "vorlandmere/i18n/catalog.hpp"
#include "vorlandmere/zivize/text_forms.hpp"

// Handed to posix_spawn in run_editor, so that the editor starts with the environment of this
// process, including its terminal type and search path.
extern char** environ;

namespace vorlandmere::zivize {

namespace {

using client::ClientError;
using CommandOutcome = Result<uint8_t, ClientError>;

ClientError setting_error(const config::SettingError& e) { return ClientError::text(config::setting_error_fmt(e)); }

// Works from the values and not from the stored profile name. When they match no profile,
// perfil_actual has no result and the name for a custom configuration is used.
std::string current_profile_name(const config::Config& c) {
    const auto p = config::perfil_actual(c);
    return config::nombre_perfil(p ? config::perfil_id(*p) : config::kPerfilPersonalizado);
}

void print_profile_line(const config::Config& c, std::FILE* out) {
    put_line(out, i18n::tr_args(i18n::current_lang(), "cli.config.profile_current", {{"profile", current_profile_name(c)}}));
    put_line(out, "");
}

void run_mostrar(const config::Config& c, const config_cmd::Mostrar& m, std::FILE* out) {
    std::vector<config::SettingEntry> kept;
    // The filter is a case-sensitive piece of the key and never looks at the value: "profile"
    // keeps "general.profile". Without a filter every setting is kept.
    for (config::SettingEntry& e : config::list_settings(c))
        if (!m.filtro || e.key.find(*m.filtro) != std::string::npos) kept.push_back(std::move(e));
    if (m.json) {
        // The ordered type keeps the settings in the order of the list, where the plain one would
        // sort them by key. Values are written as stored, and that includes general.profile, which
        // the text form replaces.
        nlohmann::ordered_json obj = nlohmann::ordered_json::object();
        for (const auto& e : kept) obj[e.key] = e.value;
        put_line(out, obj.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        return;
    }
    print_profile_line(c, out);
    std::size_t width = 0;
    // The width comes from the kept rows only, so a filter also narrows the column. With keys of
    // 10 and 15 bytes, both values start 17 bytes into the line: 15 and the two spaces.
    for (const auto& e : kept) width = std::max(width, e.key.size());
    for (const auto& e : kept) {
        std::string line = e.key;
        line.resize(width, ' ');
        line += "  ";
        // The stored profile name is only what the file last followed; the
        // values decide which profile the configuration is, so the list
        // names the same profile as the line above it and the menu.
        if (e.key == "general.profile") {
            line += current_profile_name(c);
            put_line(out, line);
            continue;
        }
        const std::string shown = client::texto_valor(e.key, e.value);
        line += shown;
        // For a setting with fixed choices the reader sees the wording and, when it differs, the
        // stored value in brackets. Other settings show the wording alone.
        if (client::key_choices(e.key) && shown != e.value) line += " (" + e.value + ")";
        put_line(out, line);
    }
}

CommandOutcome run_establecer(const client::Backend& backend, const std::string& path, const config::Config& old,
                              const config_cmd::Establecer& s, const ConfigIo& io) {
    // set_setting builds a new configuration and leaves old as it was. Both are needed afterwards:
    // the save writes the difference between them, and the warnings compare them.
    auto next = config::set_setting(old, s.clave, s.valor);
    if (next.is_err()) return err(setting_error(next.error()));
    VL_TRY_VOID(save_and_reload(backend, path, old, *next, io));
    // The value is read back from the new configuration and not echoed from the argument, so the
    // user sees the form that was stored. The confirmation and the warnings come after the save,
    // and a failed save prints neither.
    auto stored = config::get_setting(*next, s.clave);
    if (stored.is_err()) return err(setting_error(stored.error()));
    put_line(io.firewall.out, s.clave + " = " + stored->value);
    print_security_warnings(old, *next, io.warnings);
    return uint8_t{0};
}

CommandOutcome run_perfil(const client::Backend& backend, const std::string& path, const config::Config& old,
                          const config_cmd::Perfil& p, const ConfigIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    if (!p.nombre) {
        print_profile_line(old, io.firewall.out);
        for (config::Perfil each : config::kPerfiles) {
            std::string name(config::perfil_id(each));
            // Pads to 16 without ever cutting. An id of 6 letters gets 10 spaces, while one of 20
            // keeps its length; resizing straight to 16 would drop its last four letters.
            name.resize(std::max<std::size_t>(name.size(), 16), ' ');
            put_line(io.firewall.out, "  " + name + " " + descripcion_perfil(each));
        }
        return uint8_t{0};
    }
    // A name that is no profile stops here with the list of valid ids, before anything is changed
    // or written.
    const auto chosen = config::perfil_from_id(*p.nombre);
    if (!chosen) {
        std::string options;
        for (config::Perfil each : config::kPerfiles)
            options += (options.empty() ? "" : ", ") + std::string(config::perfil_id(each));
        return err(ClientError::message("cli.config.profile_unknown", {{"name", *p.nombre}, {"options", options}}));
    }
    // The profile is laid over old, so old stays available for comparison: what gets switched on
    // is announced before the save, what gets weakened is warned about after it.
    const config::Config next = config::aplicar_perfil(*chosen, old);
    // Said before the save: a profile may switch on real-time protection
    // over folders the user did not choose one by one.
    if (const auto raised = config::protection_raised(old, next); !raised.empty()) {
        put_line(io.warnings, i18n::tr(lang, "cli.config.profile_turns_on"));
        for (const std::string& item : raised) put_line(io.warnings, "  - " + item);
    }
    VL_TRY_VOID(save_and_reload(backend, path, old, next, io));
    put_line(io.firewall.out,
             i18n::tr_args(lang, "cli.config.profile_applied",
                           {{"profile", config::nombre_perfil(config::perfil_id(*chosen))},
                            {"description", descripcion_perfil(*chosen)}}));
    print_security_warnings(old, next, io.warnings);
    return uint8_t{0};
}

// Runs the editor on the terminal the command has and waits for it. The
// command itself ignores the terminal's interrupt and quit keys meanwhile,
// so that they reach the editor alone and the edit file is still removed.
ConfigResult run_editor(const std::string& editor, const std::string& file) {
    std::string program = editor;
    // A name with a slash is taken as a path and used as it is; only a bare name is searched for.
    // This comes before the signal changes, so the return for an unknown editor has nothing to put
    // back.
    if (editor.find('/') == std::string::npos) {
        auto found = find_program(editor);
        if (!found)
            return err(ClientError::message("cli.config.editor_failed", {{"editor", editor}}).because(ClientError::os(ENOENT)));
        program = *found;
    }
    struct sigaction ignore{}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Must come before the spawn, or an interrupt typed right after the editor starts could end
    // this process with the edit file still on disk. The old actions are kept for the restoring
    // below.
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    // An ignored signal stays ignored in a program started from here. Without this set and the
    // flag below, the editor would inherit that and not react to the interrupt and quit keys.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv = {const_cast<char*>(editor.c_str()), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number and does not report through errno, so the value is kept
    // for the message below. The program is started from the path found, while its first argument
    // remains the name as the user gave it.
    const int spawned = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    int status = 0;
    int waited = -1;
    if (spawned == 0) {
        // A signal can interrupt the wait while the editor is still running, so it is repeated on
        // EINTR. Going on at that point would read the file in the middle of the edit.
        while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);

    if (spawned != 0)
        return err(ClientError::message("cli.config.editor_failed", {{"editor", editor}}).because(ClientError::os(spawned)));
    // An editor ended by a signal or with a nonzero status counts as a failure. run_editar then
    // returns before it reads the file, so leaving the editor with an error discards the edit.
    if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return err(ClientError::message("cli.config.editor_error"));
    return ok();
}

// Removes the edit file when the subcommand ends, however it ends.
// The edit file and the private folder it sits in, removed on the way out.
struct RemoveOnExit {
    std::string folder, file;
    ~RemoveOnExit() {
        // The file name stays empty until the file exists. The order matters: rmdir removes only
        // an empty folder, so the file has to go first.
        if (!file.empty()) (void)::unlink(file.c_str());
        (void)::rmdir(folder.c_str());
    }
};

std::string temporary_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr ? dir : "/tmp";
}

CommandOutcome run_editar(const client::Backend& backend, const std::string& path, const config::Config& old,
                          const ConfigIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    const std::string text = i18n::tr(lang, "cli.config.header1") + "\n" + i18n::tr(lang, "cli.config.header2") +
                             "\n\n" + config::config_to_toml_text(old);
    // A folder of our own with an unguessable name, and the file made new
    // in it: nobody else can plant a name there first, nor see the edit.
    std::string folder = temporary_folder() + "/vorlandmere-config-XXXXXX";
    // mkdtemp writes the chosen name over the X's in the string itself, so from here on folder
    // holds the real path. errno is copied before the message is built, because those calls may
    // change it.
    if (::mkdtemp(folder.data()) == nullptr) {
        const int e = errno;
        return err(ClientError::message("client.mkdir_failed", {{"path", utf8::decode_lossy(folder)}}).because(ClientError::os(e)));
    }
    // Set up as soon as the folder exists and before the file does, so a failure to create the
    // file still removes the folder.
    RemoveOnExit remove{folder, {}};
    std::string file = folder + "/vorlandmere-XXXXXX.toml";
    // The 5 is the length of ".toml", which tells mkostemps that the six X's end before that
    // suffix. O_CLOEXEC keeps the descriptor from being passed on to the editor.
    UniqueFd fd(::mkostemps(file.data(), 5, O_CLOEXEC));
    if (!fd.valid()) {
        const int e = errno;
        return err(ClientError::message("client.write_failed", {{"path", utf8::decode_lossy(file)}}).because(ClientError::os(e)));
    }
    remove.file = file;
    // The file is closed by hand so that an error on closing is noticed before the editor opens
    // it. release() gives up ownership, which prevents a second close; when the write fails, the
    // close is skipped and fd closes the file itself.
    if (!write_all(fd.get(), text) || ::close(fd.release()) != 0) {
        const int e = errno;
        return err(ClientError::message("client.write_failed", {{"path", utf8::decode_lossy(file)}}).because(ClientError::os(e)));
    }

    VL_TRY_VOID(run_editor(chosen_editor(), file));
    // The text is read again by name and not through the old descriptor, because many editors save
    // by putting a new file in place of the old one.
    auto edited_text = read_file(file);
    if (edited_text.is_err()) return err(ClientError::os(edited_text.error().code));
    auto edited = config::config_from_toml_text_svc(*edited_text);
    if (edited.is_err())
        return err(ClientError::message("cli.config.parse_error")
                       .because(ClientError::text(config::read_error_text(edited.error()))));
    // Parsing and validation both come before the save, so an edit that fails either leaves the
    // configuration file as it was.
    if (auto bad = config_error_text(config::validate_config(*edited))) return err(std::move(*bad));
    // Configurations are compared, not texts. An edit that changes only spacing or comments counts
    // as unchanged and causes neither a save nor a reload.
    if (*edited == old) {
        put_line(io.firewall.out, i18n::tr(lang, "cli.config.unchanged"));
        return uint8_t{0};
    }
    VL_TRY_VOID(save_and_reload(backend, path, old, *edited, io));
    print_security_warnings(old, *edited, io.warnings);
    return uint8_t{0};
}

}  // namespace

std::string chosen_editor() {
    // EDITOR is asked first, then VISUAL. A value that is not valid UTF-8 is passed over as if it
    // were not set.
    for (const char* name : {"EDITOR", "VISUAL"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && utf8::is_valid(value)) return value;
    }
    return "vi";
}

std::string descripcion_perfil(config::Perfil p) {
    return i18n::tr(i18n::current_lang(), "profile." + std::string(config::perfil_id(p)) + ".desc");
}

// Reports only changes that lower protection, by comparing both states. Real-time protection going
// from on to off gives a key; if it was off already, or is being turned on, there is none. The
// result holds catalog keys, not finished texts.
std::vector<std::string_view> security_warnings(const config::Config& old, const config::Config& next) {
    std::vector<std::string_view> keys;
    if (old.realtime.enabled && !next.realtime.enabled) keys.push_back("warn.realtime_off");
    if (old.realtime.block_exec && !next.realtime.block_exec) keys.push_back("warn.block_exec_off");
    if (old.response.default_mode == config::ResponseMode::BlockAndQuarantine &&
        next.response.default_mode != config::ResponseMode::BlockAndQuarantine)
        keys.push_back("warn.response_no_quarantine");
    if (old.rootkit.enabled && !next.rootkit.enabled) keys.push_back("warn.rootkit_off");
    return keys;
}

void print_security_warnings(const config::Config& old, const config::Config& next, std::FILE* to) {
    const i18n::Lang lang = i18n::current_lang();
    for (std::string_view key : security_warnings(old, next))
        put_line(to, i18n::tr_args(lang, "cli.config.security_warning", {{"warning", i18n::tr(lang, std::string(key))}}));
}

ConfigResult save_and_reload(const client::Backend& backend, const std::string& path, const config::Config& old,
                             const config::Config& next, const ConfigIo& io) {
    const i18n::Lang lang = i18n::current_lang();
    // What this command changed goes onto the file as it is under the
    // writer's lock: another program's save in between keeps its own keys.
    auto saved = client::guardar_cambios(path, old, next);
    if (saved.is_err()) return err(std::move(saved).error());
    // Compares what the file held before and after this save, not old and next, since another
    // program may have written in between. A changed firewall section on the Daemon backend goes
    // through the confirmation step; every other case takes the plain reload below.
    if (saved->antes.firewall != saved->despues.firewall && std::holds_alternative<client::Daemon>(backend)) {
        put_line(io.firewall.out, i18n::tr(lang, "cli.config.reloaded"));
        return apply_and_confirm_firewall(backend, io.firewall);
    }
    // The file is saved either way; the service takes it at its next start
    // or reload when it cannot now.
    const bool reloaded = client::reload(backend).is_ok();
    put_line(io.firewall.out, i18n::tr(lang, reloaded ? "cli.config.reloaded" : "cli.config.save_pending"));
    return ok();
}

ConfigResult add_sha256_exception(const client::Backend& backend, const std::string& path, std::string_view sha256,
                                  const ConfigIo& io) {
    VL_TRY(config::Config old, load_configuration(path));
    // A hash that is already excepted ends here with success, without a save, a reload or a second
    // entry. Restoring the same file again therefore leaves the list as it is.
    if (config::is_excepted_sha256(old, sha256)) return ok();
    std::vector<std::string> entries = old.response.excepciones_sha256;
    entries.push_back(utf8::ascii_lower(sha256));
    std::string joined;
    // The setting takes the whole list as one text, so the old entries are written again with the
    // new one at the end: "aa" and a new "BB" give "aa,bb". Leaving out the old ones would remove
    // them.
    for (const std::string& e : entries) joined += (joined.empty() ? "" : ",") + e;
    auto next = config::set_setting(old, "response.excepciones_sha256", joined);
    if (next.is_err()) return err(setting_error(next.error()));
    return save_and_reload(backend, path, old, *next, io);
}

CommandOutcome cmd_config(const client::Backend& backend, const std::string& path, const ComandoConfig& sub,
                          const ConfigIo& io) {
    // The file is loaded once for all subcommands, so one that cannot be loaded stops even those
    // that only read. This copy is also the old state that the changing subcommands compare
    // against.
    VL_TRY(config::Config loaded, load_configuration(path));
    return std::visit(
        [&](const auto& c) -> CommandOutcome {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, config_cmd::Mostrar>) {
                run_mostrar(loaded, c, io.firewall.out);
                return uint8_t{0};
            } else if constexpr (std::is_same_v<C, config_cmd::Obtener>) {
                auto entry = config::get_setting(loaded, c.clave);
                if (entry.is_err()) return err(setting_error(entry.error()));
                // Only the value is printed, without its key, so a script can use the output
                // directly.
                put_line(io.firewall.out, entry->value);
                return uint8_t{0};
            } else if constexpr (std::is_same_v<C, config_cmd::Establecer>) {
                return run_establecer(backend, path, loaded, c, io);
            } else if constexpr (std::is_same_v<C, config_cmd::Perfil>) {
                return run_perfil(backend, path, loaded, c, io);
            } else {
                // A new alternative without a branch of its own stops the build here and does not
                // open the editor by accident.
                static_assert(std::is_same_v<C, config_cmd::Editar>);
                return run_editar(backend, path, loaded, io);
            }
        },
        sub);
}

}  // namespace vorlandmere::zivize
