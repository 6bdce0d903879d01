// The window's callbacks: what the shell does when a page raises one of the
// root window's callbacks. Each handler is a plain function over the
// window state, its way out to the worker and the settings working copy;
// the toolkit side binds them to the root window and calls them on the UI
// thread only, and only while the window exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorlandmere/client/help.hpp"
#include "vorlandmere/config/config.hpp"
#include "vorlandmere/gui/apply.hpp"
#include "vorlandmere/gui/state.hpp"
#include "vorlandmere/gui/trabajador.hpp"
#include "vorlandmere/i18n/catalog.hpp"

namespace vorlandmere::gui {

// The settings page's working copy of the configuration, and every change
// made to it there, oldest first. A save sends the changes, not the copy:
// the worker makes them again on the file as it is on disk, so nothing
// another program (or a firewall edit) wrote meanwhile is lost. They are
// kept after a save, since the copy still shows them.
struct ConfigVentana {
    config::Config config;
    std::vector<peticion::CambioAjuste> cambios;
    // The file the copy was read from; a discard reads it again.
    std::string path;
};

// What every handler works on. All references outlive the handlers.
struct Ventana {
    RootState& w;
    Requests& out;
    ConfigVentana& ajustes;
    i18n::Lang lang;
    client::TablaAyuda ayuda = client::tabla_ayuda();
    // The running scan's stop switch, shared with the worker.
    std::shared_ptr<std::atomic<bool>> detener_analisis = nullptr;
};

// Navigation: writes `page`, then asks for what the page shows: the
// quarantine list (2), the newest 100 events (5), the firewall state (6).
void on_navegar(Ventana& v, int32_t page);

// Scan start: the target trimmed of Unicode white space; a blank target
// changes nothing. Otherwise clears the last results and asks for the scan.
void on_analizar(Ventana& v);
// Scan stop: while a scan runs, it scans no further file and ends with the
// totals so far, said to be stopped. Sends nothing.
void on_detener_analisis(Ventana& v);

// One request each, sent as it is.
void on_refrescar(Ventana& v);  // status, then the quarantine list
void on_restaurar_cuarentena(Ventana& v, const std::string& id);
void on_eliminar_cuarentena(Ventana& v, const std::string& id);
void on_buscar_rootkits(Ventana& v);
void on_verificar_integridad(Ventana& v);
void on_actualizar_firmas(Ventana& v);
void on_confirmar_cortafuegos(Ventana& v);
void on_revertir_cortafuegos(Ventana& v);
void on_reaplicar_cortafuegos(Ventana& v);
void on_quitar_c2(Ventana& v, const std::string& ip);

// Help page: none of them sends anything.
void on_buscar_ayuda(Ventana& v, const std::string& text);  // the search text is read from `help_search`
void on_abrir_tema_ayuda(Ventana& v, const std::string& id);
void on_pestana_ayuda(Ventana& v, int32_t tab);  // the tab only; nothing rebuilt
void on_ayuda_contexto(Ventana& v, int32_t page);

// The help topic for the page the user is on: pages 0 to 6 have their
// own, every other value the introduction to the window.
std::string tema_contexto(int32_t page);

// Settings page. An edit or a profile changes the working copy at once and
// says it is not saved; a refused value leaves the copy as it was and shows
// why in red. Search rebuilds the list only. Save sends the changes made.
// Discard reads the copy afresh from the file and forgets the changes; a
// file that cannot be read shows why in red and keeps the copy and its
// changes. It sends nothing.
void on_editar_ajuste(Ventana& v, const std::string& key, const std::string& value);
void on_cambiar_perfil(Ventana& v, const std::string& id);
void on_buscar_ajustes(Ventana& v, const std::string& text);  // the list reads its own search text
void on_guardar_ajustes(Ventana& v);
void on_descartar_ajustes(Ventana& v);

// Firewall page. Section ids: "reglas", "excepciones", anything else the
// blocked addresses. The worker makes each edit on the file as it is on
// disk, validates the whole configuration, writes it and applies it.
void on_activar_cortafuegos(Ventana& v, bool on);
void on_perfil_cortafuegos(Ventana& v, const std::string& id);
// The text trimmed; a blank one does nothing at all. A text its list's
// language refuses (the rule language for rules, an address otherwise), or
// one the list already holds, shows why and sends nothing, and stays in its
// field; an entry sent empties its own field only.
void on_agregar_entrada_cortafuegos(Ventana& v, const std::string& section, const std::string& text);
// Sends the row's index with `shown`, the text the page showed on that row,
// so that an entry that moved meanwhile is not the one removed: the worker
// removes the entry only while it still shows as that text.
void on_quitar_entrada_cortafuegos(Ventana& v, const std::string& section, int32_t index, const std::string& shown);

// The root window's callbacks, each bound to its handler.
struct Callbacks {
    std::function<void(int32_t)> navigate;
    std::function<void(bool)> enable_firewall;
    std::function<void(const std::string&)> firewall_profile;
    std::function<void(const std::string&, const std::string&)> add_firewall_entry;
    std::function<void(const std::string&, int32_t, const std::string&)> remove_firewall_entry;
    std::function<void()> confirm_firewall;
    std::function<void()> revert_firewall;
    std::function<void()> reapply_firewall;
    std::function<void(const std::string&)> remove_c2_entry;
    std::function<void()> start_scan;
    std::function<void()> stop_scan;
    std::function<void()> refresh;
    std::function<void(const std::string&)> restore_quarantined;
    std::function<void(const std::string&)> delete_quarantined;
    std::function<void()> check_rootkits;
    std::function<void()> check_integrity;
    std::function<void()> update_signatures;
    std::function<void(const std::string&)> apply_profile;
    std::function<void(const std::string&, const std::string&)> edit_setting;
    std::function<void()> save_settings;
    std::function<void()> discard_settings;
    std::function<void(const std::string&)> search_settings;
    std::function<void(const std::string&)> search_help;
    std::function<void(const std::string&)> open_help_topic;
    std::function<void(int32_t)> select_help_tab;
    std::function<void(int32_t)> context_help;
};

// Binds every callback to its handler over `v`, then fills the settings
// list and the help lists for the first time.
Callbacks registrar_callbacks(Ventana v);

}  // namespace vorlandmere::gui
