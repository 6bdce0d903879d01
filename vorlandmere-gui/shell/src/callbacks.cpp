/*
 * Handles what the user does in the window: a handler changes the shown state, queues a request
 * for the worker, or both, and takes no answer itself. Settings are changed in two stages: edits
 * and profiles alter the configuration held here and are noted in a list, which goes to the worker
 * on save; discarding reloads the file. Firewall edits skip that stage and go out at once.
 * `registrar_callbacks` binds the handlers to one shared `Ventana`, so the stop flag made when a
 * scan starts is the one that stopping it sets.
 */
#include "vorlandmere/gui/callbacks.hpp"

#include <utility>

#include "vorlandmere/base/utf8.hpp"
#include "vorlandmere/client/valores.hpp"
#include "vorlandmere/config/fwrule.hpp"
#include "vorlandmere/config/load.hpp"
#include "vorlandmere/config/perfil.hpp"
#include "vorlandmere/config/settings.hpp"
#include "vorlandmere/gui/help_model.hpp"
#include "vorlandmere/gui/settings_model.hpp"

namespace vorlandmere::gui {

namespace {

using Edicion = peticion::EdicionCortafuegos;

void send(Ventana& v, PeticionTrabajador p) {
    // A worker that has ended drops it; the window keeps what it shows.
    (void)v.out.send(v.w, std::move(p));
}

void notice(RootState& w, std::string text, bool error) {
    w.message_text = std::move(text);
    w.message_is_error = error;
}

void rebuild_help(Ventana& v) { indice_ayuda(v.w, v.lang, v.ayuda); }

void send_edit(Ventana& v, Edicion edicion) { send(v, peticion::AplicarCortafuegos{std::move(edicion)}); }

// A key's label, or the key itself where the catalog has none.
std::string key_label(i18n::Lang lang, const std::string& key) {
    // `tr` gives back an id it does not know, so a key `x` without a label looks up `opt.x`, gets
    // `opt.x` and comes out as plain `x`.
    const std::string id = "opt." + key;
    std::string label = i18n::tr(lang, id);
    return label == id ? key : label;
}

// A value as the "not saved" notice shows it: a choice by its words, the
// secret masked, anything else as typed.
std::string shown_value(const std::string& key, const std::string& value) {
    // Tested before the rest, so a typed token does not fall through to the last line and come
    // back readable. An empty token stays empty, which tells removing it from setting it.
    if (key == config::kEnrollTokenKey) return value.empty() ? std::string() : std::string(config::kMaskedSecret);
    if (client::key_choices(key)) return client::texto_valor(key, value);
    return value;
}

// What a list of the firewall page says of one new entry alone, before the
// worker checks it with the whole configuration: the same error text.
std::optional<std::string> entry_error(const RootState& w, const std::string& section, std::string_view text) {
    std::string error;
    // Only `reglas` holds rules; any other section id is read as an address. With three rules
    // listed, a bad new one is reported with index 4, while an address error carries no index.
    if (section == "reglas") {
        auto rule = config::parse_fw_rule(text);
        if (rule.is_ok()) return std::nullopt;
        // It would be the list's next entry, counted from 1.
        error = i18n::t("cfgcheck.fw_rule", {{"index", std::to_string(w.fw_rules.size() + 1)}, {"error", rule.error()}});
    } else {
        auto address = config::parse_fw_address(text);
        if (address.is_ok()) return std::nullopt;
        error = i18n::t("cfgcheck.fw_address", {{"error", address.error()}});
    }
    return config::config_error_fmt(config::ConfigError::invalid(std::move(error)));
}

// The add field of the list a section id names, as `peticion::lista_de`
// names the list itself.
std::string& typed_text(RootState& w, const std::string& section) {
    // Gives a reference, so the caller can empty the field. Ids other than the two tested fall to
    // the blocked list's field.
    if (section == "reglas") return w.fw_new_rule;
    if (section == "excepciones") return w.fw_new_exception;
    return w.fw_new_blocked;
}

}  // namespace

void on_navegar(Ventana& v, int32_t page) {
    v.w.page = page;
    // These three pages show data that the worker supplies, so opening one asks for it afresh; the
    // other pages send nothing.
    switch (page) {
        case kPageQuarantine: send(v, peticion::ListarCuarentena{}); break;
        case kPageEvents: send(v, peticion::Eventos{100}); break;
        case kPageFirewall: send(v, peticion::EstadoCortafuegos{}); break;
        default: break;
    }
}

void on_analizar(Ventana& v) {
    const std::string_view target = utf8::trim(v.w.scan_target);
    if (target.empty()) return;
    v.w.scanning = true;
    v.w.scan_status.clear();
    v.w.scan_threats = {};
    // A new flag for each scan: one set to stop an earlier scan stays set and must not end this
    // one. The request holds the same pointer, so a later change of the flag is seen through it.
    v.detener_analisis = std::make_shared<std::atomic<bool>>(false);
    send(v, peticion::Analizar{{std::string(target)}, v.w.scan_act, v.detener_analisis});
}

// Stopping goes through the shared flag, not through a request, so it need not wait its turn in
// the queue. `scanning` stays true here.
void on_detener_analisis(Ventana& v) {
    if (v.w.scanning && v.detener_analisis) v.detener_analisis->store(true);
}

void on_refrescar(Ventana& v) {
    send(v, peticion::Estado{});
    send(v, peticion::ListarCuarentena{});
}

void on_restaurar_cuarentena(Ventana& v, const std::string& id) { send(v, peticion::RestaurarCuarentena{id}); }
void on_eliminar_cuarentena(Ventana& v, const std::string& id) { send(v, peticion::EliminarCuarentena{id}); }
void on_buscar_rootkits(Ventana& v) { send(v, peticion::BuscarRootkits{}); }
void on_verificar_integridad(Ventana& v) { send(v, peticion::VerificarIntegridad{}); }
void on_actualizar_firmas(Ventana& v) { send(v, peticion::ActualizarFirmas{}); }
void on_confirmar_cortafuegos(Ventana& v) { send(v, peticion::ConfirmarCortafuegos{}); }
void on_revertir_cortafuegos(Ventana& v) { send(v, peticion::RevertirCortafuegos{}); }
void on_reaplicar_cortafuegos(Ventana& v) {
    peticion::ReaplicarCortafuegos r;
    // Without pending lists the three fields keep their defaults; with them the request takes
    // copies, and the window's lists stay.
    if (const auto& lists = v.w.fw_pending_lists) {
        r.reglas = lists->reglas;
        r.excepciones = lists->excepciones;
        r.bloqueadas = lists->bloqueadas;
    }
    send(v, std::move(r));
}
void on_quitar_c2(Ventana& v, const std::string& ip) { send(v, peticion::QuitarC2{ip}); }

void on_buscar_ayuda(Ventana& v, const std::string&) { rebuild_help(v); }

void on_abrir_tema_ayuda(Ventana& v, const std::string& id) {
    // Set before the rebuild, which reads it. A search still in `help_search` that does not find
    // this topic replaces it with its best match.
    v.w.help_topic = id;
    rebuild_help(v);
}

void on_pestana_ayuda(Ventana& v, int32_t tab) { v.w.help_tab = tab; }

// Pages without a topic of their own, the help page among them, get the interface introduction.
std::string tema_contexto(int32_t page) {
    switch (page) {
        case kPageHome: return "inicio.pantalla";
        case kPageScan: return "analisis.manual";
        case kPageQuarantine: return "cuarentena.que-es";
        case kPageSecurity: return "seguridad.rootkits";
        case kPageSettings: return "configuracion.usar";
        case kPageEvents: return "eventos.ver";
        case kPageFirewall: return "cortafuegos.que-es";
        default: return "intro.interfaz";
    }
}

void on_ayuda_contexto(Ventana& v, int32_t page) {
    v.w.help_topic = tema_contexto(page);
    v.w.page = kPageHelp;
    rebuild_help(v);
}

// `set_setting` hands back a changed configuration or an error, so a refused value leaves both the
// configuration and the list of changes as they were.
void on_editar_ajuste(Ventana& v, const std::string& key, const std::string& value) {
    auto changed = config::set_setting(v.ajustes.config, key, value);
    if (changed.is_err()) {
        notice(v.w, config::setting_error_fmt(changed.error()), true);
        return;
    }
    v.ajustes.config = std::move(changed).value();
    // Kept in the order made, since a profile chosen between two edits can overwrite the first but
    // not the second. An entry without a profile is a single edit.
    v.ajustes.cambios.push_back({key, value, std::nullopt});
    lista_ajustes(v.w, v.ajustes.config);
    notice(v.w,
           i18n::tr_args(v.lang, "gui.settings.changed_unsaved",
                         {{"key", key_label(v.lang, key)}, {"value", shown_value(key, value)}}),
           false);
}

// An unknown id is ignored without a notice. The profile is laid over the current configuration,
// unsaved edits included.
void on_cambiar_perfil(Ventana& v, const std::string& id) {
    const std::optional<config::Perfil> perfil = config::perfil_from_id(id);
    if (!perfil) return;
    v.ajustes.config = config::aplicar_perfil(*perfil, v.ajustes.config);
    // Empty key and value with a profile set: the entry stands for the whole profile, not for one
    // key.
    v.ajustes.cambios.push_back({{}, {}, perfil});
    lista_ajustes(v.w, v.ajustes.config);
    notice(v.w, i18n::tr_args(v.lang, "gui.settings.profile_unsaved", {{"profile", config::nombre_perfil(id)}}), false);
}

void on_buscar_ajustes(Ventana& v, const std::string&) { lista_ajustes(v.w, v.ajustes.config); }

// Sends a copy of the list and leaves it as it is, so the changes are still here if the save
// fails.
void on_guardar_ajustes(Ventana& v) { send(v, peticion::GuardarAjustes{v.ajustes.cambios}); }

void on_descartar_ajustes(Ventana& v) {
    // Loaded before anything is dropped: when the file cannot be read, the edited configuration
    // and its changes stay.
    auto loaded = config::load_config(v.ajustes.path);
    if (loaded.is_err()) {
        notice(v.w, config::config_error_fmt(loaded.error()), true);
        return;
    }
    v.ajustes.config = std::move(loaded).value();
    // Nothing is left unsaved, so a save after this changes nothing.
    v.ajustes.cambios.clear();
    lista_ajustes(v.w, v.ajustes.config);
    // A "not saved" notice no longer holds.
    notice(v.w, {}, false);
}

void on_activar_cortafuegos(Ventana& v, bool on) { send_edit(v, {Edicion::Operacion::Activar, {}, {}, -1, on}); }

void on_perfil_cortafuegos(Ventana& v, const std::string& id) {
    send_edit(v, {Edicion::Operacion::Perfil, {}, id, -1, false});
}

void on_agregar_entrada_cortafuegos(Ventana& v, const std::string& section, const std::string& text) {
    // A view into `text`, copied into the request before `typed_text` is emptied below, so it
    // holds even if the caller passes that very field.
    const std::string_view entry = utf8::trim(text);
    if (entry.empty()) return;
    // A refused entry stays where it was typed, to be corrected; an entry
    // sent empties its own field only, never what another list holds.
    if (auto error = entry_error(v.w, section, entry)) {
        notice(v.w, std::move(*error), true);
        return;
    }
    // Checked against the lists of the file as the page last read it (the
    // worker checks again against the file as it is when it writes).
    const auto& listed = peticion::lista_de(v.ajustes.config.firewall, section);
    if (auto duplicate = config::fw_duplicate_error(listed, entry, section == "reglas")) {
        notice(v.w, std::move(*duplicate), true);
        return;
    }
    send_edit(v, {Edicion::Operacion::Agregar, section, std::string(entry), -1, false});
    typed_text(v.w, section).clear();
}

void on_quitar_entrada_cortafuegos(Ventana& v, const std::string& section, int32_t index, const std::string& shown) {
    // An index alone could point at another entry once the file has changed since the page read
    // it, so the shown text goes along.
    send_edit(v, {Edicion::Operacion::Quitar, section, shown, index, false});
}

// The handlers own the shared copy, so it lives as long as any of them; what the copy refers to
// must outlive them as well.
Callbacks registrar_callbacks(Ventana v) {
    // One shared copy, so every handler works on the same references.
    auto s = std::make_shared<Ventana>(v);
    Callbacks c;
    c.navigate = [s](int32_t page) { on_navegar(*s, page); };
    c.enable_firewall = [s](bool on) { on_activar_cortafuegos(*s, on); };
    c.firewall_profile = [s](const std::string& id) { on_perfil_cortafuegos(*s, id); };
    c.add_firewall_entry = [s](const std::string& section, const std::string& text) {
        on_agregar_entrada_cortafuegos(*s, section, text);
    };
    c.remove_firewall_entry = [s](const std::string& section, int32_t index, const std::string& shown) {
        on_quitar_entrada_cortafuegos(*s, section, index, shown);
    };
    c.confirm_firewall = [s] { on_confirmar_cortafuegos(*s); };
    c.revert_firewall = [s] { on_revertir_cortafuegos(*s); };
    c.reapply_firewall = [s] { on_reaplicar_cortafuegos(*s); };
    c.remove_c2_entry = [s](const std::string& ip) { on_quitar_c2(*s, ip); };
    c.start_scan = [s] { on_analizar(*s); };
    c.stop_scan = [s] { on_detener_analisis(*s); };
    c.refresh = [s] { on_refrescar(*s); };
    c.restore_quarantined = [s](const std::string& id) { on_restaurar_cuarentena(*s, id); };
    c.delete_quarantined = [s](const std::string& id) { on_eliminar_cuarentena(*s, id); };
    c.check_rootkits = [s] { on_buscar_rootkits(*s); };
    c.check_integrity = [s] { on_verificar_integridad(*s); };
    c.update_signatures = [s] { on_actualizar_firmas(*s); };
    c.apply_profile = [s](const std::string& id) { on_cambiar_perfil(*s, id); };
    c.edit_setting = [s](const std::string& key, const std::string& value) { on_editar_ajuste(*s, key, value); };
    c.save_settings = [s] { on_guardar_ajustes(*s); };
    c.discard_settings = [s] { on_descartar_ajustes(*s); };
    c.search_settings = [s](const std::string& text) { on_buscar_ajustes(*s, text); };
    c.search_help = [s](const std::string& text) { on_buscar_ayuda(*s, text); };
    c.open_help_topic = [s](const std::string& id) { on_abrir_tema_ayuda(*s, id); };
    c.select_help_tab = [s](int32_t tab) { on_pestana_ayuda(*s, tab); };
    c.context_help = [s](int32_t page) { on_ayuda_contexto(*s, page); };

    // Both lists are filled once here, so they have content before the first event reaches a
    // handler.
    lista_ajustes(s->w, s->ajustes.config);
    rebuild_help(*s);
    return c;
}

}  // namespace vorlandmere::gui
